/*
 * Finds the Git directories a work tree's `.git` file leads to and keeps a registry from each such
 * directory to the work trees that use it. The search reads the disk and holds no state; the
 * registry compares the paths it is given and never touches the disk. Lookups share the mutex,
 * while changes to the map take it alone.
 */
#include "fs_watcher/outside_git_dirs.hpp"

#include <mutex>
#include <string>

#include "fs_watcher/change_filter.hpp"
#include "git/git_link.hpp"
#include "platform/file_io.hpp"

namespace ruvo::fs_watcher {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> canonical_folder(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  // A missing path or a plain file gives none through the error code, not an exception.
  if (error || !fs::is_directory(canonical, error) || error) return std::nullopt;
  return canonical;
}

// A linked worktree's directory names its common directory in "commondir" (relative to itself); the link reader has
// bounded that file already.
std::optional<fs::path> common_directory_of(const fs::path& git_dir) {
  auto content = platform::read_record_file((git_dir / "commondir").native(), git::kGitLinkFileLimit);
  if (!content) return std::nullopt;
  std::string text = std::move(*content);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // A NUL would cut the path short at the system call, so such content is refused.
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  fs::path common(text);
  // With git_dir `/r/.git/worktrees/a` and the text `../..`, the canonical result is `/r/.git`.
  if (common.is_relative()) common = git_dir / common;
  return canonical_folder(common);
}

}  // namespace

std::vector<OutsideGitDir> find_outside_git_dirs(const fs::path& work_tree) {
  auto linked = git::read_git_link(work_tree.native());
  if (!linked || !*linked) return {};
  const auto git_dir = canonical_folder(**linked);
  // A Git directory inside the work tree is walked with it already.
  if (!git_dir || strip_root(*git_dir, work_tree)) return {};
  std::vector<OutsideGitDir> found{{*git_dir, false}};
  if (const auto common = common_directory_of(*git_dir); common && *common != *git_dir && !strip_root(*common, work_tree)) {
    found.push_back({*common, true});
  }
  return found;
}

bool OutsideGitDirs::add(const OutsideGitDir& directory, const fs::path& work_tree) {
  std::unique_lock lock(mutex_);
  auto [entry, inserted] = entries_.try_emplace(directory.directory);
  // The user is appended even to a known directory, which therefore stays registered until its
  // last work tree is removed.
  entry->second.push_back(User{work_tree, directory.common});
  return inserted;
}

std::vector<fs::path> OutsideGitDirs::remove_for(const fs::path& work_tree) {
  std::unique_lock lock(mutex_);
  std::vector<fs::path> released;
  for (auto it = entries_.begin(); it != entries_.end();) {
    std::erase_if(it->second, [&](const User& user) { return user.work_tree == work_tree; });
    if (it->second.empty()) {
      // The key is copied out first, because erasing the entry destroys it.
      released.push_back(it->first);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return released;
}

void OutsideGitDirs::clear() {
  std::unique_lock lock(mutex_);
  entries_.clear();
}

std::optional<fs::path> OutsideGitDirs::as_git_folder(const fs::path& root, const fs::path& relative_folder) const {
  std::shared_lock lock(mutex_);
  if (!entries_.contains(root)) return std::nullopt;
  return fs::path(".git") / relative_folder;
}

std::vector<fs::path> OutsideGitDirs::seen_from_work_trees(const fs::path& path, bool& under) const {
  std::shared_lock lock(mutex_);
  const std::vector<User>* best = nullptr;
  std::optional<fs::path> rest;
  std::size_t best_count = 0;
  for (const auto& [directory, users] : entries_) {
    auto relative = strip_root(path, directory);
    if (!relative) continue;
    const std::size_t count = component_count(directory);
    // Registered directories can nest: `/r/.git/worktrees/a/HEAD` lies under both `/r/.git` and
    // `/r/.git/worktrees/a`. The one with more components wins, so the rest is `HEAD`, not
    // `worktrees/a/HEAD`.
    if (best == nullptr || count > best_count) {
      best = &users;
      best_count = count;
      rest = std::move(relative);
    }
  }
  // Set even when the list comes back empty, so the caller can tell an irrelevant change from a
  // path outside every registered directory.
  under = best != nullptr;
  std::vector<fs::path> seen;
  if (best == nullptr) return seen;
  const auto first = rest->begin();
  // A common directory's own HEAD, index and the like are the main work tree's; its references are everyone's.
  const bool shared = first != rest->end() && (*first == "refs" || *rest == "packed-refs");
  for (const auto& user : *best) {
    if (user.common && !shared) continue;
    fs::path as_git = user.work_tree / ".git";
    // Appending an empty path would leave a trailing slash, `.git/`.
    if (!rest->empty()) as_git /= *rest;
    seen.push_back(std::move(as_git));
  }
  return seen;
}

}  // namespace ruvo::fs_watcher
