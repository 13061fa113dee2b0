#include "git/staging.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include <fmt/core.h>

#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/io_error.hpp"
#include "git/locked_index.hpp"
#include "git/repo_objects.hpp"
#include "git/repo_paths.hpp"

namespace ruvo::git {
namespace {

// Stages every change below a directory. git_index_add_all glob-matches its pathspec even when told not to (a
// folder named "[id]" would stage a root file "d"), so the changes come from a literal index-to-workdir diff and each
// one is added or removed by its own path. Ignored files that are not tracked yet stay out, as with `git add dir/`.
GitResult<void> stage_directory(git_repository* repo, git_index* index, const std::string& workdir,
                                const std::string& git_path) {
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.flags = GIT_DIFF_DISABLE_PATHSPEC_MATCH | GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS |
                  GIT_DIFF_INCLUDE_TYPECHANGE;
  char* pathspec = const_cast<char*>(git_path.c_str());
  options.pathspec = {&pathspec, 1};
  auto diff = acquire(git_diff_index_to_workdir, repo, index, &options);
  if (!diff) return std::unexpected(std::move(diff.error()));

  const size_t count = git_diff_num_deltas(diff->get());
  for (size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff->get(), i);
    // Copy the path: the delta's strings belong to the diff, and index changes must not depend on them.
    std::string path = delta->old_file.path != nullptr ? delta->old_file.path : delta->new_file.path;
    // A nested repository is listed as an untracked folder "name/"; the index takes it by its plain name, as a link
    // to that repository's commit.
    while (!path.empty() && path.back() == '/') path.pop_back();
    bool remove = delta->status == GIT_DELTA_DELETED;
    if (delta->status == GIT_DELTA_CONFLICTED) {
      // A conflict is resolved with whatever the work tree holds now, which may be nothing.
      struct stat st {};
      const std::string full = workdir + path;
      if (::lstat(full.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::unexpected(io_error_to_git_error(errno));
        remove = true;
      }
    }
    const int rc = remove ? git_index_remove_bypath(index, path.c_str()) : git_index_add_bypath(index, path.c_str());
    if (rc < 0) return failure(rc);
  }
  return {};
}

GitResult<void> stage_one(git_repository* repo, git_index* index, const std::string& workdir, std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto validated = validate_repo_relative_path(path);
  if (!validated) return std::unexpected(validated.error());
  const std::string git_path = to_git_path(*validated);
  if (auto safe = ensure_no_symlink_traversal(workdir, *validated); !safe) return std::unexpected(safe.error());

  struct stat st {};
  const std::string full = workdir + *validated;
  if (::lstat(full.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(io_error_to_git_error(errno));
    // Gone from disk: stage the deletion (nothing happens when the path was never tracked).
    return check(git_index_remove_bypath(index, git_path.c_str()));
  }
  if (S_ISDIR(st.st_mode)) return stage_directory(repo, index, workdir, git_path);
  // A regular file or a symbolic link (the link itself, never its target).
  return check(git_index_add_bypath(index, git_path.c_str()));
}

GitResult<void> unstage_one(git_index* index, git_tree* tree, const std::string& path) {
  auto validated = validate_repo_relative_path(path);
  if (!validated) return std::unexpected(validated.error());
  const std::string git_path = to_git_path(*validated);

  if (has_conflict_entry(index, git_path)) {
    return std::unexpected(
        GitError::plain(fmt::format("Cannot unstage conflicted path '{}'; resolve the conflict explicitly", path)));
  }
  if (tree == nullptr) {
    // Nothing committed yet: unstaging means leaving the index.
    git_index_remove_bypath(index, git_path.c_str());
    git_error_clear();
    return {};
  }

  auto found = acquire_unless(GIT_ENOTFOUND, git_tree_entry_bypath, tree, git_path.c_str());
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return check(git_index_remove_bypath(index, git_path.c_str()));  // not in HEAD: leaves the index
  const TreeEntryPtr entry = std::move(*found);
  if (git_tree_entry_type(entry.get()) == GIT_OBJECT_TREE) {
    return std::unexpected(
        GitError::plain(fmt::format("Cannot unstage directory '{}'; select its files individually", path)));
  }

  // HEAD's mode and object with empty stat data, so the next status compares the file's content afresh.
  git_index_entry restored{};
  restored.path = git_path.c_str();
  restored.mode = static_cast<uint32_t>(git_tree_entry_filemode(entry.get()));
  git_oid_cpy(&restored.id, git_tree_entry_id(entry.get()));
  return check(git_index_add(index, &restored));
}

}  // namespace

GitResult<void> stage_files(const std::string& repo_path, const std::vector<std::string>& paths) {
  auto repo = open_repo(repo_path);
  if (!repo) return std::unexpected(repo.error());
  const char* raw_workdir = git_repository_workdir(repo->get());
  if (raw_workdir == nullptr) return std::unexpected(GitError::plain("Cannot stage in a bare repository"));
  const std::string workdir = raw_workdir;
  return update_index(repo->get(), [&](git_index* index) -> GitResult<void> {
    for (const auto& path : paths) {
      if (auto staged = stage_one(repo->get(), index, workdir, path); !staged) return staged;
    }
    return {};
  });
}

GitResult<void> unstage_files(const std::string& repo_path, const std::vector<std::string>& paths) {
  auto repo = open_repo(repo_path);
  if (!repo) return std::unexpected(repo.error());
  auto tree = head_tree(repo->get());
  if (!tree) return std::unexpected(tree.error());
  return update_index(repo->get(), [&](git_index* index) -> GitResult<void> {
    for (const auto& path : paths) {
      if (auto unstaged = unstage_one(index, tree->get(), path); !unstaged) return unstaged;
    }
    return {};
  });
}

}  // namespace ruvo::git
