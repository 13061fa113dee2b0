#pragma once
// Moving HEAD and the work tree: switching to a local branch (or creating one from a remote-tracking branch first)
// and detaching HEAD at a commit. The work tree changes only through libgit2's safe checkout, which never overwrites
// local changes. When a step fails after something was written, the command undoes its own work (HEAD set back, a
// branch it created deleted, the prior commit checked out again) and, if undoing fails too, names both failures.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "git/git_error.hpp"

namespace ruvo::git {

inline constexpr const char* kRemoteHeadNotBranchSentence =
    "A remote HEAD pointer is not a branch; check out a concrete remote branch";
inline constexpr const char* kRemoteBranchNoNameSentence = "Remote branch has no reference name";
inline constexpr const char* kRemoteNameNotUtf8Sentence = "Remote name is not valid UTF-8";
inline constexpr const char* kInvalidRemoteBranchNameSentence = "Invalid remote branch name";
inline constexpr const char* kLocalBranchNoNameSentence = "Local branch has no reference name";

// The undo steps, named so that a test can make one fail where no real fault reaches it reliably.
enum class RollbackStep {
  restore_head,
  find_created_branch,
  remove_created_branch,
  load_original_commit,
  restore_worktree,
};

// Tests only: the error a rollback step fails with in place of running, or none to run it. Empty in production.
using RollbackFaults = std::function<std::optional<GitError>(RollbackStep)>;

// Switches to the local branch `branch_name`. When there is none (or `is_remote` is set) `branch_name` is a
// remote-tracking branch such as origin/feature: an existing local feature is switched to as it is, otherwise feature
// is created at origin/feature, set to track it and switched to. Refuses a remote's HEAD pointer, a branch another
// work tree has checked out, and any unfinished Git operation.
GitResult<void> checkout_branch(const std::string& worktree, std::string_view branch_name, bool is_remote,
                                const RollbackFaults& faults = {});

// Detaches HEAD at the commit whose full id is `commit_id` (see parse_object_id: abbreviations are not found).
GitResult<void> checkout_commit(const std::string& worktree, std::string_view commit_id,
                                const RollbackFaults& faults = {});

}  // namespace ruvo::git
