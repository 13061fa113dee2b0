#pragma once
// The file commands' state: the project root they work below and the directory names they refuse.
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace ruvo::files {

class FileService {
 public:
  explicit FileService(std::vector<std::string> refused_names);

  void set_project_root(std::filesystem::path root);
  void clear_project_root();
  std::optional<std::filesystem::path> project_root() const;

  const std::vector<std::string>& refused_names() const { return refused_names_; }
  // True when a normal component of `path` equals a refused name, ignoring ASCII case.
  bool is_refused(const std::filesystem::path& path) const;

 private:
  const std::vector<std::string> refused_names_;
  mutable std::shared_mutex root_mutex_;
  std::optional<std::filesystem::path> root_;
};

// The refused names the application starts with.
std::vector<std::string> default_refused_names();

}  // namespace ruvo::files
