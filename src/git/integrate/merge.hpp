#pragma once
// Merging a branch (or any revision) into the checked-out branch: a fast-forward when possible, a merge commit
// (always, with `no_ff`), or a squash merge that only stages the combined change. libgit2 analyses and merges; the
// merge commit and the squash merge are made by the `git` program.
//
// `merge_into_current_branch` and `fast_forward_with_rollback` are shared with pull, which calls them while it already
// holds the operation lock and the open lock: neither takes a lock of its own.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "git/git_error.hpp"
#include "git/handles.hpp"

namespace ruvo::git {

class GitManager;

// The merge itself, on the calling thread: the operation preflight ("start a merge"), the revision resolved to a commit,
// the merge analysis, then nothing (already up to date, even on a dirty tree), a fast-forward or a merge commit
// (after the clean-tree preflight). Conflicts stop it with the merge state, the conflict entries and the marked files
// left for the user. Blocking.
GitResult<void> merge_revision(const std::string& worktree, const std::string& revision, bool no_ff);

// The merge of the open repository: copies the engine's open path ("No repository loaded" when none) and runs
// `merge_revision` on the calling (blocking-pool) thread; an exception escaping it becomes "Task join error: {}".
GitResult<void> merge_into_current_branch(const GitManager& manager, const std::string& revision, bool no_ff);

// `git merge --squash <id>` after the operation preflight ("start a squash merge") and the clean-tree preflight, the
// revision resolved to a commit id by libgit2 first. No commit is made: the change stays staged. Blocking.
GitResult<void> squash_merge(const std::string& worktree, const std::string& revision);

// "Merge branch '{}'" with one leading "refs/remotes/", or else one leading "refs/heads/", taken off the revision.
std::string merge_commit_message(std::string_view revision);

// The steps of a fast-forward, forward and back, as the test seam names them.
enum class FastForwardStep {
  look_up_target,
  check_out_target,
  move_reference,
  attach_head,
  restore_reference,
  restore_head,
  load_original,
  restore_worktree,
};

// Test seam: asked before each step; an error it answers stands for that step's own failure.
using FastForwardFault = std::function<std::optional<GitError>(FastForwardStep)>;

// Moves `reference_name` (a full name such as "refs/heads/main", or "HEAD" while detached) and the work tree to
// `target`: a safe checkout of the target's tree, the reference moved with `reflog_message`, HEAD pointed at the
// reference. When a step fails everything is put back: the reference (reflog "fast-forward abort"), HEAD, and a forced
// checkout of the original commit, which overwrites what the work tree holds, so callers first make sure it is clean.
// The answer is the failing step's error, or "Fast-forward failed: {}. Rollback was incomplete: {}" when putting back
// failed too. A reference without a direct target: "Cannot determine current branch tip". Blocking.
GitResult<void> fast_forward_with_rollback(git_repository* repo, const std::string& reference_name, const git_oid& target,
                                           const std::string& reflog_message);
GitResult<void> fast_forward_with_rollback(git_repository* repo, const std::string& reference_name, const git_oid& target,
                                           const std::string& reflog_message, const FastForwardFault& fault);

}  // namespace ruvo::git
