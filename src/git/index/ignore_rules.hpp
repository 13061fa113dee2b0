#pragma once
// Adds an untracked file or directory to the repository's top-level .gitignore as one anchored, escaped line; and the
// repository's ignore rules asked path by path, for the walks outside the Git engine (file search).
#include <string>
#include <string_view>
#include <unordered_set>

#include "git/git_error.hpp"
#include "git/handles.hpp"

namespace ruvo::git {

// The path with every character that .gitignore treats specially escaped ("!", "#", "*", "?", "[", "\", "]" and the
// trailing spaces). Paths holding NUL, LF or CR cannot be written as one line and are refused.
GitResult<std::string> gitignore_pattern(std::string_view path);

// True when the status list shows `git_path` (or, for a directory, anything below `prefix`) as new in the work tree.
bool is_untracked_path(git_status_list* statuses, std::string_view git_path, std::string_view prefix,
                       bool is_directory);

// Appends "/<pattern>" (plus "/" for a directory) to <workdir>/.gitignore unless the line is already there.
GitResult<void> ignore_untracked_path(const std::string& repo_path, std::string_view path, bool is_directory);

// The ignore rules of one repository (.gitignore files, info/exclude, core.excludesFile), as `git status` applies them.
// One object serves one thread.
class IgnoreRules {
 public:
  // The rules of the repository whose work tree contains `worktree`.
  static GitResult<IgnoreRules> open(const std::string& worktree);

  // Whether a path relative to the work tree ("/" between components) is ignored.
  GitResult<bool> is_ignored(const std::string& relative_path) const;

 private:
  explicit IgnoreRules(RepositoryPtr repo) : repo_(std::move(repo)) {}
  RepositoryPtr repo_;
  mutable std::unordered_set<std::string> guarded_folders_;  // folders whose .gitignore was looked at
};

}  // namespace ruvo::git
