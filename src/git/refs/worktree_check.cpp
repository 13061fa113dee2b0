#include "git/refs/worktree_check.hpp"

#include <git2.h>

#include <fmt/core.h>

#include "git/buffers.hpp"
#include "git/git_link.hpp"
#include "git/handles.hpp"
#include "git/repo_objects.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

// Whether the repository's HEAD is on the local branch `branch_name`. A branch without commits yet is not checked
// out in the sense that matters here: there is nothing to move or delete.
GitResult<bool> head_is_branch(git_repository* repo, std::string_view branch_name) {
  RUVO_ASSIGN_OR_RETURN(head, head_reference(repo));
  if (!*head || git_reference_is_branch(head->get()) != 1) return false;
  const std::string_view shorthand = git_reference_shorthand(head->get());
  return text::is_valid_utf8(shorthand) && shorthand == branch_name;
}

GitResult<bool> opened_head_is_branch(const char* path, std::string_view branch_name) {
  RUVO_ASSIGN_OR_RETURN(repo, acquire(git_repository_open, path));
  if (git_repository_is_bare(repo->get()) == 1) return false;
  return head_is_branch(repo->get(), branch_name);
}

GitResult<bool> linked_worktree_has_branch(git_repository* repo, const char* name, std::string_view branch_name) {
  RUVO_ASSIGN_OR_RETURN(worktree, acquire(git_worktree_lookup, repo, name));
  if (int rc = git_worktree_validate(worktree->get()); rc < 0) {
    const GitError error = GitError::from_libgit2(rc);
    return std::unexpected(GitError::plain(fmt::format(
        "Cannot verify whether branch '{}' is checked out in worktree '{}': {}. Repair or prune the worktree "
        "registration, then retry.",
        branch_name, name, error.message)));
  }
  return opened_head_is_branch(git_worktree_path(worktree->get()), branch_name);
}

}  // namespace

GitResult<bool> ensure_branch_not_checked_out_elsewhere(git_repository* repo, std::string_view branch_name) {
  StrArray names;
  RUVO_RETURN_IF_ERROR(check_registered_worktrees(git_repository_commondir(repo)));
  if (int rc = git_worktree_list(&names, repo); rc < 0) return failure(rc);
  for (size_t i = 0; i < names.size(); ++i) {
    if (!text::is_valid_utf8(names[i])) continue;
    auto found = linked_worktree_has_branch(repo, names[i], branch_name);
    if (!found || *found) return found;
  }
  // Seen from a linked work tree, the main work tree is another one too: its branch must be protected as well, or a
  // deletion from here would pull the branch out from under it.
  if (git_repository_is_worktree(repo) == 1) return opened_head_is_branch(git_repository_commondir(repo), branch_name);
  return false;
}

}  // namespace ruvo::git
