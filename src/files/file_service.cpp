#include "files/file_service.hpp"

#include <mutex>

#include "base/text.hpp"

namespace ruvo::files {

FileService::FileService(std::vector<std::string> forbidden_names) : forbidden_names_(std::move(forbidden_names)) {}

void FileService::set_project_root(std::filesystem::path root) {
  std::unique_lock lock(root_mutex_);
  root_ = std::move(root);
}

void FileService::clear_project_root() {
  std::unique_lock lock(root_mutex_);
  root_.reset();
}

std::optional<std::filesystem::path> FileService::project_root() const {
  std::shared_lock lock(root_mutex_);
  return root_;
}

bool is_forbidden_project_path(const std::vector<std::string>& names, const std::filesystem::path& path,
                               const std::filesystem::path& root) {
  auto it = path.begin();
  for (const auto& component : root) {
    if (component.empty()) continue;  // a trailing "/" of the root
    while (it != path.end() && it->empty()) ++it;
    if (it == path.end() || *it != component) return true;
    ++it;
  }
  for (; it != path.end(); ++it) {
    const std::string& name = it->native();
    if (name.empty() || name == "." || name == ".." || name == "/") continue;
    const std::string readable = text::to_utf8_lossy(name);
    for (const auto& forbidden : names) {
      if (text::iequals_ascii(readable, forbidden)) return true;
    }
  }
  return false;
}

std::vector<std::string> default_refused_names() {
  return {".git", "node_modules", "__pycache__", ".venv", "venv", "target", "dist", "build"};
}

}  // namespace ruvo::files
