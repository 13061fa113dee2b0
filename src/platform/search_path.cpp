#include "platform/search_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace ruvo::platform {

std::vector<std::string_view> absolute_entries(std::string_view path) {
  std::vector<std::string_view> entries;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string_view entry = path.substr(start, end - start);
    if (!entry.empty() && entry[0] == '/') entries.push_back(entry);
    start = end + 1;
  }
  return entries;
}

std::vector<std::string> absolute_search_path() {
  std::vector<std::string> folders;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return folders;
  for (const std::string_view entry : absolute_entries(path)) {
    std::string folder = std::filesystem::path(entry).lexically_normal().string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    folders.push_back(std::move(folder));
  }
  return folders;
}

std::string absolute_search_path_text(std::string_view path) {
  std::string kept;
  for (const std::string_view entry : absolute_entries(path)) {
    if (!kept.empty()) kept += ':';
    kept += entry;
  }
  return kept.empty() ? std::string("/usr/local/bin:/usr/bin:/bin") : kept;
}

void keep_absolute_search_path() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return;
  const std::string kept = absolute_search_path_text(path);
  if (kept != path) ::setenv("PATH", kept.c_str(), 1);
}

std::optional<std::string> find_on_absolute_search_path(const std::string& name) {
  for (const auto& folder : absolute_search_path()) {
    const std::string candidate = folder == "/" ? "/" + name : folder + "/" + name;
    struct stat info{};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace ruvo::platform
