#include "git/index/discard.hpp"

#include <git2.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/index/locked_index.hpp"
#include "git/io_error.hpp"
#include "git/repo_objects.hpp"
#include "git/repo_paths.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

GitError directory_refusal(const std::string& path) {
  return GitError::plain(
      fmt::format("Refusing to recursively discard directory '{}'; select its untracked files individually", path));
}

// Restores every tracked path from the index in one checkout. Paths are literal: a file named "[id].tsx" must not
// also restore "i.tsx" and "d.tsx".
GitResult<void> restore_tracked_from_index(git_repository* repo, git_index* index, const std::vector<std::string>& tracked) {
  std::vector<char*> list;
  list.reserve(tracked.size());
  for (const auto& path : tracked) list.push_back(const_cast<char*>(path.c_str()));
  git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
  // The index is only read: writing it back (checkout does, for the stat data) could undo a concurrent `git add`.
  options.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH | GIT_CHECKOUT_DONT_WRITE_INDEX;
  options.paths = {list.data(), list.size()};
  return check(git_checkout_index(repo, index, &options));
}

// Deletes one untracked file or link, checking the path again right before: a parent that became a link, or an entry
// that became a directory since the first pass, is refused rather than followed.
GitResult<void> remove_untracked(const std::string& workdir, const std::string& path) {
  RUVO_ASSIGN_OR_RETURN(validated, validate_repo_relative_path(path));
  RUVO_RETURN_IF_ERROR(ensure_no_symlink_traversal(workdir, *validated));

  const std::string full = workdir + *validated;
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io_error_to_git_error(errno));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(directory_refusal(path));
  if (::unlink(full.c_str()) == 0) return {};
  const int first_error = errno;
  if (S_ISLNK(st.st_mode) && ::rmdir(full.c_str()) == 0) return {};
  return std::unexpected(GitError::plain(
      fmt::format("Failed to discard untracked file '{}': {}", path, text::os_error_text(first_error))));
}

}  // namespace

GitResult<std::vector<std::string>> discard_target_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> targets;
  targets.reserve(paths.size());
  for (const auto& path : paths) {
    RUVO_ASSIGN_OR_RETURN(validated, validate_repo_relative_path(path));
    targets.push_back(to_git_path(*validated));
  }
  return targets;
}

namespace {

// The discard itself, while index.lock is held.
GitResult<void> discard_locked(git_repository* repo, const std::vector<std::string>& target_paths) {
  RUVO_ASSIGN_OR_RETURN(opened_index, current_index(repo));
  const IndexPtr index = std::move(*opened_index);
  const char* raw_workdir = git_repository_workdir(repo);
  if (raw_workdir == nullptr) return std::unexpected(GitError::plain("Cannot discard in a bare repository"));
  const std::string workdir = raw_workdir;

  // First pass: every check, no change.
  std::vector<std::string> tracked;
  std::vector<std::string> untracked;
  std::vector<std::string> unlink_first;
  for (const auto& path : target_paths) {
    RUVO_RETURN_IF_ERROR(ensure_no_symlink_traversal(workdir, path));
    if (has_conflict_entry(index.get(), path)) {
      return std::unexpected(GitError::plain(
          fmt::format("Cannot discard conflicted path '{}'; resolve the conflict explicitly", path)));
    }
    const std::string full = workdir + path;
    struct stat st {};
    const bool present = ::lstat(full.c_str(), &st) == 0;
    const int lstat_error = present ? 0 : errno;
    if (const git_index_entry* entry = git_index_get_bypath(index.get(), path.c_str(), 0); entry != nullptr) {
      // A tracked file replaced by a folder: the forced checkout would delete the folder with everything in it,
      // untracked files included. A submodule's folder is its normal state.
      if (present && S_ISDIR(st.st_mode) && entry->mode != GIT_FILEMODE_COMMIT) {
        return std::unexpected(directory_refusal(path));
      }
      // The checkout would open a FIFO (or device) in the file's place to compare it and wait for ever.
      if (present && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return std::unexpected(GitError::plain(fmt::format("{} is not a regular file", path)));
      }
      // The checkout rewrites an existing file in place: through a link that replaced the file, or into every other
      // name of a hard-linked file, wherever those are. Such an entry is removed first and written afresh.
      const bool foreign_link = S_ISLNK(st.st_mode) && entry->mode != GIT_FILEMODE_LINK;
      const bool shared_file = S_ISREG(st.st_mode) && st.st_nlink > 1;
      if (present && (foreign_link || shared_file)) unlink_first.push_back(path);
      tracked.push_back(path);
      continue;
    }
    if (!present && lstat_error != ENOENT) return std::unexpected(io_error_to_git_error(lstat_error));
    if (present && S_ISDIR(st.st_mode)) return std::unexpected(directory_refusal(path));
    untracked.push_back(path);
  }

  for (const auto& path : unlink_first) {
    if (::unlink((workdir + path).c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(io_error_to_git_error(errno));
    }
  }
  if (!tracked.empty()) {
    RUVO_RETURN_IF_ERROR(restore_tracked_from_index(repo, index.get(), tracked));
  }
  for (const auto& path : untracked) {
    RUVO_RETURN_IF_ERROR(remove_untracked(workdir, path));
  }
  return {};
}

}  // namespace

GitResult<void> discard_changes(const std::string& repo_path, const std::vector<std::string>& target_paths) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  // As git restores tracked files: only while it holds index.lock, refusing when another Git program holds it.
  return while_index_locked(repo->get(), [&] { return discard_locked(repo->get(), target_paths); });
}

}  // namespace ruvo::git
