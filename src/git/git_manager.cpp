#include "git/git_manager.hpp"

#include <git2.h>

#include "runtime/blocking.hpp"

namespace ruvo::git {

GitResult<std::string> discover_worktree(const std::string& path) {
  ensure_libgit2_initialised();
  if (path.find('\0') != std::string::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  Buf found;
  // Discovery crosses file-system boundaries and has no ceiling.
  if (int rc = git_repository_discover(&found, path.c_str(), 1, nullptr); rc < 0) return failure(rc);
  auto repo = acquire(git_repository_open, std::string(found.view()).c_str());
  if (!repo) return std::unexpected(std::move(repo.error()));
  const char* workdir = git_repository_workdir(repo->get());
  if (workdir == nullptr) return std::unexpected(GitError::plain(kBareRepositorySentence));
  return std::string(workdir);
}

GitResult<RepositoryPtr> open_repo(const std::string& worktree_path) {
  ensure_libgit2_initialised();
  if (worktree_path.find('\0') != std::string::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  return acquire(git_repository_open, worktree_path.c_str());
}

GitResult<void> GitManager::open_repository(const std::string& path) {
  auto found = runtime::run_blocking([&] { return discover_worktree(path); });
  if (!found) return std::unexpected(GitError::plain(runtime::task_join_error(found.error())));
  if (!*found) return std::unexpected(found->error());
  std::unique_lock lock(repo_path_->mutex);
  repo_path_->value = std::move(**found);
  walk_cache_->clear();
  return {};
}

std::optional<std::string> GitManager::current_repo_path() const {
  std::shared_lock lock(repo_path_->mutex);
  return repo_path_->value;
}

void GitManager::close_repository() {
  std::unique_lock lock(repo_path_->mutex);
  repo_path_->value.reset();
  walk_cache_->clear();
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
