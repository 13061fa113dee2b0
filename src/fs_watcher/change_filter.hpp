#pragma once
// Which changes under a watched root reach the page, and which folders are worth a watch at all. Both work on the path
// relative to the root, so a root that itself lies inside an ignored folder still sees its own files.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo::fs_watcher {

// `relative` is "/"-separated text. Git's own files are dropped except the few that tell about commits, checkouts,
// staging and merges (HEAD, index, refs, ...), also in a nested repository's ".git"; anything below a folder named in
// `ignored_names` (ASCII case-insensitive, at any depth) is dropped.
bool is_kept_change(std::string_view relative, const std::vector<std::string>& ignored_names);

// True when a change inside the folder could be kept: no ignored component, or a ".git" folder itself or anything
// below its "refs". Folders for which this is false are not watched (their changes would be dropped anyway).
bool is_folder_worth_watching(const std::filesystem::path& relative_folder, const std::vector<std::string>& ignored_names);

// `path` with the components of `root` removed from its front; none when `root` is not a component-wise prefix.
// Redundant and trailing separators do not count.
std::optional<std::filesystem::path> strip_root(const std::filesystem::path& path, const std::filesystem::path& root);

// The number of non-empty components ("/a/b" has three: "/", "a", "b").
std::size_t component_count(const std::filesystem::path& path);

// The same path without trailing separators (the root "/" stays).
std::filesystem::path without_trailing_separator(const std::filesystem::path& path);

}  // namespace ruvo::fs_watcher
