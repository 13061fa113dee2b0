#include "files/file_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/core.h>

#include "files/file_types.hpp"
#include "files/project_files.hpp"
#include "git/index/ignore_rules.hpp"
#include "text.hpp"
#include "result.hpp"

namespace ruvo::files {
namespace {

bool is_ascii(std::string_view bytes) {
  for (const char ch : bytes) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

// The line as a match shows it: white space trimmed, at most 500 characters followed by "…".
std::string match_content(std::string_view line) {
  std::string trimmed = text::trim(line);
  size_t characters = 0;
  size_t cut = std::string::npos;
  text::for_each_code_point(trimmed, [&](int32_t, std::string_view character) {
    if (characters == kMaxMatchCharacters && cut == std::string::npos) {
      cut = static_cast<size_t>(character.data() - trimmed.data());
    }
    ++characters;
  });
  if (cut != std::string::npos) {
    trimmed.resize(cut);
    trimmed += "\u2026";
  }
  return trimmed;
}

bool suffix_passes(const std::string& pattern, std::string_view name) {
  if (pattern == "*") return true;
  const size_t stars = pattern.find_first_not_of('*');
  if (stars == std::string::npos) return true;
  const std::string_view suffix = std::string_view(pattern).substr(stars);
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

class Walk {
 public:
  Walk(const std::string& query, bool case_sensitive) : query_(query), case_sensitive_(case_sensitive) {}

  SearchResults results;
  std::uint64_t files = 0;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;

  bool full() const { return results.results.size() >= kMaxSearchResults; }

  // Reads and tests one open regular file. Returns false when the result limit ends the walk.
  // `size` is the file's size when opened: reading stops there, saving the read that would only see the end.
  bool search_file(int fd, std::uint64_t size, const std::string& file_path) {
    const std::uint64_t budget = std::min<std::uint64_t>(kMaxFileBytes, kMaxWalkBytes - std::min(bytes, kMaxWalkBytes));
    const size_t bound = static_cast<size_t>(budget) + 1;  // one byte more tells a file over its budget

    // The sniff's 8192 bytes and the first lines arrive with one read; the rest follows only for text.
    size_t got = 0;
    int error = 0;
    const size_t first = std::max(kBinarySniffBytes, std::min<size_t>(bound, 65536));
    const size_t expected = static_cast<size_t>(std::min<std::uint64_t>(size, bound));
    // The buffer grows to a whole budget only for files that need it.
    if (buffer_.size() < first) buffer_.resize(first);
    read_into(fd, first, got, error, expected);
    if (got < kBinarySniffBytes && error != 0) {
      results.truncated = true;
      return true;
    }
    if (std::memchr(buffer_.data(), '\0', std::min(got, kBinarySniffBytes)) != nullptr) return true;
    if (error == 0 && got == first && first < bound && (expected == 0 || got < expected)) {
      if (buffer_.size() < bound) buffer_.resize(bound);
      read_into(fd, bound, got, error, expected);
    }

    const size_t consumed = std::min(got, bound);
    size_t tested_end = consumed;
    if (error != 0 || consumed > budget) {
      // Only whole lines within the budget (and before a read error) are tested.
      results.truncated = true;
      const size_t limit = std::min<size_t>(consumed, static_cast<size_t>(budget));
      const void* last = limit == 0 ? nullptr : memrchr(buffer_.data(), '\n', limit);
      tested_end = last ? static_cast<size_t>(static_cast<const char*>(last) - buffer_.data()) + 1 : 0;
    }
    bytes += std::min<std::uint64_t>(consumed, budget);
    return test_lines(std::string_view(buffer_.data(), tested_end), file_path);
  }

 private:
  void read_into(int fd, size_t want, size_t& got, int& error, size_t expected) {
    while (got < want && (got < expected || expected == 0)) {
      const ssize_t n = ::read(fd, buffer_.data() + got, want - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        return;
      }
      if (n == 0) return;
      got += static_cast<size_t>(n);
    }
  }

  bool record(const std::string& file_path, std::uint64_t line_number, std::string_view line) {
    results.results.push_back({file_path, line_number, match_content(line)});
    if (full()) {
      results.truncated = true;
      return false;
    }
    return true;
  }

  // Tests the lines of `region` (whole lines only). Returns false when the result limit ends the walk.
  bool test_lines(std::string_view region, const std::string& file_path) {
    if (region.empty()) return true;
    // A query with a line feed can match no line; one without can never match across lines.
    if (query_.find('\n') != std::string::npos) {
      if (!text::is_valid_utf8(region)) results.truncated = true;
      return true;
    }
    const bool ascii = is_ascii(region);
    if (case_sensitive_ && (ascii || text::is_valid_utf8(region))) return scan(region, region, file_path);
    if (ascii) {
      lowered_.assign(region);
      for (auto& ch : lowered_) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      return scan(lowered_, region, file_path);
    }
    return line_by_line(region, file_path);
  }

  // Finds the query in `haystack` (the region itself or its lower-cased copy, with the same lines in the same
  // order) and records the matching lines of `region`.
  bool scan(std::string_view haystack, std::string_view region, const std::string& file_path) {
    size_t hay_line = 0;     // start of the current line in the haystack
    size_t region_line = 0;  // start of the same line in the region
    std::uint64_t line_number = 1;
    while (hay_line < haystack.size()) {
      const size_t hit = haystack.find(query_, hay_line);
      if (hit == std::string_view::npos) return true;
      // Move both cursors to the line that holds the hit.
      while (true) {
        const size_t newline = haystack.find('\n', hay_line);
        if (newline == std::string_view::npos || newline >= hit) break;
        hay_line = newline + 1;
        region_line = region.find('\n', region_line) + 1;
        ++line_number;
      }
      size_t region_end = region.find('\n', region_line);
      if (region_end == std::string_view::npos) region_end = region.size();
      if (!record(file_path, line_number, region.substr(region_line, region_end - region_line))) return false;
      const size_t hay_end = haystack.find('\n', hay_line);
      if (hay_end == std::string_view::npos) return true;
      hay_line = hay_end + 1;
      region_line = region_end + 1;
      ++line_number;
    }
    return true;
  }

  // Lines that are not UTF-8 are never tested; every other line is lower-cased on its own.
  bool line_by_line(std::string_view region, const std::string& file_path) {
    std::uint64_t line_number = 0;
    size_t at = 0;
    while (at < region.size()) {
      size_t end = region.find('\n', at);
      const size_t next = end == std::string_view::npos ? region.size() : end + 1;
      if (end == std::string_view::npos) end = region.size();
      std::string_view line = region.substr(at, end - at);
      at = next;
      ++line_number;
      if (end < region.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!text::is_valid_utf8(line)) {
        results.truncated = true;
        continue;
      }
      const bool found = case_sensitive_ ? line.find(query_) != std::string_view::npos
                                         : text::to_lower(line).find(query_) != std::string::npos;
      if (found && !record(file_path, line_number, line)) return false;
    }
    return true;
  }

  const std::string& query_;
  const bool case_sensitive_;
  std::vector<char> buffer_;
  std::string lowered_;
};

struct Folder {
  std::string path;      // absolute
  std::string relative;  // below the root, "" for the root
};

}  // namespace

Json to_json(const SearchResults& results) {
  Json rows = Json::array();
  for (const auto& match : results.results) {
    Json row = Json::object();
    row["file_path"] = match.file_path;
    row["line_number"] = match.line_number;
    row["content"] = match.content;
    row["match_type"] = "content";
    rows.push_back(std::move(row));
  }
  Json out = Json::object();
  out["results"] = std::move(rows);
  out["truncated"] = results.truncated;
  return out;
}

ruvo::Result<SearchResults, std::string> search_project_files(const FileService& service, const SearchRequest& request) {
  const auto root = service.project_root();
  if (!root) return std::unexpected(kNoProjectLoaded);
  std::string query = text::trim(request.query);
  if (query.empty()) return std::unexpected("Search query must not be empty");
  if (query.size() > kMaxQueryBytes) {
    return std::unexpected(fmt::format("Search query must be at most {} bytes", kMaxQueryBytes));
  }
  if (!request.case_sensitive) query = text::to_lower(query);
  std::string pattern = request.file_pattern ? text::trim(*request.file_pattern) : std::string();
  if (pattern.empty()) pattern.push_back('*');
  if (pattern.size() > kMaxSuffixBytes) {
    return std::unexpected(fmt::format("File suffix must be at most {} bytes", kMaxSuffixBytes));
  }
  return search_tree(*root, query, pattern, request.case_sensitive, request.include_ignored, service.forbidden_names());
}

ruvo::Result<SearchResults, std::string> search_tree(const std::filesystem::path& root, const std::string& query,
                                                      const std::string& pattern, bool case_sensitive,
                                                      bool include_ignored, const std::vector<std::string>& names) {
  std::optional<git::IgnoreRules> ignore_rules;
  if (!include_ignored) {
    auto opened = git::IgnoreRules::open(root.native());
    if (!opened) return std::unexpected(fmt::format("Could not load repository ignore rules: {}", opened.error().display()));
    ignore_rules.emplace(std::move(*opened));
  }

  Walk walk(query, case_sensitive);
  auto finish = [&walk] {
    walk.results.files_examined = walk.files;
    return std::move(walk.results);
  };
  std::vector<Folder> stack{{root.native(), ""}};
  std::string relative;
  while (!stack.empty()) {
    if (walk.full()) {
      walk.results.truncated = true;
      break;
    }
    const Folder folder = std::move(stack.back());
    stack.pop_back();
    auto reader = DirectoryReader::open(folder.path, folder.relative.empty());
    if (!reader) {
      walk.results.truncated = true;
      continue;
    }
    while (true) {
      if (walk.full() || walk.files >= kMaxWalkFiles || walk.entries >= kMaxWalkEntries || walk.bytes >= kMaxWalkBytes) {
        walk.results.truncated = true;
        return finish();
      }
      auto item = reader->next();
      if (!item) {
        walk.results.truncated = true;  // the rest of this folder cannot be read
        break;
      }
      if (!*item) break;
      const std::string_view name = (*item)->name;
      if (is_refused_name(names, is_ascii(name) ? std::string(name) : text::to_utf8_lossy(name))) continue;
      ++walk.entries;

      relative.assign(folder.relative);
      if (!relative.empty()) relative += '/';
      relative.append(name);
      if (ignore_rules) {
        auto ignored = ignore_rules->is_ignored(relative);
        if (!ignored) {
          walk.results.truncated = true;
          continue;
        }
        if (*ignored) continue;
      }

      const unsigned char type = (*item)->type;
      if (type == DT_UNKNOWN) {
        walk.results.truncated = true;  // its kind could not be read
        continue;
      }
      if (type == DT_DIR) {
        stack.push_back({folder.path + "/" + std::string(name), relative});
        continue;
      }
      if (type != DT_REG) continue;  // links are never followed; FIFOs, sockets and devices never read
      if (!suffix_passes(pattern, name)) continue;
      ++walk.files;
      if (has_binary_extension(name)) continue;

      // No link (swapped in since the listing) is followed and no FIFO opened.
      auto opened = open_entry_for_reading(reader->fd(), std::string(name).c_str());
      if (!opened) {
        walk.results.truncated = true;
        continue;
      }
      const int fd = opened->get();
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const std::string file_path = is_ascii(relative) ? relative : text::to_utf8_lossy(relative);
      if (!walk.search_file(fd, static_cast<std::uint64_t>(st.st_size), file_path)) return finish();
    }
  }
  return finish();
}

}  // namespace ruvo::files
