#include "git/worktree_check.hpp"

#include <fmt/core.h>

#include "git/handles.hpp"
#include "text.hpp"

namespace ruvo::git {
namespace {

struct StrArray {
  git_strarray array{};
  StrArray() = default;
  StrArray(const StrArray&) = delete;
  StrArray& operator=(const StrArray&) = delete;
  ~StrArray() { git_strarray_dispose(&array); }
};

// Whether the repository's HEAD is on the local branch `branch_name`. A branch without commits yet is not checked
// out in the sense that matters here: there is nothing to move or delete.
GitResult<bool> head_is_branch(git_repository* repo, std::string_view branch_name) {
  git_reference* raw = nullptr;
  const int rc = git_repository_head(&raw, repo);
  if (rc == GIT_EUNBORNBRANCH) {
    git_error_clear();
    return false;
  }
  if (rc < 0) return std::unexpected(GitError::from_libgit2(rc));
  ReferencePtr head(raw);
  if (git_reference_is_branch(head.get()) != 1) return false;
  const std::string_view shorthand = git_reference_shorthand(head.get());
  return text::is_valid_utf8(shorthand) && shorthand == branch_name;
}

GitResult<bool> opened_head_is_branch(const char* path, std::string_view branch_name) {
  git_repository* raw = nullptr;
  if (int rc = git_repository_open(&raw, path); rc < 0) return std::unexpected(GitError::from_libgit2(rc));
  RepositoryPtr repo(raw);
  if (git_repository_is_bare(repo.get()) == 1) return false;
  return head_is_branch(repo.get(), branch_name);
}

GitResult<bool> linked_worktree_has_branch(git_repository* repo, const char* name, std::string_view branch_name) {
  git_worktree* raw = nullptr;
  if (int rc = git_worktree_lookup(&raw, repo, name); rc < 0) return std::unexpected(GitError::from_libgit2(rc));
  WorktreePtr worktree(raw);
  if (int rc = git_worktree_validate(worktree.get()); rc < 0) {
    const GitError error = GitError::from_libgit2(rc);
    return std::unexpected(GitError::plain(fmt::format(
        "Cannot verify whether branch '{}' is checked out in worktree '{}': {}. Repair or prune the worktree "
        "registration, then retry.",
        branch_name, name, error.message)));
  }
  return opened_head_is_branch(git_worktree_path(worktree.get()), branch_name);
}

}  // namespace

GitResult<bool> ensure_branch_not_checked_out_elsewhere(git_repository* repo, std::string_view branch_name) {
  StrArray names;
  if (int rc = git_worktree_list(&names.array, repo); rc < 0) return std::unexpected(GitError::from_libgit2(rc));
  for (size_t i = 0; i < names.array.count; ++i) {
    const char* name = names.array.strings[i];
    if (!text::is_valid_utf8(name)) continue;
    auto found = linked_worktree_has_branch(repo, name, branch_name);
    if (!found || *found) return found;
  }
  // Seen from a linked work tree, the main work tree is another one too: its branch must be protected as well, or a
  // deletion from here would pull the branch out from under it.
  if (git_repository_is_worktree(repo) == 1) return opened_head_is_branch(git_repository_commondir(repo), branch_name);
  return false;
}

}  // namespace ruvo::git
