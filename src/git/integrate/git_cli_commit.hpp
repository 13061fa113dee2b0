#pragma once
// A commit made by the `git` program from the current index, for the operations that apply changes with libgit2
// (merge, cherry-pick, revert, the replay steps of a rebase). Going through git keeps its hooks, committer identity,
// signing settings and message clean-up exactly as for a commit the user makes with git itself.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "git/git_error.hpp"
#include "git/git_runner.hpp"
#include "git/handles.hpp"

namespace ruvo::git {

// The author of an existing commit that is replayed: the raw bytes libgit2 holds, and the date with its UTC offset.
struct CommitAuthor {
  std::string name;
  std::string email;
  std::int64_t time = 0;     // seconds since the Unix epoch
  std::int32_t offset = 0;   // minutes east of UTC
};

// The author of `commit` as libgit2 holds it (an absent name or email is empty).
CommitAuthor commit_author(const git_commit* commit);

struct GitCliCommit {
  std::string worktree;
  std::string message;  // handed to git as one argument
  std::optional<CommitAuthor> author;
  bool amend = false;
  // Only for messages taken from an existing commit: git keeps commits with an empty message, so replaying one must
  // not be refused. Never set for a message the user typed.
  bool allow_empty_message = false;
  // Each commit is made without git's automatic maintenance, which is started afterwards, detached
  // (`start_auto_maintenance`). A caller that makes many commits in a row (the steps of a rebase) defers it and
  // starts it once at its end, so the repository is still looked after, once instead of after every step.
  bool defer_auto_maintenance = false;
};

// The arguments after "-C <work tree>" ("-c maintenance.auto=false" before "commit") and the GIT_AUTHOR_DATE
// setting (only with an author).
std::vector<std::string> git_cli_commit_arguments(const GitCliCommit& request);
std::optional<EnvVar> git_cli_commit_environment(const GitCliCommit& request);

// Runs the commit and waits for it without a time limit (a hook may take as long as it needs). On failure: git's
// trimmed standard error, else its trimmed standard output, else "Git command failed". The new commit's id is not
// reported; read HEAD afterwards. A failed commit leaves index and work tree as they were. A commit made starts the
// automatic maintenance (`start_auto_maintenance`) unless the request defers it.
GitResult<void> commit_with_git_cli(const GitCliCommit& request);

}  // namespace ruvo::git
