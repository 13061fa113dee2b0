#pragma once
// A project folder (a real repository) behind a file service whose root is set, as the project session leaves it.
#include <filesystem>
#include <string>

#include "files/file_service.hpp"
#include "support/test_env.hpp"

namespace ruvo::testing {

struct FilesProject {
  TestRepo repo;
  files::FileService service{files::default_refused_names()};

  FilesProject() { service.set_project_root(std::filesystem::canonical(repo.path())); }
  std::filesystem::path root() const { return *service.project_root(); }
  void write(const std::string& rel, const std::string& content) const { write_file(root() / rel, content); }
};

// `count` lines "line 1\n" ... of which the last has a line feed too.
inline std::string numbered_lines(int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

}  // namespace ruvo::testing
