/*
 * Turns HEAD into a short label: the branch name, or the commit when HEAD is detached. A
 * repository whose branch has no commit yet makes the normal lookup fail, so the name is then read
 * from HEAD's symbolic target. Other libgit2 failures are returned as errors.
 */
#include "git/branch_label.hpp"

#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "text.hpp"

namespace ruvo::git {
namespace {

GitResult<std::string> detached_label(git_repository* repo, git_reference* head) {
  git_object* peeled = nullptr;
  if (int rc = git_reference_peel(&peeled, head, GIT_OBJECT_COMMIT); rc < 0) {
    return std::unexpected(GitError::from_libgit2(rc));
  }
  ObjectPtr commit(peeled);
  (void)repo;
  char hex[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(hex, sizeof hex, git_object_id(commit.get()));
  // Seven digits are taken without checking that they are unique: an id starting `1a2b3c4d` gives
  // `detached @ 1a2b3c4`.
  return "detached @ " + std::string(hex, 7);
}

}  // namespace

GitResult<std::string> current_branch_label(const std::string& worktree_path) {
  auto repo = open_repo(worktree_path);
  if (!repo) return std::unexpected(repo.error());
  git_reference* raw_head = nullptr;
  const int rc = git_repository_head(&raw_head, repo->get());
  if (rc == 0) {
    ReferencePtr head(raw_head);
    if (git_repository_head_detached(repo->get()) == 1) return detached_label(repo->get(), head.get());
    const std::string shorthand = git_reference_shorthand(head.get());
    // A shorthand of plain `HEAD` names no branch, so it gets the commit label too.
    if (shorthand == "HEAD") return detached_label(repo->get(), head.get());
    if (!text::is_valid_utf8(shorthand)) return std::unexpected(GitError::plain("Invalid branch name"));
    return shorthand;
  }
  if (rc != GIT_EUNBORNBRANCH) return std::unexpected(GitError::from_libgit2(rc));
  // An unborn branch is an expected state here, so the error libgit2 recorded for it is dropped.
  git_error_clear();

  git_reference* raw = nullptr;
  // The lookup does not follow the reference, so it succeeds though the target branch does not
  // exist.
  if (int lookup = git_reference_lookup(&raw, repo->get(), "HEAD"); lookup < 0) {
    return std::unexpected(GitError::from_libgit2(lookup));
  }
  ReferencePtr symbolic(raw);
  const char* target = git_reference_type(symbolic.get()) == GIT_REFERENCE_SYMBOLIC
                           ? git_reference_symbolic_target(symbolic.get())
                           : nullptr;
  if (target == nullptr || !text::is_valid_utf8(target)) {
    return std::unexpected(GitError::plain("Unborn HEAD is not symbolic"));
  }
  const std::string_view name(target);
  constexpr std::string_view prefix = "refs/heads/";
  if (name.size() >= prefix.size() && name.substr(0, prefix.size()) == prefix) {
    // `refs/heads/feature/x` gives `feature/x`. The copy is needed because `name` points into
    // memory that `symbolic` frees on return.
    return std::string(name.substr(prefix.size()));
  }
  return std::unexpected(GitError::plain("Unborn HEAD does not target a local branch"));
}

}  // namespace ruvo::git
