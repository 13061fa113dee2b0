#pragma once
// The Git engine's lasting state: which work tree is open, the provider token for network operations, and the open
// lock. The engine never takes the open lock itself: the command layer does (repository leases with the repo_write
// policy, and the project switch around open_repository/close_repository). No libgit2 repository stays open between operations: each operation opens
// the repository anew from `repo_path`.
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "git/git_error.hpp"
#include "git/handles.hpp"
#include "git/provider_token.hpp"
#include "runtime/locked.hpp"

namespace ruvo::git {

class GitManager {
 public:
  // Makes the repository that contains `path` the open one. On failure the stored path is unchanged.
  GitResult<void> open_repository(const std::string& path);
  // The open work tree as libgit2 reports it (absolute, ending in "/"), or none.
  std::optional<std::string> current_repo_path() const;
  void close_repository();

  // Commands that change the repository hold this from before they read the open path until their work is done; a
  // project switch holds it (under `git_manager` held exclusively) around open_repository and close_repository.
  std::mutex& open_lock() { return *open_lock_; }

  // Provider token of the signed-in account, used by network operations.
  void set_auth_token(ProviderKind provider, std::string access_token);
  void clear_auth_token();
  std::optional<ProviderToken> auth_token() const;

 private:
  std::shared_ptr<runtime::RwLocked<std::optional<std::string>>> repo_path_ =
      std::make_shared<runtime::RwLocked<std::optional<std::string>>>();
  std::shared_ptr<runtime::RwLocked<std::optional<ProviderToken>>> auth_token_ =
      std::make_shared<runtime::RwLocked<std::optional<ProviderToken>>>();
  std::shared_ptr<std::mutex> open_lock_ = std::make_shared<std::mutex>();
};

// Finds the repository containing `path` and answers its work tree (with a trailing "/"); refuses bare repositories.
GitResult<std::string> discover_worktree(const std::string& path);

// Opens the repository at a work-tree path (as stored by GitManager).
GitResult<RepositoryPtr> open_repo(const std::string& worktree_path);

// The folders git keeps for a work tree: its own git folder and the common one it shares with its linked worktrees
// (the same folder outside a linked worktree). Both absolute, with a trailing "/".
struct GitFolders {
  std::string git_dir;
  std::string common_dir;
};
GitResult<GitFolders> git_folders(const std::string& worktree_path);

// Text sentence for the bare-repository refusal.
inline constexpr const char* kBareRepositorySentence =
    "Bare repositories have no working tree to open in Ruvo Vevudo. Open a checkout or create a linked worktree first.";

}  // namespace ruvo::git
