#include "files/file_service.hpp"

#include <mutex>

#include "text.hpp"

namespace ruvo::files {

FileService::FileService(std::vector<std::string> refused_names) : refused_names_(std::move(refused_names)) {}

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

bool FileService::is_refused(const std::filesystem::path& path) const {
  for (const auto& component : path) {
    const std::string name = component.string();
    if (name.empty() || name == "/" || name == "." || name == "..") continue;
    for (const auto& refused : refused_names_) {
      if (text::iequals_ascii(name, refused)) return true;
    }
  }
  return false;
}

std::vector<std::string> default_refused_names() {
  return {".git", "node_modules", "__pycache__", ".venv", "venv", "target", "dist", "build"};
}

}  // namespace ruvo::files
