#include "git/linked/worktrees.hpp"

#include <git2.h>

#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "git/buffers.hpp"
#include "git/git_manager.hpp"
#include "git/git_link.hpp"
#include "git/handles.hpp"
#include "git/repo_objects.hpp"
#include "git/refs/worktree_check.hpp"
#include "platform/canonical_path.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

constexpr const char* kRemovalPathNotAbsolute = "Worktree path must be absolute before removal";
constexpr const char* kRemovalPathTraversal = "Worktree path must not contain parent traversal";
constexpr const char* kRemovalPathIncomplete = "Worktree path is incomplete or no longer exists";
constexpr const char* kRemovalPathSymlink = "Refusing to remove a worktree through a symlinked path";
constexpr const char* kLockReasonSentence =
    "Worktree lock reason must be at most 512 bytes and contain no line breaks";

std::unexpected<GitError> os_failure(int error_number) { return refuse(text::os_error_text(error_number)); }

// A registration name as libgit2 joins it below .git/worktrees: one plain component, or the lookup (and a later
// prune, which deletes that folder) would reach outside the repository's administrative area.
bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool is_valid_branch_reference(std::string_view short_name) {
  if (short_name.find('\0') != std::string_view::npos) return false;
  const std::string reference = "refs/heads/" + std::string(short_name);
  int valid = 0;
  if (git_reference_name_is_valid(&valid, reference.c_str()) < 0) {
    git_error_clear();
    return false;
  }
  return valid == 1;
}

bool is_valid_worktree_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || text::iequals_ascii(name, ".git")) return false;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  return is_valid_branch_reference(name);
}

// The canonical path, or none when it cannot be resolved.
std::optional<std::string> canonical_or_none(const std::string& path) {
  auto resolved = platform::canonical_path(path);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

struct LockState {
  bool locked = false;
  std::optional<std::string> reason;  // non-empty UTF-8 reasons only
};

GitResult<LockState> read_lock_state(git_worktree* worktree) {
  Buf reason;
  const int rc = git_worktree_is_locked(&reason, worktree);
  if (rc < 0) return failure(rc);
  LockState state;
  state.locked = rc > 0;
  const std::string_view text = reason.view();
  if (state.locked && !text.empty() && text::is_valid_utf8(text)) state.reason = std::string(text);
  return state;
}

// libgit2 answers 0 with an error message left set when a registration is not prunable; only a negative answer is
// a failure, and the message of a plain "no" must not leak into a later error.
GitResult<bool> is_prunable(git_worktree* worktree) {
  const int rc = git_worktree_is_prunable(worktree, nullptr);
  if (rc < 0) return failure(rc);
  if (rc == 0) git_error_clear();
  return rc > 0;
}

bool validates(git_worktree* worktree) {
  if (git_worktree_validate(worktree) == 0) return true;
  git_error_clear();
  return false;
}

GitResult<WorktreeInfo> describe_worktree(git_repository* repo, const char* name, const std::optional<std::string>& current) {
  RUVO_ASSIGN_OR_RETURN(worktree, acquire(git_worktree_lookup, repo, name));
  RUVO_ASSIGN_OR_RETURN(lock, read_lock_state(worktree->get()));
  WorktreeInfo info;
  info.name = name;
  const std::string path = git_worktree_path(worktree->get());
  info.path = text::to_utf8_lossy(path);
  if (current) {
    const auto canonical = canonical_or_none(path);
    info.is_current = canonical && *canonical == *current;
  }
  info.is_valid = validates(worktree->get());
  info.is_locked = lock->locked;
  info.lock_reason = std::move(lock->reason);
  RUVO_ASSIGN_OR_RETURN(prunable, is_prunable(worktree->get()));
  info.is_prunable = *prunable;
  return info;
}

// The parts of a destination that creation needs, read the way a path library reads components: repeated "/" and
// "." components are ignored, the parent is everything before the last component, and a last component ".." names
// no directory.
struct DestinationParts {
  std::optional<std::string> parent;      // none for "/" alone
  std::optional<std::string> final_name;  // none when the last component is ".."
};

DestinationParts split_destination(std::string_view path) {
  std::vector<std::string_view> components;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") components.push_back(component);
    start = end + 1;
  }
  DestinationParts parts;
  if (components.empty()) return parts;
  std::string parent;
  for (size_t i = 0; i + 1 < components.size(); ++i) parent += "/" + std::string(components[i]);
  parts.parent = parent.empty() ? "/" : parent;
  if (components.back() != "..") parts.final_name = std::string(components.back());
  return parts;
}

// Steps 4 to 9 of creation: the destination's own checks. Answers the effective destination (the canonical parent
// joined with the final name), which does not exist yet.
GitResult<std::string> effective_destination(const std::string& path) {
  if (path.find('\0') != std::string::npos) return refuse(kNulByteSentence);
  if (path.empty() || path.front() != '/') return refuse("Worktree destination must be an absolute path");
  const DestinationParts parts = split_destination(path);
  if (!parts.parent) return refuse("Worktree destination must have a parent directory");
  auto parent = platform::canonical_path(*parts.parent);
  if (!parent) return refuse(fmt::format("Invalid worktree parent: {}", text::os_error_text(parent.error().value())));
  struct stat parent_info {};
  if (::stat(parent->c_str(), &parent_info) != 0 || !S_ISDIR(parent_info.st_mode)) {
    return refuse("Worktree parent must be an existing directory");
  }
  if (!parts.final_name) return refuse("Worktree destination must name a directory");
  std::string destination = *parent == "/" ? "/" + *parts.final_name : *parent + "/" + *parts.final_name;
  struct stat existing {};
  if (::lstat(destination.c_str(), &existing) == 0) {
    return refuse("Worktree destination already exists; choose a new directory");
  }
  if (errno != ENOENT) return os_failure(errno);
  return destination;
}

GitResult<bool> worktree_name_taken(git_repository* repo, std::string_view name) {
  StrArray names;
  RUVO_RETURN_IF_ERROR(check_registered_worktrees(git_repository_commondir(repo)));
  if (int rc = git_worktree_list(&names, repo); rc < 0) return failure(rc);
  for (size_t i = 0; i < names.size(); ++i) {
    if (text::is_valid_utf8(names[i]) && name == names[i]) return true;
  }
  return false;
}

bool head_is_on_branch(git_repository* repo, std::string_view branch_name) {
  auto head = head_reference(repo);
  if (!head || !*head || git_reference_is_branch(head->get()) != 1) {
    git_error_clear();
    return false;
  }
  return std::string_view(git_reference_shorthand(head->get())) == branch_name;
}

// The branch the new worktree checks out, and whether this call made it.
struct WorktreeBranch {
  ReferencePtr reference;
  bool created = false;
};

GitResult<WorktreeBranch> branch_for_worktree(git_repository* repo, const std::string& branch_name) {
  RUVO_ASSIGN_OR_RETURN(existing,
                        acquire_unless(GIT_ENOTFOUND, git_branch_lookup, repo, branch_name.c_str(), GIT_BRANCH_LOCAL));
  if (*existing) {
    bool checked_out = head_is_on_branch(repo, branch_name);
    if (!checked_out) {
      RUVO_ASSIGN_OR_RETURN(elsewhere, ensure_branch_not_checked_out_elsewhere(repo, branch_name));
      checked_out = *elsewhere;
    }
    if (checked_out) {
      return refuse(fmt::format("Cannot add worktree for branch '{}': it is already checked out in a worktree",
                                branch_name));
    }
    return WorktreeBranch{std::move(*existing), false};
  }
  RUVO_ASSIGN_OR_RETURN(head, acquire(git_repository_head, repo));
  RUVO_ASSIGN_OR_RETURN(commit, peel_to_commit(head->get()));
  RUVO_ASSIGN_OR_RETURN(created, acquire(git_branch_create, repo, branch_name.c_str(), commit->get(), 0));
  return WorktreeBranch{std::move(*created), true};
}

// Deletes the branch made for a failed addition; answers the texts of what could not be undone.
std::vector<std::string> roll_back_branch(git_repository* repo, const std::string& branch_name,
                                          BranchDeleter delete_branch) {
  std::vector<std::string> problems;
  auto branch = acquire(git_branch_lookup, repo, branch_name.c_str(), GIT_BRANCH_LOCAL);
  if (!branch) {
    problems.push_back(fmt::format("finding temporary branch '{}': {}", branch_name, branch.error().display()));
    return problems;
  }
  if (int rc = delete_branch(branch->get()); rc < 0) {
    problems.push_back(
        fmt::format("removing temporary branch '{}': {}", branch_name, GitError::from_libgit2(rc).display()));
  }
  return problems;
}

GitResult<WorktreePtr> lookup_registration(git_repository* repo, const std::string& name) {
  if (!is_single_component(name)) return refuse(kInvalidWorktreeNameSentence);
  RUVO_RETURN_IF_ERROR(check_registered_worktrees(git_repository_commondir(repo)));
  // libgit2 fails a name without a registration without a message of its own; a message left over from opening the
  // repository must not stand in for it.
  git_error_clear();
  git_worktree* raw = nullptr;
  const int rc = git_worktree_lookup(&raw, repo, name.c_str());
  WorktreePtr worktree(raw);
  if (rc < 0) {
    if (git_error_last() == nullptr) {
      return refuse(fmt::format("No worktree named '{}' is registered; refresh the list", name));
    }
    return failure(rc);
  }
  return worktree;
}

// Prunes a registration whose folder is gone, when libgit2 agrees that is safe; only the registration goes.
GitResult<void> prune_stale(git_worktree* worktree, const char* refusal) {
  RUVO_ASSIGN_OR_RETURN(prunable, is_prunable(worktree));
  if (!*prunable) return refuse(refusal);
  return check(git_worktree_prune(worktree, nullptr));
}

// The folder about to be deleted must be a linked worktree of this very repository: the registration's gitdir file
// can name any folder, and a clean unrelated repository there would otherwise be deleted, .git included.
GitResult<void> ensure_linked_worktree_of(git_repository* repo, git_repository* candidate) {
  if (git_repository_is_worktree(candidate) != 1) return refuse(kNotLinkedWorktreeSentence);
  const auto ours = canonical_or_none(git_repository_commondir(repo));
  const auto theirs = canonical_or_none(git_repository_commondir(candidate));
  if (!ours || !theirs || *ours != *theirs) return refuse(kNotLinkedWorktreeSentence);
  return {};
}

// The folder's own .git file must lead back to the registration being removed. A registration's gitdir file can be
// edited to name a sibling worktree, which may be locked or hold other work: that folder is never this removal's.
GitResult<void> ensure_registration_owns(git_repository* repo, const std::string& name, git_repository* candidate) {
  const std::string record = fmt::format("{}worktrees/{}", git_repository_commondir(repo), name);
  const auto ours = canonical_or_none(record);
  const auto theirs = canonical_or_none(git_repository_path(candidate));
  if (!ours || !theirs || *ours != *theirs) return refuse(kOtherRegistrationSentence);
  return {};
}

// Another registration may name the folder this removal deletes (or one inside it), and that one may be locked: a
// registration's gitdir file can be edited to point anywhere, so the lock that counts is the one on the folder.
GitResult<void> ensure_no_locked_worktree_within(git_repository* repo, const std::string& doomed) {
  StrArray names;
  RUVO_RETURN_IF_ERROR(check_registered_worktrees(git_repository_commondir(repo)));
  if (int rc = git_worktree_list(&names, repo); rc < 0) return failure(rc);
  for (size_t i = 0; i < names.size(); ++i) {
    auto other = acquire(git_worktree_lookup, repo, names[i]);
    if (!other) {
      git_error_clear();  // a registration that cannot be read names no folder
      continue;
    }
    const auto path = canonical_or_none(git_worktree_path(other->get()));
    if (!path || !platform::path_within(*path, doomed)) continue;
    RUVO_ASSIGN_OR_RETURN(lock, read_lock_state(other->get()));
    if (lock->locked) return refuse("Unlock the worktree before removing it");
  }
  return {};
}

// As git does: a submodule's repository and its unpushed work may live inside the worktree (or below its record),
// and no status check sees all of it, whatever its ignore setting.
GitResult<void> ensure_no_submodules(git_repository* candidate) {
  struct stat info {};
  const std::string modules = fmt::format("{}modules", git_repository_path(candidate));
  if (::lstat(modules.c_str(), &info) == 0) return refuse(kWorktreeHasSubmodulesSentence);
  RUVO_ASSIGN_OR_RETURN(index, open_index(candidate));
  const std::size_t count = git_index_entrycount(index->get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index->get(), i);
    if (entry != nullptr && entry->mode == GIT_FILEMODE_COMMIT) return refuse(kWorktreeHasSubmodulesSentence);
  }
  return {};
}

GitResult<void> ensure_clean(git_repository* repo) {
  git_status_options options;
  if (int rc = git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION); rc < 0) return failure(rc);
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_INCLUDE_IGNORED |
                  GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS | GIT_STATUS_OPT_RECURSE_IGNORED_DIRS;
  RUVO_ASSIGN_OR_RETURN(status, status_list_of_current_index(repo, options));
  if (git_status_list_entrycount(status->get()) > 0) {
    return refuse("Worktree has tracked, untracked, or ignored changes; clean it before removal");
  }
  return {};
}

// The main work tree seen from one of its linked worktrees; none from the main one itself, for a bare main
// repository, or when the common folder cannot be opened (the registrations are listed all the same).
std::optional<WorktreeInfo> main_worktree_of_linked(git_repository* repo) {
  if (git_repository_is_worktree(repo) != 1) return std::nullopt;
  auto main = open_repo(git_repository_commondir(repo));
  if (!main) return std::nullopt;
  const char* workdir = git_repository_workdir(main->get());
  if (workdir == nullptr) return std::nullopt;
  std::string path = workdir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  WorktreeInfo info;
  info.path = text::to_utf8_lossy(path);
  info.name = info.path.substr(info.path.rfind('/') + 1);
  info.is_valid = true;
  info.is_main = true;
  return info;
}

}  // namespace

RUVO_JSON_RECORD(WorktreeInfo, name, path, is_current, is_valid, is_locked, lock_reason, is_prunable, is_main)

GitResult<std::vector<WorktreeInfo>> list_worktrees(const std::string& repo_path) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  std::optional<std::string> current;
  if (const char* workdir = git_repository_workdir(repo->get())) current = canonical_or_none(workdir);

  StrArray names;
  RUVO_RETURN_IF_ERROR(check_registered_worktrees(git_repository_commondir(repo->get())));
  if (int rc = git_worktree_list(&names, repo->get()); rc < 0) return failure(rc);
  std::vector<std::pair<std::string, WorktreeInfo>> keyed;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!text::is_valid_utf8(names[i])) continue;
    RUVO_ASSIGN_OR_RETURN(info, describe_worktree(repo->get(), names[i], current));
    keyed.emplace_back(text::to_lower(info->name), std::move(*info));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<WorktreeInfo> listed;
  listed.reserve(keyed.size() + 1);
  if (auto main = main_worktree_of_linked(repo->get())) listed.push_back(std::move(*main));
  for (auto& entry : keyed) listed.push_back(std::move(entry.second));
  return listed;
}

GitResult<WorktreeInfo> create_worktree(const std::string& repo_path, const CreateWorktreeRequest& request,
                                        BranchDeleter delete_branch) {
  if (!is_valid_worktree_name(request.name)) return refuse(kInvalidWorktreeNameSentence);
  if (!is_valid_branch_reference(request.branch_name)) return refuse("Invalid branch name");
  RUVO_ASSIGN_OR_RETURN(destination, effective_destination(request.path));

  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  const char* workdir = git_repository_workdir(repo->get());
  if (workdir == nullptr) return refuse("Cannot add a worktree from a bare repository");
  auto current = platform::canonical_path(workdir);
  if (!current) return refuse(fmt::format("Invalid current worktree: {}", text::os_error_text(current.error().value())));
  if (platform::path_within(*destination, *current) || platform::path_within(*current, *destination)) {
    return refuse("Choose a worktree destination outside the current repository directory");
  }
  RUVO_ASSIGN_OR_RETURN(taken, worktree_name_taken(repo->get(), request.name));
  if (*taken) return refuse("A worktree with that name already exists");

  RUVO_ASSIGN_OR_RETURN(branch, branch_for_worktree(repo->get(), request.branch_name));

  git_worktree_add_options options;
  if (int rc = git_worktree_add_options_init(&options, GIT_WORKTREE_ADD_OPTIONS_VERSION); rc < 0) return failure(rc);
  options.ref = branch->reference.get();
  auto added = acquire(git_worktree_add, repo->get(), request.name.c_str(), destination->c_str(), &options);
  if (!added) {
    const std::string cause = added.error().display();
    std::vector<std::string> problems;
    if (branch->created) {
      branch->reference.reset();
      problems = roll_back_branch(repo->get(), request.branch_name, delete_branch);
    }
    if (problems.empty()) {
      return refuse(fmt::format(
          "Could not create worktree: {}. Inspect any partial worktree registration or destination before retrying.",
          cause));
    }
    std::string joined = problems.front();
    for (size_t i = 1; i < problems.size(); ++i) joined += "; " + problems[i];
    return refuse(fmt::format(
        "Could not create worktree: {}. Branch rollback was incomplete: {}. Inspect any partial worktree registration "
        "or destination before retrying.",
        cause, joined));
  }

  WorktreeInfo info;
  info.name = request.name;
  info.path = text::to_utf8_lossy(git_worktree_path(added->get()));
  info.is_valid = true;
  return info;
}

GitResult<void> check_worktree_removal_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return refuse(kRemovalPathNotAbsolute);
  if (path.find('\0') != std::string_view::npos) return refuse(kNulByteSentence);
  const auto inspect = [](const std::string& prefix) -> GitResult<void> {
    struct stat info {};
    if (::lstat(prefix.c_str(), &info) != 0) {
      if (errno == ENOENT) return refuse(kRemovalPathIncomplete);
      return os_failure(errno);
    }
    if (S_ISLNK(info.st_mode)) return refuse(kRemovalPathSymlink);
    return {};
  };
  std::string prefix = "/";
  RUVO_RETURN_IF_ERROR(inspect(prefix));
  size_t start = 1;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") return refuse(kRemovalPathTraversal);
    if (prefix.size() > 1) prefix += '/';
    prefix += component;
    RUVO_RETURN_IF_ERROR(inspect(prefix));
  }
  return {};
}

GitResult<void> remove_worktree(const std::string& repo_path, const std::string& name) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  RUVO_ASSIGN_OR_RETURN(worktree, lookup_registration(repo->get(), name));
  RUVO_ASSIGN_OR_RETURN(lock, read_lock_state(worktree->get()));
  if (lock->locked) return refuse("Unlock the worktree before removing it");

  if (!validates(worktree->get())) {
    return prune_stale(worktree->get(), "Worktree is stale but cannot be pruned safely");
  }

  const std::string recorded = git_worktree_path(worktree->get());
  RUVO_RETURN_IF_ERROR(check_worktree_removal_path(recorded));
  auto canonical = platform::canonical_path(recorded);
  if (!canonical) {
    if (canonical.error().value() == ENOENT) {
      return prune_stale(worktree->get(), "Worktree is missing but cannot be pruned safely");
    }
    return os_failure(canonical.error().value());
  }
  struct stat info {};
  if (::lstat(recorded.c_str(), &info) != 0) return os_failure(errno);
  if (!S_ISDIR(info.st_mode)) return refuse("Refusing to remove a worktree path that is not a real directory");

  const char* workdir = git_repository_workdir(repo->get());
  if (workdir == nullptr) return refuse("Cannot remove from a bare repository");
  auto current = platform::canonical_path(workdir);
  if (!current) return os_failure(current.error().value());
  if (platform::path_within(*current, *canonical)) {
    return refuse("Cannot remove the current worktree or a directory containing it");
  }

  {
    RUVO_ASSIGN_OR_RETURN(opened, open_repo(*canonical));
    RUVO_RETURN_IF_ERROR(ensure_linked_worktree_of(repo->get(), opened->get()));
    RUVO_RETURN_IF_ERROR(ensure_registration_owns(repo->get(), name, opened->get()));
    RUVO_RETURN_IF_ERROR(ensure_no_locked_worktree_within(repo->get(), *canonical));
    RUVO_RETURN_IF_ERROR(ensure_no_submodules(opened->get()));
    RUVO_RETURN_IF_ERROR(ensure_clean(opened->get()));
  }

  git_worktree_prune_options options;
  if (int rc = git_worktree_prune_options_init(&options, GIT_WORKTREE_PRUNE_OPTIONS_VERSION); rc < 0) {
    return failure(rc);
  }
  options.flags = GIT_WORKTREE_PRUNE_VALID | GIT_WORKTREE_PRUNE_WORKING_TREE;
  return check(git_worktree_prune(worktree->get(), &options));
}

GitResult<void> set_worktree_lock(const std::string& repo_path, const std::string& name, bool locked,
                                  const std::optional<std::string>& reason) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  RUVO_ASSIGN_OR_RETURN(worktree, lookup_registration(repo->get(), name));
  RUVO_ASSIGN_OR_RETURN(state, read_lock_state(worktree->get()));
  if (state->locked == locked) return {};
  if (!locked) return check(git_worktree_unlock(worktree->get()));

  if (int rc = git_worktree_validate(worktree->get()); rc < 0) {
    return refuse(fmt::format("Cannot lock an invalid worktree registration: {}", GitError::from_libgit2(rc).message));
  }
  if (!reason) return check(git_worktree_lock(worktree->get(), nullptr));
  if (reason->size() > kMaxLockReasonBytes || reason->find_first_of("\r\n") != std::string::npos) {
    return refuse(kLockReasonSentence);
  }
  if (reason->find('\0') != std::string::npos) return refuse(kNulByteSentence);
  return check(git_worktree_lock(worktree->get(), reason->c_str()));
}

}  // namespace ruvo::git
