#pragma once
// Searching the text of the open project's files for a query, line by line. The walk honours the repository's
// ignore rules (unless asked not to), never enters refused folders or follows links, skips binary files, and stops
// at fixed limits on results, files, entries and bytes, saying so in `truncated`.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "files/file_service.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace ruvo::files {

struct SearchMatch {
  std::string file_path;  // relative to the root
  std::uint64_t line_number = 0;
  std::string content;  // the line trimmed, at most 500 characters and "…"
};

struct SearchResults {
  std::vector<SearchMatch> results;
  bool truncated = false;
  std::uint64_t files_examined = 0;  // files that passed the name test (not part of the answer)
};
Json to_json(const SearchResults& results);

struct SearchRequest {
  std::string query;
  std::optional<std::string> file_pattern;  // a file-name suffix ("*.rs", ".rs", "rs"); none searches every file
  bool case_sensitive = false;
  bool include_ignored = false;
};

// Limits of one search.
inline constexpr std::size_t kMaxQueryBytes = 4096;
inline constexpr std::size_t kMaxSuffixBytes = 256;
inline constexpr std::size_t kMaxSearchResults = 100;
inline constexpr std::uint64_t kMaxWalkFiles = 10000;
inline constexpr std::uint64_t kMaxWalkEntries = 50000;
inline constexpr std::uint64_t kMaxWalkBytes = 134217728;  // 128 MiB over all files
inline constexpr std::uint64_t kMaxFileBytes = 8388608;    // 8 MiB of one file
inline constexpr std::size_t kMaxMatchCharacters = 500;

// The walk's limits on files and entries. The command always walks with these values; a benchmark lifts them to
// time the same job as a tool that reads a whole tree.
struct SearchLimits {
  std::uint64_t files = kMaxWalkFiles;
  std::uint64_t entries = kMaxWalkEntries;
};

// The whole search: root, checks of the query and the pattern, then the walk.
ruvo::Result<SearchResults, std::string> search_project_files(const FileService& service, const SearchRequest& request);

// The walk alone, on a prepared query (trimmed; lower-cased unless case-sensitive) and pattern (trimmed, "*" for
// none). Fails only when the ignore rules cannot be loaded.
ruvo::Result<SearchResults, std::string> search_tree(const std::filesystem::path& root, const std::string& query,
                                                      const std::string& pattern, bool case_sensitive,
                                                      bool include_ignored, const std::vector<std::string>& names,
                                                      const SearchLimits& limits = {});

}  // namespace ruvo::files
