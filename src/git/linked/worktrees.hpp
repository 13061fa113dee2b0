#pragma once
// Linked worktrees of the open repository: the list the page shows, adding one (on an existing or a new branch),
// removing one (its folder only when provably clean and not holding the open work tree; a stale registration is only
// pruned), and locking or unlocking a registration. The main work tree is never a registration here; it is only
// listed, from a linked worktree, to be opened.
#include <git2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_error.hpp"
#include "base/json.hpp"

namespace ruvo::git {

struct WorktreeInfo {
  std::string name;
  std::string path;  // as libgit2 records it, not canonicalised; bytes that are not UTF-8 replaced by U+FFFD
  bool is_current = false;
  bool is_valid = false;
  bool is_locked = false;
  std::optional<std::string> lock_reason;  // only a non-empty UTF-8 reason
  bool is_prunable = false;
  bool is_main = false;  // the repository's main work tree, listed only from a linked worktree
};

// {"name", "path", "is_current", "is_valid", "is_locked", "lock_reason", "is_prunable", "is_main"} in this order.
Json to_json(const WorktreeInfo& info);

struct CreateWorktreeRequest {
  std::string name;         // the registration's name (its folder under .git/worktrees)
  std::string path;         // absolute path of the new folder, which must not exist yet
  std::string branch_name;  // local branch to check out there; made at HEAD when it does not exist
};

inline constexpr const char* kInvalidWorktreeNameSentence = "Invalid worktree name";
inline constexpr const char* kNotLinkedWorktreeSentence =
    "Refusing to remove a directory that is not a linked worktree of this repository";
inline constexpr const char* kOtherRegistrationSentence =
    "Refusing to remove a worktree whose folder belongs to another registration";
inline constexpr const char* kWorktreeHasSubmodulesSentence =
    "Worktrees containing submodules cannot be removed; remove the submodules first or delete the worktree with git";
inline constexpr std::size_t kMaxLockReasonBytes = 512;

// Every registration, sorted by the Unicode lower-case form of its name (ties keep libgit2's order). Opened from a
// linked worktree, the main work tree comes first (named by its folder), so every work tree can be reached from
// every tab. Blocking.
GitResult<std::vector<WorktreeInfo>> list_worktrees(const std::string& repo_path);

// Deletes the branch a failed addition had made; a test replaces it to make the rollback fail.
using BranchDeleter = int (*)(git_reference* branch);

// Checks name, branch and destination in a fixed order, then adds the worktree. A branch made for it is deleted
// again when the addition fails. Blocking.
GitResult<WorktreeInfo> create_worktree(const std::string& repo_path, const CreateWorktreeRequest& request,
                                        BranchDeleter delete_branch = git_branch_delete);

// The path-safety check before a worktree folder is deleted: absolute, no "..", every prefix present and none a
// symbolic link.
GitResult<void> check_worktree_removal_path(std::string_view path);

// Removes the registration `name`; see the header comment. The branch it had checked out stays. Blocking.
GitResult<void> remove_worktree(const std::string& repo_path, const std::string& name);

// Locks (with an optional reason) or unlocks the registration `name`; a registration already in that state is left
// as it is, reason included. Blocking.
GitResult<void> set_worktree_lock(const std::string& repo_path, const std::string& name, bool locked,
                                  const std::optional<std::string>& reason);

}  // namespace ruvo::git
