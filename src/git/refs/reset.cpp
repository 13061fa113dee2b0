#include "git/refs/reset.hpp"

#include <git2.h>

#include "git/index/locked_index.hpp"
#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/object_id.hpp"
#include "git/preflight.hpp"
#include "git/repo_objects.hpp"
#include "base/result.hpp"

namespace ruvo::git {
namespace {

constexpr const char* kAction = "reset history";

git_reset_t reset_type(ResetMode mode) {
  switch (mode) {
    case ResetMode::soft: return GIT_RESET_SOFT;
    case ResetMode::hard: return GIT_RESET_HARD;
    case ResetMode::mixed: break;
  }
  return GIT_RESET_MIXED;
}

// The reset itself. A hard reset overwrites changes to tracked files but removes no untracked file: FORCE alone, no
// REMOVE_UNTRACKED. Soft and mixed never touch the work tree and take no checkout options.
GitResult<void> reset_to(git_repository* repo, const git_commit* target, ResetMode mode) {
  git_checkout_options checkout;
  if (int rc = git_checkout_options_init(&checkout, GIT_CHECKOUT_OPTIONS_VERSION); rc < 0) return failure(rc);
  checkout.checkout_strategy = GIT_CHECKOUT_FORCE;
  const git_checkout_options* options = mode == ResetMode::hard ? &checkout : nullptr;
  const auto* object = reinterpret_cast<const git_object*>(target);
  // Soft moves only the branch; the others rewrite the index, holding its lock throughout.
  if (mode == ResetMode::soft) return check(git_reset(repo, object, reset_type(mode), options));
  return update_index(repo, [&](git_index*) { return check(git_reset(repo, object, reset_type(mode), options)); });
}

GitResult<RepositoryPtr> open_for_reset(const std::string& worktree) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(worktree));
  RUVO_RETURN_IF_ERROR(ensure_no_operation_in_progress(repo->get(), kAction));
  return repo;
}

}  // namespace

std::optional<ResetMode> parse_reset_mode(std::string_view text) {
  if (text == "soft") return ResetMode::soft;
  if (text == "mixed") return ResetMode::mixed;
  if (text == "hard") return ResetMode::hard;
  return std::nullopt;
}

GitResult<void> reset_to_commit(const std::string& worktree, std::string_view commit_id, ResetMode mode) {
  RUVO_ASSIGN_OR_RETURN(repo, open_for_reset(worktree));
  RUVO_ASSIGN_OR_RETURN(id, parse_object_id(commit_id));
  RUVO_ASSIGN_OR_RETURN(target, acquire(git_commit_lookup, repo->get(), &*id));
  return reset_to(repo->get(), target->get(), mode);
}

GitResult<void> reset_to_parent(const std::string& worktree, std::uint64_t steps, ResetMode mode) {
  RUVO_ASSIGN_OR_RETURN(repo, open_for_reset(worktree));
  // An unborn HEAD is the library's error here, not an empty answer.
  RUVO_ASSIGN_OR_RETURN(head, acquire(git_repository_head, repo->get()));
  RUVO_ASSIGN_OR_RETURN(commit, peel_to_commit(head->get()));

  // The walk ends at the root at the latest, however large `steps` is.
  for (std::uint64_t step = 0; step < steps; ++step) {
    auto parent = acquire(git_commit_parent, commit->get(), 0u);
    if (!parent) return std::unexpected(GitError::plain(kNoParentSentence));  // whatever the library reported
    *commit = std::move(*parent);
  }
  return reset_to(repo->get(), commit->get(), mode);
}

}  // namespace ruvo::git
