#include "git/integrate/merge.hpp"

#include <git2.h>

#include <fmt/core.h>

#include <optional>
#include <utility>
#include <vector>

#include "git/index/locked_index.hpp"
#include "git/integrate/git_cli_commit.hpp"
#include "git/git_manager.hpp"
#include "git/git_runner.hpp"
#include "git/handles.hpp"
#include "git/integrate/integration.hpp"
#include "git/preflight.hpp"
#include "git/record_files.hpp"
#include "git/repo_objects.hpp"
#include "base/result.hpp"
#include "runtime/blocking.hpp"
#include "log/logging.hpp"
#include "log/targets.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

// The revision as libgit2's extended parser reads it, peeled to a commit. The reference the parser may also answer
// is not needed: the commit alone is merged.
GitResult<CommitPtr> resolve_commit(git_repository* repo, const std::string& revision) {
  if (revision.find('\0') != std::string::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  git_object* raw_object = nullptr;
  git_reference* raw_reference = nullptr;
  const int rc = git_revparse_ext(&raw_object, &raw_reference, repo, revision.c_str());
  ObjectPtr object(raw_object);
  ReferencePtr reference(raw_reference);
  if (rc < 0) return failure(rc);
  return peel_to_commit(object.get());
}

GitResult<void> checkout_tree(git_repository* repo, const git_object* tree_ish, unsigned int strategy) {
  // Never a zero strategy: that is a dry run which reports success and changes nothing.
  git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
  options.checkout_strategy = strategy;
  return update_index(repo, [&](git_index*) { return check(git_checkout_tree(repo, tree_ish, &options)); });
}

GitResult<void> set_reference(git_repository* repo, const std::string& name, const git_oid& id, const char* message) {
  RUVO_ASSIGN_OR_RETURN(moved, acquire(git_reference_create, repo, name.c_str(), &id, 1, message));
  return {};
}

constexpr const char* kAbortMessage = "fast-forward abort";

// None when the reference keeps no reflog (logging turned off): it is not given one by the abort.
std::optional<size_t> reflog_entry_count(git_repository* repo, const std::string& name) {
  if (git_reference_has_log(repo, name.c_str()) != 1) return std::nullopt;
  auto reflog = acquire(git_reflog_read, repo, name.c_str());
  if (!reflog) return std::nullopt;
  return git_reflog_entrycount(reflog->get());
}

// Writes the abort entry that libgit2 left out because the reference kept its value (`entries` were there before).
GitResult<void> note_abort_in_reflog(git_repository* repo, const std::string& name, const git_oid& original,
                                     size_t entries) {
  RUVO_ASSIGN_OR_RETURN(reflog, acquire(git_reflog_read, repo, name.c_str()));
  if (git_reflog_entrycount(reflog->get()) != entries) return {};
  // The identity libgit2 itself signs reflog entries with: the configured one, else "unknown".
  auto who = acquire(git_signature_default, repo);
  if (!who) who = acquire(git_signature_now, "unknown", "unknown");
  if (!who) return std::unexpected(std::move(who.error()));
  if (int rc = git_reflog_append(reflog->get(), &original, who->get(), kAbortMessage); rc < 0) return failure(rc);
  return check(git_reflog_write(reflog->get()));
}

// Puts the reference back at `original`. libgit2 writes no reflog entry for a reference that keeps its value (the
// forward step may have failed before moving it), yet the abort belongs in the branch's history either way.
GitResult<void> restore_reference(git_repository* repo, const std::string& name, const git_oid& original) {
  const std::optional<size_t> entries = reflog_entry_count(repo, name);
  RUVO_RETURN_IF_ERROR(set_reference(repo, name, original, kAbortMessage));
  if (entries) {
    // The reference itself is back; a missing history line is not worth failing the rollback for.
    if (auto noted = note_abort_in_reflog(repo, name, original, *entries); !noted) {
      log::warn(log::targets::git, "The reflog of {} lacks its fast-forward abort entry: {}", name, noted.error().display());
    }
  }
  return {};
}

// A step of a fast-forward: the seam's stand-in failure when it has one, else the step itself.
template <typename F>
GitResult<void> run_step(const FastForwardFault& fault, FastForwardStep step, F&& body) {
  if (fault) {
    if (auto injected = fault(step)) return std::unexpected(std::move(*injected));
  }
  return body();
}

// Puts the reference, HEAD and the work tree back as they were; answers what could not be put back.
std::vector<std::string> roll_back_fast_forward(git_repository* repo, const std::string& reference_name,
                                                const git_oid& original, const FastForwardFault& fault) {
  std::vector<std::string> incomplete;
  // One slot per step up front: g++ 12 at -O3 misreads the growth of this vector as an overflow.
  incomplete.reserve(4);
  auto restored = run_step(fault, FastForwardStep::restore_reference,
                           [&] { return restore_reference(repo, reference_name, original); });
  if (!restored) incomplete.push_back(fmt::format("restoring branch ref: {}", restored.error().display()));

  auto head = run_step(fault, FastForwardStep::restore_head,
                       [&] { return check(git_repository_set_head(repo, reference_name.c_str())); });
  if (!head) incomplete.push_back(fmt::format("restoring HEAD: {}", head.error().display()));

  ObjectPtr commit;
  auto loaded = run_step(fault, FastForwardStep::load_original, [&]() -> GitResult<void> {
    RUVO_ASSIGN_OR_RETURN(found, acquire(git_object_lookup, repo, &original, GIT_OBJECT_COMMIT));
    commit = std::move(*found);
    return {};
  });
  if (!loaded) {
    incomplete.push_back(
        fmt::format("loading original commit to restore the worktree: {}", loaded.error().display()));
  } else {
    // Forced: the work tree is made to match the original commit whatever the failed forward step left behind.
    auto worktree = run_step(fault, FastForwardStep::restore_worktree, [&] {
      return checkout_tree(repo, commit.get(), GIT_CHECKOUT_FORCE);
    });
    if (!worktree) incomplete.push_back(fmt::format("restoring the worktree: {}", worktree.error().display()));
  }
  return incomplete;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// git's comment character for the message it prepares: core.commentChar when it is one character ("auto" is only
// settled when a commit is made), else '#'.
char comment_character(git_config* config) {
  const std::optional<std::string> value = config_string(config, "core.commentChar");
  return value && value->size() == 1 ? value->front() : '#';
}

// The message a conflicted merge leaves for Continue: the clean merge's own subject, then the conflicted paths as
// comment lines, as git prepares them (below its scissors line when commit.cleanup asks for one).
GitResult<std::string> conflicted_merge_message(git_repository* repo, git_index* index, const std::string& revision) {
  RUVO_ASSIGN_OR_RETURN(config, acquire(git_repository_config_snapshot, repo));
  const char comment = comment_character(config->get());
  std::string message = merge_commit_message(revision) + "\n";
  if (config_string(config->get(), "commit.cleanup") == "scissors") {
    message += fmt::format("\n{0} ------------------------ >8 ------------------------\n"
                           "{0} Do not modify or remove the line above.\n"
                           "{0} Everything below it will be ignored.\n{0}",
                           comment);
  }
  message += fmt::format("\n{} Conflicts:\n", comment);
  // Entries are sorted by path, so a path's stages sit together.
  std::string previous;
  const size_t count = git_index_entrycount(index);
  for (size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    if (entry == nullptr || GIT_INDEX_ENTRY_STAGE(entry) == 0 || (!previous.empty() && previous == entry->path)) {
      continue;
    }
    previous = entry->path;
    message += fmt::format("{}\t{}\n", comment, previous);
  }
  return message;
}

GitResult<void> write_merge_message(git_repository* repo, const std::string& message) {
  return write_record(std::string(git_repository_path(repo)) + "MERGE_MSG", message, "the merge message (MERGE_MSG)");
}

GitResult<void> commit_merge(git_repository* repo, const std::string& worktree, const std::string& revision) {
  RUVO_ASSIGN_OR_RETURN(index, open_index(repo));
  // The merge state, the conflict entries and the marked files stay for the user to resolve, commit or abort.
  if (git_index_has_conflicts(index->get())) {
    // libgit2 names the merged commit by its id; Continue commits what MERGE_MSG holds.
    RUVO_ASSIGN_OR_RETURN(message, conflicted_merge_message(repo, index->get(), revision));
    RUVO_RETURN_IF_ERROR(write_merge_message(repo, *message));
    return std::unexpected(GitError::plain(
        "Merge produced conflicts: resolve them and commit, or use Abort operation to reset to HEAD"));
  }
  git_oid tree;
  if (int rc = git_index_write_tree(&tree, index->get()); rc < 0) return failure(rc);
  // git would pick an identity of its own; the merge needs the configured one, and says so before git runs.
  RUVO_ASSIGN_OR_RETURN(signature, acquire(git_signature_default, repo));

  GitCliCommit request;
  request.worktree = worktree;
  request.message = merge_commit_message(revision);
  // MERGE_HEAD is recorded, so git makes the commit with HEAD's commit first and the merged one second. A refused
  // commit leaves the result staged and the merge state in place.
  return commit_with_git_cli(request);
}

}  // namespace

std::string merge_commit_message(std::string_view revision) {
  for (std::string_view prefix : {std::string_view("refs/remotes/"), std::string_view("refs/heads/")}) {
    if (revision.starts_with(prefix)) {
      revision.remove_prefix(prefix.size());
      break;
    }
  }
  return fmt::format("Merge branch '{}'", revision);
}

GitResult<void> fast_forward_with_rollback(git_repository* repo, const std::string& reference_name, const git_oid& target,
                                           const std::string& reflog_message) {
  return fast_forward_with_rollback(repo, reference_name, target, reflog_message, FastForwardFault());
}

GitResult<void> fast_forward_with_rollback(git_repository* repo, const std::string& reference_name, const git_oid& target,
                                           const std::string& reflog_message, const FastForwardFault& fault) {
  if (reference_name.find('\0') != std::string::npos || reflog_message.find('\0') != std::string::npos) {
    return std::unexpected(GitError::plain(kNulByteSentence));
  }
  RUVO_ASSIGN_OR_RETURN(reference, acquire(git_reference_lookup, repo, reference_name.c_str()));
  const git_oid* tip = git_reference_target(reference->get());
  if (tip == nullptr) return std::unexpected(GitError::plain("Cannot determine current branch tip"));
  const git_oid original = *tip;

  ObjectPtr object;
  auto forward = run_step(fault, FastForwardStep::look_up_target, [&]() -> GitResult<void> {
    RUVO_ASSIGN_OR_RETURN(found, acquire(git_object_lookup, repo, &target, GIT_OBJECT_ANY));
    object = std::move(*found);
    return {};
  });
  if (forward) {
    // Safe: uncommitted changes are never overwritten; a change the target also touches stops the checkout.
    forward = run_step(fault, FastForwardStep::check_out_target,
                       [&] { return checkout_tree(repo, object.get(), GIT_CHECKOUT_SAFE); });
  }
  if (forward) {
    forward = run_step(fault, FastForwardStep::move_reference,
                       [&] { return set_reference(repo, reference_name, target, reflog_message.c_str()); });
  }
  if (forward) {
    forward = run_step(fault, FastForwardStep::attach_head,
                       [&] { return check(git_repository_set_head(repo, reference_name.c_str())); });
  }
  if (forward) return {};

  const std::vector<std::string> incomplete = roll_back_fast_forward(repo, reference_name, original, fault);
  if (incomplete.empty()) return forward;
  return std::unexpected(GitError::plain(fmt::format("Fast-forward failed: {}. Rollback was incomplete: {}",
                                                     forward.error().display(), joined(incomplete, "; "))));
}

GitResult<void> merge_revision(const std::string& worktree, const std::string& revision, bool no_ff) {
  RUVO_ASSIGN_OR_RETURN(opened, open_repo(worktree));
  git_repository* repo = opened->get();

  RUVO_RETURN_IF_ERROR(ensure_no_operation_in_progress(repo, "start a merge"));

  RUVO_ASSIGN_OR_RETURN(commit, resolve_commit(repo, revision));
  RUVO_ASSIGN_OR_RETURN(annotated, acquire(git_annotated_commit_lookup, repo, git_commit_id(commit->get())));

  RUVO_ASSIGN_OR_RETURN(head, acquire(git_repository_head, repo));
  const char* raw_head_name = git_reference_name(head->get());
  if (raw_head_name == nullptr || !text::is_valid_utf8(raw_head_name)) {
    return std::unexpected(GitError::plain("Invalid HEAD"));
  }
  const std::string head_name = raw_head_name;

  // The preference (merge.ff) that comes with the analysis is deliberately not consulted: the caller decides.
  git_merge_analysis_t analysis = GIT_MERGE_ANALYSIS_NONE;
  git_merge_preference_t preference = GIT_MERGE_PREFERENCE_NONE;
  const git_annotated_commit* heads[] = {annotated->get()};
  if (int rc = git_merge_analysis(&analysis, &preference, repo, heads, 1); rc < 0) return failure(rc);

  if ((analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) != 0) {
    log::info(log::targets::git, "Merge of {} skipped: already up-to-date", revision);
    return {};
  }

  RUVO_RETURN_IF_ERROR(ensure_ready_to_integrate(repo));

  // libgit2 reports a possible fast-forward together with NORMAL, so it is asked about first.
  if ((analysis & GIT_MERGE_ANALYSIS_FASTFORWARD) != 0 && !no_ff) {
    const std::string message = fmt::format("Fast-forward to {}", revision);
    RUVO_RETURN_IF_ERROR(fast_forward_with_rollback(repo, head_name, *git_commit_id(commit->get()), message));
    log::info(log::targets::git, "Fast-forwarded {} to {}", head_name, revision);
    return {};
  }

  if ((analysis & (GIT_MERGE_ANALYSIS_NORMAL | GIT_MERGE_ANALYSIS_FASTFORWARD)) == 0) {
    return std::unexpected(GitError::plain("Merge not possible (neither fast-forward nor normal)"));
  }

  git_merge_options merge_options = GIT_MERGE_OPTIONS_INIT;
  git_checkout_options checkout_options = GIT_CHECKOUT_OPTIONS_INIT;
  checkout_options.checkout_strategy = GIT_CHECKOUT_SAFE;
  RUVO_RETURN_IF_ERROR(update_index(
      repo, [&](git_index*) { return check(git_merge(repo, heads, 1, &merge_options, &checkout_options)); }));

  RUVO_RETURN_IF_ERROR(commit_merge(repo, worktree, revision));
  log::info(log::targets::git, "Merged {} into {}", revision, head_name);
  return {};
}

GitResult<void> merge_into_current_branch(const GitManager& manager, const std::string& revision, bool no_ff) {
  const std::optional<std::string> path = manager.current_repo_path();
  if (!path) return std::unexpected(GitError::plain("No repository loaded"));
  auto outcome = runtime::run_blocking([&] { return merge_revision(*path, revision, no_ff); });
  if (!outcome) return std::unexpected(GitError::plain(runtime::task_join_error(outcome.error())));
  return std::move(*outcome);
}

GitResult<void> squash_merge(const std::string& worktree, const std::string& revision) {
  RUVO_ASSIGN_OR_RETURN(opened, open_repo(worktree));
  git_repository* repo = opened->get();

  RUVO_RETURN_IF_ERROR(ensure_no_operation_in_progress(repo, "start a squash merge"));
  RUVO_RETURN_IF_ERROR(ensure_ready_to_integrate(repo));

  RUVO_ASSIGN_OR_RETURN(commit, resolve_commit(repo, revision));
  // git is handed the resolved id, never the page's text, so it cannot read the revision as an option.
  RUVO_ASSIGN_OR_RETURN(merged, run_git(worktree, {"merge", "--squash", oid_hex(*git_commit_id(commit->get()))}));
  return {};
}

}  // namespace ruvo::git
