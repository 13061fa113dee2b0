/*
 * Decides from path text alone, without touching the disk or keeping state, which changes are
 * passed on and which folders get a watch. A change has its root cut off by strip_root before
 * is_kept_change sees the rest, while folders go through is_folder_worth_watching. The two rules
 * must agree, since a folder refused a watch reports nothing that could be kept.
 */
#include "fs_watcher/change_filter.hpp"

#include <array>
#include <ranges>

#include "base/text.hpp"

namespace ruvo::fs_watcher {
namespace {

// Files directly inside a ".git" folder whose changes the page reacts to.
constexpr std::array<std::string_view, 7> kKeptGitFiles = {"HEAD",        "index",       "index.lock",    "ORIG_HEAD",
                                                           "MERGE_HEAD",  "packed-refs", "COMMIT_EDITMSG"};

bool is_ignored_name(std::string_view name, const std::vector<std::string>& ignored_names) {
  for (const auto& ignored : ignored_names) {
    if (text::iequals_ascii(name, ignored)) return true;
  }
  return false;
}

}  // namespace

bool is_kept_change(std::string_view relative, const std::vector<std::string>& ignored_names) {
  std::optional<std::string_view> git_rest;
  if (relative.starts_with(".git/")) {
    git_rest = relative.substr(5);
  } else if (const auto at = relative.find("/.git/"); at != std::string_view::npos) {
    git_rest = relative.substr(at + 6);
  }
  // Runs before the ignore list, which by default names ".git" and would drop these too.
  // "sub/.git/index" leaves "index" and is kept; ".git/config" matches nothing here and falls
  // through to the name test.
  if (git_rest) {
    for (auto kept : kKeptGitFiles) {
      if (*git_rest == kept) return true;
    }
    if (git_rest->starts_with("refs/")) return true;
  }
  // The last component is tested as well, so a plain file called "build" is dropped when "build"
  // is ignored.
  for (const auto part : std::views::split(relative, '/')) {
    if (is_ignored_name(std::string_view(part.begin(), part.end()), ignored_names)) return false;
  }
  return true;
}

bool is_folder_worth_watching(const std::filesystem::path& relative_folder, const std::vector<std::string>& ignored_names) {
  bool below_git = false;  // the previous component was the first ".git"
  for (const auto& component : relative_folder) {
    const std::string& name = component.native();
    if (name.empty() || name == "/" || name == ".") continue;
    if (below_git) return name == "refs";  // .git itself and .git/refs/**, never .git/objects or .git/logs
    // Comes before the ignore test, so an ignored ".git" is still entered and the next component
    // decides.
    if (name == ".git") {
      below_git = true;
      continue;
    }
    if (is_ignored_name(name, ignored_names)) return false;
  }
  return true;
}

std::optional<std::filesystem::path> strip_root(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto it = path.begin();
  for (const auto& component : root) {
    if (component.empty()) continue;
    while (it != path.end() && it->empty()) ++it;
    // Whole components are compared: "/a/bc" is not below "/a/b".
    if (it == path.end() || *it != component) return std::nullopt;
    ++it;
  }
  std::filesystem::path rest;
  for (; it != path.end(); ++it) {
    if (!it->empty()) rest /= *it;
  }
  // Empty, but not none, when `path` is the root itself.
  return rest;
}

std::size_t component_count(const std::filesystem::path& path) {
  std::size_t count = 0;
  for (const auto& component : path) {
    if (!component.empty()) ++count;
  }
  return count;
}

// FileWatcher::unwatch needs this for its set lookup, where "/a/b/" and "/a/b" are different keys.
std::filesystem::path without_trailing_separator(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace ruvo::fs_watcher
