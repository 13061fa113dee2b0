#include "git/git_manager.hpp"

#include <git2.h>

#include <fmt/core.h>

#include "git/git_link.hpp"
#include "git/libgit2_setup.hpp"
#include "git/pattern_files.hpp"
#include "git/ref_files.hpp"
#include "base/result.hpp"
#include "runtime/blocking.hpp"

namespace ruvo::git {

namespace {

// libgit2 refuses a repository of another user with the stray error of its safe.directory lookup ("config value
// 'safe.directory' was not found", class Config, code NotFound) instead of GIT_EOWNER; both say the same here.
bool is_owner_refusal(const GitError& error) {
  return error.code == GIT_EOWNER ||
         (error.klass == GIT_ERROR_CONFIG && error.message.find("'safe.directory'") != std::string::npos);
}

// `flags` as git_repository_open_ext's: 0 looks upward from `path`, GIT_REPOSITORY_OPEN_NO_SEARCH takes `path` alone.
// Opened from the work tree, a `.git` file keeps its work tree (opened from the Git directory it names, libgit2
// would take that directory's parent for the work tree).
GitResult<RepositoryPtr> open_checked(const std::string& path, const std::string& shown_path, unsigned flags) {
  auto repo = acquire(git_repository_open_ext, path.c_str(), flags, nullptr);
  if (!repo && is_owner_refusal(repo.error())) {
    return std::unexpected(GitError::plain(
        fmt::format("Repository at {} is owned by another user; add it to safe.directory to open it", shown_path)));
  }
  return repo;
}

}  // namespace

GitResult<std::string> discover_worktree(const std::string& path) {
  ensure_libgit2_initialised();
  if (path.find('\0') != std::string::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  RUVO_RETURN_IF_ERROR(check_git_links_above(path));
  // Discovery crosses file-system boundaries and has no ceiling.
  RUVO_ASSIGN_OR_RETURN(repo, open_checked(path, path, GIT_REPOSITORY_OPEN_CROSS_FS));
  const char* workdir = git_repository_workdir(repo->get());
  if (workdir == nullptr) return std::unexpected(GitError::plain(kBareRepositorySentence));
  return std::string(workdir);
}

GitResult<RepositoryPtr> open_repo(const std::string& worktree_path) {
  ensure_libgit2_initialised();
  if (worktree_path.find('\0') != std::string::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  RUVO_ASSIGN_OR_RETURN(linked, read_git_link(worktree_path));
  if (!*linked) RUVO_RETURN_IF_ERROR(check_git_directory_links(worktree_path + "/.git"));
  RUVO_ASSIGN_OR_RETURN(repo, open_checked(worktree_path, worktree_path, GIT_REPOSITORY_OPEN_NO_SEARCH));
  guard_pattern_files(repo->get());
  RUVO_RETURN_IF_ERROR(guard_ref_files(repo->get()));
  return std::move(*repo);
}

GitResult<GitFolders> git_folders(const std::string& worktree_path) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(worktree_path));
  return GitFolders{git_repository_path(repo->get()), git_repository_commondir(repo->get())};
}

GitResult<void> GitManager::open_repository(const std::string& path) {
  auto found = runtime::run_blocking([&] { return discover_worktree(path); });
  if (!found) return std::unexpected(GitError::plain(runtime::task_join_error(found.error())));
  if (!*found) return std::unexpected(found->error());
  std::unique_lock lock(repo_path_->mutex);
  repo_path_->value = std::move(**found);
  return {};
}

std::optional<std::string> GitManager::current_repo_path() const {
  std::shared_lock lock(repo_path_->mutex);
  return repo_path_->value;
}

void GitManager::close_repository() {
  std::unique_lock lock(repo_path_->mutex);
  repo_path_->value.reset();
}

void GitManager::set_auth_token(ProviderKind provider, std::string access_token) {
  std::unique_lock lock(auth_token_->mutex);
  auth_token_->value = ProviderToken{provider, std::move(access_token)};
}

void GitManager::clear_auth_token() {
  std::unique_lock lock(auth_token_->mutex);
  auth_token_->value.reset();
}

std::optional<ProviderToken> GitManager::auth_token() const {
  std::shared_lock lock(auth_token_->mutex);
  return auth_token_->value;
}

}  // namespace ruvo::git
