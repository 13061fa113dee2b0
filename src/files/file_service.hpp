#pragma once
// The file commands' state: the project root they work below and the folder names they refuse.
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace ruvo::files {

class FileService {
 public:
  explicit FileService(std::vector<std::string> forbidden_names);

  // The project session sets the canonical root when a project opens and clears it as the last step of closing.
  void set_project_root(std::filesystem::path root);
  void clear_project_root();
  // A copy: callers release the lock before any file-system work.
  std::optional<std::filesystem::path> project_root() const;

  const std::vector<std::string>& forbidden_names() const { return forbidden_names_; }

 private:
  const std::vector<std::string> forbidden_names_;
  mutable std::shared_mutex root_mutex_;
  std::optional<std::filesystem::path> root_;
};

// True when `path` does not lie inside `root` (component-wise), or when a normal component below the root equals one
// of `names` without regard to ASCII case. The root itself is not forbidden. No locks, no file-system access.
bool is_forbidden_project_path(const std::vector<std::string>& names, const std::filesystem::path& path,
                               const std::filesystem::path& root);

// The refused names the application starts with.
std::vector<std::string> default_refused_names();

}  // namespace ruvo::files
