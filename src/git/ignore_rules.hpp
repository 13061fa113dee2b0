#pragma once
// Adds an untracked file or directory to the repository's top-level .gitignore as one anchored, escaped line.
#include <git2.h>

#include <string>
#include <string_view>

#include "git/git_error.hpp"

namespace ruvo::git {

// The path with every character that .gitignore treats specially escaped ("!", "#", "*", "?", "[", "\", "]" and the
// trailing spaces). Paths holding NUL, LF or CR cannot be written as one line and are refused.
GitResult<std::string> gitignore_pattern(std::string_view path);

// True when the status list shows `git_path` (or, for a directory, anything below `prefix`) as new in the work tree.
bool is_untracked_path(git_status_list* statuses, std::string_view git_path, std::string_view prefix,
                       bool is_directory);

// Appends "/<pattern>" (plus "/" for a directory) to <workdir>/.gitignore unless the line is already there.
GitResult<void> ignore_untracked_path(const std::string& repo_path, std::string_view path, bool is_directory);

}  // namespace ruvo::git
