#pragma once
// The program's own rebase engine: a list of commits replayed one step at a time onto a base commit. Each step is
// applied with libgit2's cherry-pick and committed by the `git` program (commit_with_git_cli), so the user's hooks,
// identity and signing apply. When no commit hook is installed and nothing is signed, a step is merged in memory and
// committed with libgit2 exactly as git would commit it (in_process_commit.hpp); the index and work tree then catch
// up once, at the end or at a stop, and a marker beside the record says so while they lag behind HEAD. Progress lives in the continuation record (rebase_state.hpp), saved after every change,
// so a rebase survives a conflict stop or a crash and can be continued or aborted later. The branch itself moves once,
// after the last step; until then HEAD is detached and the branch keeps its old tip.
//
// Callers: interactive rebase (a todo of picks, rewords, squashes and fixups), pull with rebase (every step a Pick:
// list_rebase_range, picks_from_commits, start_replay_rebase), continue (run_replay_steps with `resume` set when the
// step's cherry-pick is already applied) and abort (abort_replay_rebase). Starting callers run the operation and
// integration preflights first. Everything here is blocking and works on the handle it is given.
#include <git2.h>

#include <string>
#include <vector>

#include "git/git_error.hpp"
#include "git/rebase_state.hpp"

namespace ruvo::git {

inline constexpr const char* kRebaseConflictStop =
    "Rebase stopped at a conflict. Resolve and stage the files, then Continue Operation or Abort Operation.";
inline constexpr const char* kRebaseRecordExists =
    "A previous Ruvo rebase continuation record exists; inspect or abort it before starting another rebase";
inline constexpr const char* kOriginalBranchMoved =
    "The original branch moved during the rebase; refusing to overwrite its new tip";
inline constexpr const char* kSquashWithoutCommit =
    "Cannot squash or fixup this commit because no earlier replayed commit produced a new commit";

inline constexpr const char* kIndexChangedDuringRebase =
    "Rebase stopped: another program staged changes while it ran. Commit or stash them, then rebase again";

enum class ReplayOutcome { completed, stopped_at_conflict };

// The commits reachable from `head` and not from `base`, oldest first (parents before children), merge commits left
// out. Possibly empty.
GitResult<std::vector<git_oid>> list_rebase_range(git_repository* repo, const git_oid& head, const git_oid& base);

// The same commits in the same order, each replayed as a Pick.
std::vector<ReplayStep> picks_from_commits(const std::vector<git_oid>& commits);

// Rebases `branch_ref` (a full "refs/heads/..." name whose tip is `original_head`) onto `onto` with `steps`. Refuses
// while a continuation record exists. A failure after the record was written is rolled back with
// abort_replay_rebase ("Rebase failed: {}. Rollback was incomplete: {}" when that fails too). A conflict stop keeps
// the record and answers kRebaseConflictStop.
GitResult<void> start_replay_rebase(git_repository* repo, const git_oid& onto, std::vector<ReplayStep> steps,
                                    const std::string& branch_ref, const git_oid& original_head);

// Runs the steps of `state` from `next_step` on and finishes the rebase (branch moved to the new tip, HEAD attached,
// record removed). `resume`: the cherry-pick of step `next_step` is already in the index and work tree. `state` is
// updated and saved as the steps go.
GitResult<ReplayOutcome> run_replay_steps(git_repository* repo, ReplayState& state, bool resume);

// Carries out one step onto the current HEAD; `resume` skips its cherry-pick.
GitResult<ReplayOutcome> replay_step(git_repository* repo, const git_oid& commit, const ReplayAction& action,
                                     ReplayState& state, bool resume);

// After a crash while steps committed without the files: brings the index and work tree from the tree the marker
// names to HEAD by force (only the paths that differ) and removes the marker. False when there was no marker.
GitResult<bool> settle_lagging_worktree(git_repository* repo);

// Puts the branch back at `original_head` (reflog "rebase abort"), attaches HEAD to it, resets the index and work
// tree to it by force and removes the record. Refuses when the branch no longer names `original_head`.
GitResult<void> abort_replay_rebase(git_repository* repo, const ReplayState& state);

// The rollback of a rebase that failed on its own (not an abort the user asked for): as abort_replay_rebase, except
// that only the paths the rebase can have written are restored, so files another program created, changed or
// staged elsewhere in the work tree meanwhile stay as they are. `state` is the rebase as far as it got.
GitResult<void> roll_back_replay_rebase(git_repository* repo, const ReplayState& state);

}  // namespace ruvo::git
