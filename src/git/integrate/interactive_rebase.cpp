#include "git/integrate/interactive_rebase.hpp"

#include <git2.h>

#include <fmt/core.h>

#include <algorithm>

#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/integrate/integration.hpp"
#include "git/object_id.hpp"
#include "git/preflight.hpp"
#include "git/rebase_state.hpp"
#include "git/integrate/replay.hpp"
#include "git/repo_objects.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

constexpr const char* kNotAncestor = "Rebase base must be an ancestor of the current branch";

// The checked-out branch and its tip commit.
struct BranchTip {
  // Owns the storage behind git_reference_name, so it has to outlive any use of that pointer.
  ReferencePtr branch;
  CommitPtr tip;
};

// With a detached HEAD, libgit2 answers a reference that is not under refs/heads/, which the
// branch test catches. A branch without commits fails earlier, in git_repository_head. The caller
// supplies the sentence because each operation words its refusal differently.
GitResult<BranchTip> checked_out_branch(git_repository* repo, const char* detached_sentence) {
  RUVO_ASSIGN_OR_RETURN(head, acquire(git_repository_head, repo));
  if (!git_reference_is_branch(head->get())) return std::unexpected(GitError::plain(detached_sentence));
  RUVO_ASSIGN_OR_RETURN(tip, peel_to_commit(head->get()));
  return BranchTip{std::move(*head), std::move(*tip)};
}

// A base equal to the tip is not an ancestor: there would be nothing to rebase.
GitResult<void> require_ancestor(git_repository* repo, const git_commit* tip, const git_oid& base) {
  // Answers 1, 0 or a negative error code, so a failed graph walk is reported as itself and not as
  // a wrong base.
  const int rc = git_graph_descendant_of(repo, git_commit_id(tip), &base);
  if (rc < 0) return failure(rc);
  if (rc == 0) return std::unexpected(GitError::plain(kNotAncestor));
  return {};
}

// Nothing is peeled here: the id of a tree or an annotated tag fails the lookup.
GitResult<CommitPtr> lookup_commit(git_repository* repo, const std::string& hex) {
  RUVO_ASSIGN_OR_RETURN(id, parse_object_id(hex));
  return acquire(git_commit_lookup, repo, &*id);
}

GitResult<RebaseTodoEntry> rebase_todo_entry(git_repository* repo, const git_oid& id) {
  RUVO_ASSIGN_OR_RETURN(commit, acquire(git_commit_lookup, repo, &id));
  RebaseTodoEntry entry;
  entry.hash = oid_hex(id);
  entry.short_hash = entry.hash.substr(0, 7);
  const char* summary = git_commit_summary(commit->get());
  // A missing summary and one in another encoding both get the placeholder, so the entry's text is
  // valid UTF-8.
  entry.message = summary != nullptr && text::is_valid_utf8(summary) ? summary : "(no commit message)";
  return entry;
}

GitResult<ReplayAction> action_of(const RebaseOp& row) {
  // A drop gets a placeholder action that plan_steps discards; accepting it here keeps it out of
  // the unsupported-action error.
  if (row.action == "pick" || row.action == "drop") return ReplayAction::pick();
  if (row.action == "squash") return ReplayAction::squash();
  if (row.action == "fixup") return ReplayAction::fixup();
  if (row.action == "reword") {
    // Trimming serves this test alone, so a message of only spaces or newlines is refused.
    if (!row.message || text::trim(*row.message).empty()) {
      return std::unexpected(GitError::plain("Reword requires a non-empty message"));
    }
    return ReplayAction::reword(*row.message);  // exactly as typed
  }
  return std::unexpected(GitError::plain(fmt::format("Unsupported rebase action: {}", row.action)));
}

bool contains(const std::vector<git_oid>& ids, const git_oid& id) {
  return std::any_of(ids.begin(), ids.end(), [&](const git_oid& other) { return git_oid_equal(&other, &id); });
}

// The replay plan: the rows in the order sent, then the rest of the range as picks; dropped rows make no step.
GitResult<std::vector<ReplayStep>> plan_steps(const InteractiveRebaseRequest& request,
                                              const std::vector<git_oid>& range) {
  std::vector<git_oid> named;
  std::vector<ReplayStep> steps;
  for (const auto& row : request.operations) {
    RUVO_ASSIGN_OR_RETURN(id, parse_object_id(row.commit_hash));
    // Checked against the range as listed now, so merge commits and commits outside base..HEAD are
    // refused here.
    if (!contains(range, *id)) {
      return std::unexpected(GitError::plain(fmt::format("Rebase operation targets commit {} which is not in range {}..HEAD",
                                                         row.commit_hash, request.base_commit)));
    }
    RUVO_ASSIGN_OR_RETURN(action, action_of(row));
    if (contains(named, *id)) {
      return std::unexpected(
          GitError::plain(fmt::format("Rebase todo contains commit {} more than once", row.commit_hash)));
    }
    // Dropped commits are recorded too; otherwise the loop over the range below would bring them
    // back as picks.
    named.push_back(*id);
    if (row.action != "drop") steps.push_back(ReplayStep{oid_hex(*id), std::move(*action)});
  }
  // For a range A, B, C and the rows "pick C", "drop A", the steps become C, B.
  for (const auto& id : range) {
    if (!contains(named, id)) steps.push_back(ReplayStep{oid_hex(id), ReplayAction::pick()});
  }
  // Tested on the finished plan, since drops and reordering decide what comes first: with A
  // dropped and B squashed, B has no earlier step to fold into. A plan with every commit dropped
  // is empty and passes.
  if (!steps.empty() && (steps.front().action.kind == ReplayAction::Kind::Squash ||
                         steps.front().action.kind == ReplayAction::Kind::Fixup)) {
    return std::unexpected(GitError::plain("Cannot squash or fixup the first commit of a rebase range"));
  }
  return steps;
}

}  // namespace

RUVO_JSON_RECORD(RebaseTodoEntry, hash, short_hash, message)

GitResult<std::vector<RebaseTodoEntry>> get_rebase_todo(const std::string& worktree, const std::string& base_commit) {
  RUVO_ASSIGN_OR_RETURN(opened, open_repo(worktree));
  git_repository* repo = opened->get();

  RUVO_ASSIGN_OR_RETURN(base, lookup_commit(repo, base_commit));
  RUVO_ASSIGN_OR_RETURN(current, checked_out_branch(repo, "Cannot prepare a rebase on a detached HEAD"));
  RUVO_RETURN_IF_ERROR(require_ancestor(repo, current->tip.get(), *git_commit_id(base->get())));
  RUVO_ASSIGN_OR_RETURN(range,
                        list_rebase_range(repo, *git_commit_id(current->tip.get()), *git_commit_id(base->get())));

  std::vector<RebaseTodoEntry> entries;
  entries.reserve(range->size());
  for (const auto& id : *range) {
    RUVO_ASSIGN_OR_RETURN(entry, rebase_todo_entry(repo, id));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

GitResult<void> interactive_rebase(const std::string& worktree, const InteractiveRebaseRequest& request) {
  RUVO_ASSIGN_OR_RETURN(opened, open_repo(worktree));
  git_repository* repo = opened->get();

  RUVO_RETURN_IF_ERROR(ensure_no_operation_in_progress(repo, "start an interactive rebase"));
  RUVO_RETURN_IF_ERROR(ensure_ready_to_integrate(repo));

  RUVO_ASSIGN_OR_RETURN(base, lookup_commit(repo, request.base_commit));
  RUVO_ASSIGN_OR_RETURN(current, checked_out_branch(repo, "Cannot rebase on a detached HEAD"));
  const char* branch_name = git_reference_name(current->branch.get());
  if (branch_name == nullptr || !text::is_valid_utf8(branch_name)) {
    return std::unexpected(GitError::plain("Invalid HEAD"));
  }
  // Copied by value, because git_commit_id points into the commit object.
  const git_oid tip = *git_commit_id(current->tip.get());
  if (request.expected_branch != branch_name) {
    return std::unexpected(GitError::plain(
        "Current branch changed after the rebase todo was opened; reload the todo and try again"));
  }
  if (request.expected_head != oid_hex(tip)) {
    return std::unexpected(GitError::plain(
        "Current branch tip changed after the rebase todo was opened; reload the todo and try again"));
  }
  const git_oid onto = *git_commit_id(base->get());
  RUVO_RETURN_IF_ERROR(require_ancestor(repo, current->tip.get(), onto));

  RUVO_ASSIGN_OR_RETURN(range, list_rebase_range(repo, tip, onto));
  RUVO_ASSIGN_OR_RETURN(steps, plan_steps(request, *range));

  // The name still points into current->branch, which lives until this call returns.
  return start_replay_rebase(repo, onto, std::move(*steps), branch_name, tip);
}

GitResult<bool> has_pending_rebase_recovery(const std::string& worktree) {
  RUVO_ASSIGN_OR_RETURN(opened, open_repo(worktree));
  RUVO_ASSIGN_OR_RETURN(record, load_replay_state(opened->get()));
  // A record that fails to load is returned as an error, not as false.
  return record->has_value();
}

}  // namespace ruvo::git
