/*
 * Resolves path values from configuration to normalized paths, and lists the candidate per-user
 * configuration files. Nothing here touches the disk, so a returned path may not exist.
 */
#include "git/config_path.hpp"

#include <cstdlib>
#include <filesystem>

namespace ruvo::git {
namespace {

// Unset, empty and relative values all count as absent.
std::optional<std::string> absolute_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> config_path(std::string_view value, const std::optional<std::string>& relative_to) {
  namespace fs = std::filesystem;
  if (value.empty()) return std::nullopt;
  if (value.starts_with("~/")) {
    const auto home = absolute_value("HOME");
    if (!home) return std::nullopt;
    // Both characters of "~/" are dropped, since appending a path with a leading slash would
    // replace the home folder.
    return (fs::path(*home) / value.substr(2)).lexically_normal().string();
  }
  if (value[0] == '~') return std::nullopt;
  if (value[0] == '/') return fs::path(value).lexically_normal().string();
  if (!relative_to) return std::nullopt;
  return (fs::path(*relative_to) / value).lexically_normal().string();
}

std::vector<std::string> user_config_files() {
  // This variable replaces the whole list; otherwise the home folder's .gitconfig comes last.
  if (auto global = absolute_value("GIT_CONFIG_GLOBAL")) return {*global};
  std::vector<std::string> files;
  const auto home = absolute_value("HOME");
  if (auto xdg = absolute_value("XDG_CONFIG_HOME")) {
    files.push_back(*xdg + "/git/config");
  } else if (home) {
    files.push_back(*home + "/.config/git/config");
  }
  if (home) files.push_back(*home + "/.gitconfig");
  return files;
}

}  // namespace ruvo::git
