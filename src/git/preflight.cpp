/*
 * Turns libgit2's repository state into a word for messages and refuses an action while something
 * is half done. The refusal looks at the program's own rebase record first, then git's state, then
 * conflicts in the index, and the first hit decides the sentence. A record that fails to load ends
 * the check with that error.
 */
#include "git/preflight.hpp"

#include <git2.h>

#include <fmt/core.h>

#include "git/handles.hpp"
#include "git/rebase_state.hpp"
#include "git/repo_objects.hpp"
#include "base/result.hpp"

namespace ruvo::git {

std::string_view repository_state_name(int state) {
  switch (state) {
    case GIT_REPOSITORY_STATE_NONE: return "Clean";
    case GIT_REPOSITORY_STATE_MERGE: return "Merge";
    case GIT_REPOSITORY_STATE_REVERT: return "Revert";
    case GIT_REPOSITORY_STATE_REVERT_SEQUENCE: return "RevertSequence";
    case GIT_REPOSITORY_STATE_CHERRYPICK: return "CherryPick";
    case GIT_REPOSITORY_STATE_CHERRYPICK_SEQUENCE: return "CherryPickSequence";
    case GIT_REPOSITORY_STATE_BISECT: return "Bisect";
    case GIT_REPOSITORY_STATE_REBASE: return "Rebase";
    case GIT_REPOSITORY_STATE_REBASE_INTERACTIVE: return "RebaseInteractive";
    case GIT_REPOSITORY_STATE_REBASE_MERGE: return "RebaseMerge";
    case GIT_REPOSITORY_STATE_APPLY_MAILBOX: return "ApplyMailbox";
    case GIT_REPOSITORY_STATE_APPLY_MAILBOX_OR_REBASE: return "ApplyMailboxOrRebase";
    // A state number without a case above still gets a word, so the refusal below can be worded
    // for it.
    default: return "Unknown";
  }
}

GitResult<void> ensure_no_operation_in_progress(git_repository* repo, std::string_view action) {
  const auto awaiting_recovery = [&] {
    return std::unexpected(GitError::plain(fmt::format(
        "Cannot {} while a Ruvo interactive rebase is awaiting recovery. Continue or abort the rebase first.", action)));
  };
  // A paused rebase of the program's own owns its step's conflicts and, after a crash in a step, the step's
  // cherry-pick: "CherryPick in progress" or "unresolved conflicts" would name neither the rebase nor the way out.
  // Git's own operations are named first.
  RUVO_ASSIGN_OR_RETURN(record, load_replay_state(repo));
  const int state = git_repository_state(repo);
  // With a record, a Merge state falls through and is named below, while CherryPick is put down to
  // the rebase. Without one, CherryPick is reported as git's operation.
  if (*record && (state == GIT_REPOSITORY_STATE_NONE || state == GIT_REPOSITORY_STATE_CHERRYPICK)) {
    return awaiting_recovery();
  }
  if (state != GIT_REPOSITORY_STATE_NONE) {
    return std::unexpected(GitError::plain(
        fmt::format("Cannot {} while Git operation {} is in progress. Finish or abort the operation first.", action,
                    repository_state_name(state))));
  }

  // The state is None by now, yet the index can still hold conflicts, as after a stash that
  // applied with conflicts.
  RUVO_ASSIGN_OR_RETURN(index, open_index(repo));
  if (git_index_has_conflicts(index->get())) {
    return std::unexpected(GitError::plain(fmt::format(
        "Cannot {} while the index has unresolved conflicts. Resolve them or use Abort Operation first.", action)));
  }
  return {};
}

}  // namespace ruvo::git
