#pragma once
// A summary of the open project: files, folders and lines of text, languages, entry points and configuration files,
// and the longest text files. The walk never follows links, skips refused folders and binary files, and stops at
// fixed limits, saying so in `truncated`.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "files/file_service.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace ruvo::files {

struct ProjectAnalysis {
  std::uint64_t total_files = 0;
  std::uint64_t total_directories = 0;
  std::uint64_t total_lines = 0;
  std::vector<std::pair<std::string, std::uint64_t>> languages;  // in the order first met
  std::vector<std::string> entry_points;
  std::vector<std::string> config_files;
  std::vector<std::pair<std::string, std::uint64_t>> largest_files;  // longest first
  bool truncated = false;
};
Json to_json(const ProjectAnalysis& analysis);

inline constexpr std::size_t kLargestFilesKept = 10;

// The whole command body: the root, then the walk.
ruvo::Result<ProjectAnalysis, std::string> analyze_project(const FileService& service);

// The walk alone. Fails with "Analysis error: {}" when a folder of the tree cannot be read.
ruvo::Result<ProjectAnalysis, std::string> analyze_tree(const std::filesystem::path& root,
                                                         const std::vector<std::string>& names);

}  // namespace ruvo::files
