#include "git/integrate/conflict_operation.hpp"

#include <fcntl.h>
#include <git2.h>

#include <fmt/core.h>

#include <optional>
#include <vector>

#include "git/index/locked_index.hpp"
#include "git/git_manager.hpp"
#include "git/git_runner.hpp"
#include "git/handles.hpp"
#include "git/preflight.hpp"
#include "git/rebase_state.hpp"
#include "git/record_files.hpp"
#include "git/integrate/replay.hpp"
#include "git/repo_objects.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

constexpr const char* kBranchMovedContinue =
    "The original branch moved during the rebase; abort or inspect it manually before continuing";
constexpr const char* kHeadChanged =
    "Repository HEAD changed during the rebase; abort or inspect it manually before continuing";
constexpr const char* kStageEverything = "Resolve and stage every conflicted file before continuing the rebase";
constexpr const char* kRebaseComplete = "Rebase complete; restored the original branch";
constexpr const char* kRebasePaused = "Rebase paused at another conflict; resolve it and continue";
constexpr const char* kKeepsItsMessage =
    "This operation commits with the message Git made for it: undo the edit in the commit form, then continue";
constexpr const char* kNoSequencer =
    "This conflict has no Git sequencer to continue (for example, a stash-apply conflict). Resolve and stage the "
    "files, then commit the resulting changes normally.";

GitResult<git_oid> parse_hex(const std::string& hex) {
  git_oid oid;
  if (int rc = git_oid_fromstrn(&oid, hex.data(), hex.size()); rc < 0) return failure(rc);
  return oid;
}

GitResult<std::string> worktree_of(git_repository* repo) {
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return std::unexpected(GitError::plain("Cannot continue or abort in a bare repository"));
  return std::string(workdir);
}

GitResult<bool> index_has_conflicts(git_repository* repo) {
  RUVO_ASSIGN_OR_RETURN(index, open_index(repo));
  // git may have changed the index on disk since libgit2 last read it.
  if (int rc = git_index_read(index->get(), 1); rc < 0) return failure(rc);
  return git_index_has_conflicts(index->get()) != 0;
}

std::optional<git_oid> head_id(git_repository* repo) {
  git_oid id;
  if (git_reference_name_to_id(&id, repo, "HEAD") < 0) return std::nullopt;
  return id;
}

// After a failed continue: the operation is still in progress, with conflicts, and HEAD has moved since `before`.
bool stopped_at_next_conflict(git_repository* repo, const std::optional<git_oid>& before) {
  if (git_repository_state(repo) == GIT_REPOSITORY_STATE_NONE) return false;
  const auto conflicted = index_has_conflicts(repo);
  if (!conflicted || !*conflicted) return false;
  const auto after = head_id(repo);
  return after && (!before || !git_oid_equal(&*before, &*after));
}

// "Rebase paused at another conflict; ...", as the program's own rebase says it; likewise a revert or cherry-pick.
std::string paused_answer(std::string_view operation) {
  std::string name(operation);
  if (!name.empty()) name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return fmt::format("{} paused at another conflict; resolve it and continue", name);
}

GitResult<std::string> replay_answer(GitResult<ReplayOutcome> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::string(*outcome == ReplayOutcome::stopped_at_conflict ? kRebasePaused : kRebaseComplete);
}

GitResult<std::string> continue_own_rebase(git_repository* repo, ReplayState& state) {
  const int repo_state = git_repository_state(repo);
  if (repo_state != GIT_REPOSITORY_STATE_NONE && repo_state != GIT_REPOSITORY_STATE_CHERRYPICK) {
    return std::unexpected(GitError::plain(
        fmt::format("Cannot continue Ruvo rebase from repository state {}", repository_state_name(repo_state))));
  }
  // A crash while steps committed in memory left the files behind HEAD: they catch up first. A step the record calls
  // applied was then applied in memory only, unless its commit was made (HEAD moved), so it runs again whole.
  RUVO_ASSIGN_OR_RETURN(settled, settle_lagging_worktree(repo));
  if (*settled && state.step_applied && repo_state == GIT_REPOSITORY_STATE_NONE) {
    RUVO_ASSIGN_OR_RETURN(current, acquire(git_repository_head, repo));
    RUVO_ASSIGN_OR_RETURN(current_commit, peel_to_commit(current->get()));
    if (oid_hex(*git_commit_id(current_commit->get())) == state.expected_head) {
      state.step_applied = false;
      state.pending_tree.reset();
      state.pending_parents.reset();
      RUVO_RETURN_IF_ERROR(save_replay_state(repo, state));
    }
  }
  // Libgit2's cherry-pick of the step may be in place even when the record could not say so before a crash.
  const bool resume = repo_state == GIT_REPOSITORY_STATE_CHERRYPICK || state.step_applied;

  RUVO_ASSIGN_OR_RETURN(onto, parse_hex(state.onto));
  RUVO_ASSIGN_OR_RETURN(onto_commit, acquire(git_commit_lookup, repo, &*onto));
  RUVO_ASSIGN_OR_RETURN(expected_head, parse_hex(state.expected_head));
  RUVO_ASSIGN_OR_RETURN(original_head, parse_hex(state.original_head));

  RUVO_ASSIGN_OR_RETURN(branch, acquire(git_reference_lookup, repo, state.branch_ref.c_str()));
  const git_oid* branch_tip = git_reference_target(branch->get());
  if (branch_tip == nullptr) return std::unexpected(GitError::plain("Cannot read original branch tip"));
  if (!git_oid_equal(branch_tip, &*original_head)) return std::unexpected(GitError::plain(kBranchMovedContinue));

  RUVO_ASSIGN_OR_RETURN(head, acquire(git_repository_head, repo));

  // The rebase wrote its record but never left the branch: start it over from `onto`.
  const bool on_branch = state.branch_ref == git_reference_name(head->get());
  const git_oid* head_target = git_reference_target(head->get());
  if (state.next_step == 0 && !state.step_applied && on_branch && head_target != nullptr &&
      git_oid_equal(head_target, &*original_head)) {
    git_checkout_options options;
    if (int rc = git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION); rc < 0) return failure(rc);
    options.checkout_strategy = GIT_CHECKOUT_SAFE;
    RUVO_RETURN_IF_ERROR(update_index(repo, [&](git_index*) {
      return check(git_checkout_tree(repo, reinterpret_cast<const git_object*>(onto_commit->get()), &options));
    }));
    if (int rc = git_repository_set_head_detached(repo, &*onto); rc < 0) return failure(rc);
    return replay_answer(run_replay_steps(repo, state, false));
  }

  RUVO_ASSIGN_OR_RETURN(head_commit, peel_to_commit(head->get()));
  const git_oid* head_id = git_commit_id(head_commit->get());
  if (git_oid_equal(head_id, &*expected_head)) {
    if (resume) {
      RUVO_ASSIGN_OR_RETURN(conflicted, index_has_conflicts(repo));
      if (*conflicted) return std::unexpected(GitError::plain(kStageEverything));
    }
    return replay_answer(run_replay_steps(repo, state, resume));
  }

  // The step's commit was made, but the record's update after it was lost: recognise it by tree and parents.
  if (state.step_applied && state.pending_tree && state.pending_parents) {
    auto pending_tree = parse_hex(*state.pending_tree);
    if (pending_tree && git_oid_equal(&*pending_tree, git_commit_tree_id(head_commit->get())) &&
        *state.pending_parents == commit_parent_ids(head_commit->get())) {
      state.next_step += 1;
      state.step_applied = false;
      state.pending_tree.reset();
      state.pending_parents.reset();
      state.expected_head = oid_hex(*head_id);
      RUVO_RETURN_IF_ERROR(save_replay_state(repo, state));
      return replay_answer(run_replay_steps(repo, state, false));
    }
  }
  return std::unexpected(GitError::plain(kHeadChanged));
}

// git's own continue. The editors are switched off three ways: core.editor for the message, and the two variables
// that outrank it (a user's GIT_EDITOR or GIT_SEQUENCE_EDITOR would otherwise start an editor with no terminal while
// the operation lock is held). Standard input is /dev/null. The commits it makes would run git's automatic
// maintenance inside the command: it starts once git is done instead, detached.
// `comment_char`, when given, is the comment character git uses for this run (see free_comment_char).
GitResult<std::string> continue_with_git(git_repository* repo, const char* operation,
                                         std::optional<char> comment_char) {
  RUVO_ASSIGN_OR_RETURN(worktree, worktree_of(repo));
  const std::vector<std::string> args =
      comment_char ? without_auto_maintenance({"-c", "core.editor=:", "-c",
                                               fmt::format("core.commentChar={}", *comment_char), operation,
                                               "--continue"})
                   : without_auto_maintenance({"-c", "core.editor=:", operation, "--continue"});
  const auto head_before = head_id(repo);
  auto output = run_git_with_env(*worktree, args, {{"GIT_EDITOR", ":"}, {"GIT_SEQUENCE_EDITOR", ":"}});
  if (!output) {
    // git exits non-zero as well when it committed the resolved step and then stopped at the next one's conflict:
    // that is progress, said as such, and only a continue that moved nothing is an error.
    if (!stopped_at_next_conflict(repo, head_before)) return std::unexpected(std::move(output.error()));
    start_auto_maintenance(*worktree);
    return paused_answer(operation);
  }
  start_auto_maintenance(*worktree);
  if (!output->empty()) return std::move(*output);
  return fmt::format("Continued {}", operation);
}

GitResult<std::string> abort_with_git(git_repository* repo, const char* operation, std::string answer) {
  RUVO_ASSIGN_OR_RETURN(worktree, worktree_of(repo));
  // Of the aborts only a rebase's runs git's automatic maintenance inside the command: it starts afterwards instead.
  const bool rebase = std::string_view(operation) == "rebase";
  const std::vector<std::string> args =
      rebase ? without_auto_maintenance({operation, "--abort"}) : std::vector<std::string>{operation, "--abort"};
  // "--abort" opens no editor; the variables are set all the same so no git child here ever can.
  RUVO_ASSIGN_OR_RETURN(output, run_git_with_env(*worktree, args, {{"GIT_EDITOR", ":"}, {"GIT_SEQUENCE_EDITOR", ":"}}));
  if (rebase) start_auto_maintenance(*worktree);
  return answer;
}

// Plain conflicts without a sequence: every tracked file back to HEAD, untracked files left alone.
GitResult<std::string> reset_conflicts_to_head(git_repository* repo) {
  RUVO_ASSIGN_OR_RETURN(head, acquire(git_repository_head, repo));
  RUVO_ASSIGN_OR_RETURN(commit, peel_to_commit(head->get()));
  git_checkout_options options;
  if (int rc = git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION); rc < 0) return failure(rc);
  options.checkout_strategy = GIT_CHECKOUT_FORCE;
  RUVO_RETURN_IF_ERROR(update_index(repo, [&](git_index*) {
    return check(git_reset(repo, reinterpret_cast<git_object*>(commit->get()), GIT_RESET_HARD, &options));
  }));
  if (int rc = git_repository_state_cleanup(repo); rc < 0) return failure(rc);
  return std::string("Aborted conflict resolution and restored tracked files to HEAD");
}

GitResult<std::string> abort_own_rebase(git_repository* repo, const ReplayState& state) {
  // The loader made sure the branch exists. When it moved outside the program, resetting would throw away its new
  // tip and refusing would block every history-changing command: the record is set aside and nothing is reset.
  RUVO_ASSIGN_OR_RETURN(original, parse_hex(state.original_head));
  RUVO_ASSIGN_OR_RETURN(branch, acquire(git_reference_lookup, repo, state.branch_ref.c_str()));
  const git_oid* tip = git_reference_target(branch->get());
  if (tip != nullptr && !git_oid_equal(tip, &*original)) {
    RUVO_ASSIGN_OR_RETURN(kept, set_aside_replay_state(repo));
    return fmt::format(
        "The original branch moved during the rebase; its record was set aside as {} and nothing was reset", *kept);
  }
  RUVO_RETURN_IF_ERROR(abort_replay_rebase(repo, state));
  return std::string(kRebaseAborted);
}

// Where git's continue reads the message of the commit it makes, as the user would edit it: MERGE_MSG for a merge,
// a cherry-pick or a revert; for a rebase git runs, the stopped step's message in its own folder. A step that folds
// commits together (fixup, squash) builds its message from its own files, and the apply kind of rebase keeps its
// message in the patch: neither takes an edit.
GitResult<std::string> edited_message_file(git_repository* repo, const char* operation) {
  const std::string git_dir = git_repository_path(repo);
  if (std::string_view(operation) != "rebase") return git_dir + "MERGE_MSG";
  const std::string folder = git_dir + "rebase-merge/";
  RUVO_ASSIGN_OR_RETURN(message, read_record(folder + "message", kRecordFileLimit, "the rebase message", O_NOFOLLOW));
  RUVO_ASSIGN_OR_RETURN(fixups,
                        read_record(folder + "current-fixups", kRecordFileLimit, "the rebase fixups", O_NOFOLLOW));
  if (!*message || *fixups) return std::unexpected(GitError::plain(kKeepsItsMessage));
  return folder + "message";
}

// git strips the lines of an edited message that start with its comment character. A character no line of the
// user's message starts with keeps all of it; it is set for the whole run, so a later step of the same rebase
// (a squash's combined message) writes and strips its own comments with it. "auto" would not: it picks per commit.
std::optional<char> free_comment_char(std::string_view message) {
  for (const char candidate : std::string_view("#;@!$%^&|")) {
    bool used = message.starts_with(candidate);
    for (size_t at = message.find('\n'); !used && at != std::string_view::npos; at = message.find('\n', at + 1)) {
      used = message.substr(at + 1).starts_with(candidate);
    }
    if (!used) return candidate;
  }
  return std::nullopt;
}

GitResult<std::string> continue_with_message(git_repository* repo, const char* operation,
                                             const std::optional<std::string>& message) {
  if (!message) return continue_with_git(repo, operation, std::nullopt);
  RUVO_ASSIGN_OR_RETURN(file, edited_message_file(repo, operation));
  RUVO_RETURN_IF_ERROR(write_record(*file, *message + "\n", "the commit message"));
  return continue_with_git(repo, operation, free_comment_char(*message));
}

}  // namespace

GitResult<std::string> continue_conflict_operation(git_repository* repo, const std::optional<std::string>& message) {
  if (message && (text::trim(*message).empty() || message->find('\0') != std::string::npos)) {
    return std::unexpected(GitError::plain("Please enter a commit message"));
  }
  RUVO_ASSIGN_OR_RETURN(record, load_replay_state(repo));
  if (*record) {
    // Each step of the program's own rebase commits with its commit's message.
    if (message) return std::unexpected(GitError::plain(kKeepsItsMessage));
    return continue_own_rebase(repo, **record);
  }

  const int state = git_repository_state(repo);
  switch (state) {
    case GIT_REPOSITORY_STATE_REBASE:
    case GIT_REPOSITORY_STATE_REBASE_INTERACTIVE:
    case GIT_REPOSITORY_STATE_REBASE_MERGE: return continue_with_message(repo, "rebase", message);
    // git commits the merge with the message it prepared (MERGE_MSG), or the user's edit of it.
    case GIT_REPOSITORY_STATE_MERGE: return continue_with_message(repo, "merge", message);
    case GIT_REPOSITORY_STATE_REVERT:
    case GIT_REPOSITORY_STATE_REVERT_SEQUENCE: return continue_with_message(repo, "revert", message);
    case GIT_REPOSITORY_STATE_CHERRYPICK:
    case GIT_REPOSITORY_STATE_CHERRYPICK_SEQUENCE: return continue_with_message(repo, "cherry-pick", message);
    case GIT_REPOSITORY_STATE_NONE: {
      RUVO_ASSIGN_OR_RETURN(conflicted, index_has_conflicts(repo));
      if (*conflicted) return std::unexpected(GitError::plain(kNoSequencer));
      break;
    }
    default: break;
  }
  return std::unexpected(GitError::plain(
      fmt::format("No resumable Git sequence is in progress (state: {})", repository_state_name(state))));
}

GitResult<std::string> abort_conflict_operation(git_repository* repo) {
  RUVO_ASSIGN_OR_RETURN(record, load_replay_state_for_recovery(repo));
  if (record->unusable) {
    // Such a record blocks every history-changing command and can never be continued; it is kept for inspection.
    RUVO_ASSIGN_OR_RETURN(kept, set_aside_replay_state(repo));
    return fmt::format("Removed an unreadable rebase record; it was kept as {}", *kept);
  }
  if (record->state) return abort_own_rebase(repo, *record->state);

  const int state = git_repository_state(repo);
  switch (state) {
    case GIT_REPOSITORY_STATE_NONE: {
      RUVO_ASSIGN_OR_RETURN(conflicted, index_has_conflicts(repo));
      if (!*conflicted) return std::unexpected(GitError::plain("No Git operation is in progress"));
      return reset_conflicts_to_head(repo);
    }
    case GIT_REPOSITORY_STATE_MERGE:
      return abort_with_git(repo, "merge", "Aborted merge and restored the pre-operation state");
    case GIT_REPOSITORY_STATE_REVERT:
      return abort_with_git(repo, "revert", "Aborted revert and restored the pre-operation state");
    case GIT_REPOSITORY_STATE_REVERT_SEQUENCE:
      return abort_with_git(repo, "revert", "Aborted revert sequence and restored the original branch");
    case GIT_REPOSITORY_STATE_CHERRYPICK:
      return abort_with_git(repo, "cherry-pick", "Aborted cherry-pick and restored the pre-operation state");
    case GIT_REPOSITORY_STATE_CHERRYPICK_SEQUENCE:
      return abort_with_git(repo, "cherry-pick", "Aborted cherry-pick sequence and restored the original branch");
    // git 2.39 records every rebase it runs as interactive, which libgit2 cannot open: git undoes its own rebase.
    case GIT_REPOSITORY_STATE_REBASE:
    case GIT_REPOSITORY_STATE_REBASE_INTERACTIVE:
    case GIT_REPOSITORY_STATE_REBASE_MERGE: return abort_with_git(repo, "rebase", kRebaseAborted);
    default: break;
  }
  return std::unexpected(
      GitError::plain(fmt::format("Cannot abort Git operation in state {}", repository_state_name(state))));
}

GitResult<std::string> continue_conflict_operation(const std::string& worktree,
                                                   const std::optional<std::string>& message) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(worktree));
  return continue_conflict_operation(repo->get(), message);
}

GitResult<std::string> abort_conflict_operation(const std::string& worktree) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(worktree));
  return abort_conflict_operation(repo->get());
}

}  // namespace ruvo::git
