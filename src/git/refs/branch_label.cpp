/*
 * Builds the label by first asking whether HEAD resolves to a reference. If it does, the label is
 * that reference's short name or, when detached, a shortened commit id. If the handle comes back
 * empty, HEAD is looked up again unresolved and the name is cut from its symbolic target.
 */
#include "git/refs/branch_label.hpp"

#include <git2.h>

#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/repo_objects.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

GitResult<std::string> detached_label(git_reference* head) {
  RUVO_ASSIGN_OR_RETURN(commit, peel_to_commit(head));
  // Always the first 7 of the hex digits; the prefix is not lengthened when another object shares
  // it.
  return "detached @ " + oid_hex(*git_commit_id(commit->get())).substr(0, 7);
}

}  // namespace

GitResult<std::string> current_branch_label(const std::string& worktree_path) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(worktree_path));
  RUVO_ASSIGN_OR_RETURN(head, head_reference(repo->get()));
  if (*head) {
    if (git_repository_head_detached(repo->get()) == 1) return detached_label(head->get());
    const std::string shorthand = git_reference_shorthand(head->get());
    // A detached HEAD resolves to a reference called HEAD itself, so this still catches one when
    // the call above answers an error code instead of 1.
    if (shorthand == "HEAD") return detached_label(head->get());
    if (!text::is_valid_utf8(shorthand)) return std::unexpected(GitError::plain("Invalid branch name"));
    return shorthand;
  }

  RUVO_ASSIGN_OR_RETURN(symbolic, acquire(git_reference_lookup, repo->get(), "HEAD"));
  const char* target = git_reference_type(symbolic->get()) == GIT_REFERENCE_SYMBOLIC
                           ? git_reference_symbolic_target(symbolic->get())
                           : nullptr;
  if (target == nullptr || !text::is_valid_utf8(target)) {
    return std::unexpected(GitError::plain("Unborn HEAD is not symbolic"));
  }
  const std::string_view name(target);
  constexpr std::string_view prefix = "refs/heads/";
  if (name.size() >= prefix.size() && name.substr(0, prefix.size()) == prefix) {
    // Only the prefix is cut and later slashes stay: "refs/heads/feature/x" gives "feature/x".
    return std::string(name.substr(prefix.size()));
  }
  return std::unexpected(GitError::plain("Unborn HEAD does not target a local branch"));
}

}  // namespace ruvo::git
