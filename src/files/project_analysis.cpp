/*
 * Summarises a folder tree in one depth-first walk and turns the result into JSON. analyze_project
 * takes the root and the refused names from the service and hands them to analyze_tree, which
 * keeps its own stack of folders instead of recursing. A regular file is first judged by its name,
 * then opened, checked for NUL bytes and counted line by line from a buffer that all files share.
 * Running counts of entries, files and bytes bound the work: reaching a limit gives a partial
 * result marked truncated, while a folder that cannot be read fails the whole analysis.
 */
#include "files/project_analysis.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

#include <fmt/core.h>

#include "files/file_search.hpp"
#include "files/file_types.hpp"
#include "files/project_files.hpp"
#include "base/text.hpp"
#include "base/result.hpp"

namespace ruvo::files {
namespace {

constexpr std::string_view kEntryPointNames[] = {
    "lib.rs",    "app.py",    "main.c",     "app.ts",     "main.rs",     "main.py",      "main.go",
    "main.rb",   "Gemfile",   "index.js",   "index.ts",   "main.cpp",    "setup.py",     "Makefile",
    "main.java", "Main.java", "server.js",  "Program.cs", "Cargo.toml",  "Dockerfile",   "__init__.py",
    "package.json", "CMakeLists.txt", "docker-compose.yml",
};
// Adding or removing a name stops the build until this number is changed too.
static_assert(std::size(kEntryPointNames) == 24);

constexpr std::string_view kConfigNames[] = {
    ".env",           ".nvmrc",         "LICENSE",          "Pipfile",           ".github",
    "setup.py",       "Makefile",       ".babelrc",         "README.md",         "yarn.lock",
    ".eslintrc",      ".gitignore",     "Cargo.toml",       "Cargo.lock",        "Dockerfile",
    "poetry.lock",    ".travis.yml",    ".prettierrc",      ".env.example",      "package.json",
    "appveyor.yml",   ".editorconfig",  "tsconfig.json",    "jsconfig.json",     ".node-version",
    ".gitattributes", "pnpm-lock.yaml", "pyproject.toml",   "CMakeLists.txt",    ".gitlab-ci.yml",
    "vite.config.ts", "jest.config.js", "CONTRIBUTING.md",  "requirements.txt",  "rollup.config.js",
    "package-lock.json", "webpack.config.js", "docker-compose.yml", "azure-pipelines.yml",
};
static_assert(std::size(kConfigNames) == 39);

// Exact and case-sensitive, unlike the refused names, which ignore ASCII case: "Main.java" is
// found only because it is listed beside "main.java".
bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Compares against max - b before adding, so the sum cannot wrap: max - 1 plus 5 gives max, not 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Keeps `kept` sorted longest first, so its back is the one to beat once ten are held. With 40
// lines at the back, a 41-line file replaces it and a 40-line file is dropped. The stable sort
// leaves equal lengths in the order they were met.
void offer_largest(std::vector<std::pair<std::string, std::uint64_t>>& kept, const std::string& path,
                   std::uint64_t lines) {
  if (kept.size() < kLargestFilesKept) {
    kept.emplace_back(path, lines);
  } else if (lines > kept.back().second) {
    kept.back() = {path, lines};
  } else {
    return;
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
}

// `path` is what gets opened; `relative` is the same place below the root and is empty for the
// root alone, which the walk relies on to recognise it. Both hold raw name bytes, not the lossy
// UTF-8 used for reporting.
struct WalkedFolder {
  std::string path;
  std::string relative;
};

// Reads up to `want` bytes into `buffer` from `got` on, stopping at `expected` (the size when opened, 0 when
// unknown) instead of reading once more only to see the end; false on a read error.
bool read_more(int fd, std::vector<char>& buffer, size_t want, size_t& got, size_t expected) {
  while (got < want && (got < expected || expected == 0)) {
    const ssize_t n = ::read(fd, buffer.data() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Languages become an object of name to file count, and each largest file a two-element array such
// as ["src/a.rs", 120].
Json to_json(const ProjectAnalysis& analysis) {
  Json languages = Json::object();
  for (const auto& [name, count] : analysis.languages) languages[name] = count;
  Json largest = Json::array();
  for (const auto& [path, lines] : analysis.largest_files) largest.push_back(Json::array({path, lines}));
  Json out = Json::object();
  out["total_files"] = analysis.total_files;
  out["total_directories"] = analysis.total_directories;
  out["total_lines"] = analysis.total_lines;
  out["languages"] = std::move(languages);
  out["entry_points"] = analysis.entry_points;
  out["config_files"] = analysis.config_files;
  out["largest_files"] = std::move(largest);
  out["truncated"] = analysis.truncated;
  return out;
}

ruvo::Result<ProjectAnalysis, std::string> analyze_project(const FileService& service) {
  const auto root = service.project_root();
  if (!root) return std::unexpected(kNoProjectLoaded);
  return analyze_tree(*root, service.forbidden_names());
}

ruvo::Result<ProjectAnalysis, std::string> analyze_tree(const std::filesystem::path& root,
                                                         const std::vector<std::string>& names) {
  ProjectAnalysis analysis;
  std::uint64_t entries = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::vector<char> buffer;
  std::vector<WalkedFolder> stack{{root.native(), ""}};
  std::string relative;

  while (!stack.empty()) {
    const WalkedFolder folder = std::move(stack.back());
    stack.pop_back();
    // Only the root may itself be a link; a subfolder swapped for one since it was listed makes
    // the open fail, and with it the analysis.
    auto reader = DirectoryReader::open(folder.path, folder.relative.empty());
    if (!reader) return std::unexpected(fmt::format("Analysis error: {}", text::os_error_text(reader.error())));
    while (true) {
      auto item = reader->next();
      if (!item) return std::unexpected(fmt::format("Analysis error: {}", text::os_error_text(item.error())));
      if (!*item) break;
      const std::string name = text::to_utf8_lossy((*item)->name);
      // Comes before the count, so refused entries use up no limit and refused folders are never
      // pushed.
      if (is_refused_name(names, name)) continue;
      if (++entries > kMaxWalkEntries) {
        analysis.truncated = true;
        return analysis;
      }
      const unsigned char type = (*item)->type;
      relative.assign(folder.relative);
      if (!relative.empty()) relative += '/';
      relative.append((*item)->name);
      if (type == DT_DIR) {
        ++analysis.total_directories;
        stack.push_back({folder.path + "/" + std::string((*item)->name), relative});
        continue;
      }
      if (type != DT_REG) continue;  // links, other kinds and entries whose kind cannot be read
      if (++files > kMaxWalkFiles) {
        analysis.truncated = true;
        return analysis;
      }
      // Counted before the content is looked at, so binary and unreadable files still appear in
      // the totals, languages and name lists.
      ++analysis.total_files;

      const std::string path = text::to_utf8_lossy(relative);
      if (auto language = language_for_path(path)) {
        auto it = std::find_if(analysis.languages.begin(), analysis.languages.end(),
                               [&](const auto& row) { return row.first == *language; });
        if (it == analysis.languages.end()) {
          analysis.languages.emplace_back(*language, 1);
        } else {
          ++it->second;
        }
      }
      if (listed(kEntryPointNames, name)) analysis.entry_points.push_back(path);
      if (listed(kConfigNames, name)) analysis.config_files.push_back(path);
      if (has_binary_extension(name)) continue;

      // Binary, or unreadable: not counted, not a fault. No link is followed and no FIFO opened.
      auto opened = open_entry_for_reading(reader->fd(), std::string((*item)->name).c_str());
      if (!opened) continue;
      const int fd = opened->get();
      struct stat st {};
      // The kind is asked again on the open descriptor, since the entry may have been replaced
      // after it was listed.
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;

      // What this file may still use: the per-file limit or the rest of the walk's bytes,
      // whichever is smaller. The inner min keeps the subtraction from wrapping.
      const std::uint64_t budget = std::min<std::uint64_t>(kMaxFileBytes, kMaxWalkBytes - std::min(bytes, kMaxWalkBytes));
      // One byte past the budget lets a read reveal a file that is longer than its reported size:
      // with budget 10, an eleventh byte is enough.
      const size_t bound = static_cast<size_t>(budget) + 1;
      // The sniff's 8192 bytes (and all of a small file) come with the first read.
      const size_t first = std::max(kBinarySniffBytes, std::min<size_t>(bound, 65536));
      if (buffer.size() < first) buffer.resize(first);  // a whole budget only for files that need it
      size_t got = 0;
      const size_t expected = static_cast<size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), bound));
      const bool sniffed = read_more(fd, buffer, first, got, expected);
      // With fewer than 8192 bytes before the error the file is passed over as unreadable; with
      // more, the sniff can still decide, and text then counts as truncated below.
      if (!sniffed && got < kBinarySniffBytes) continue;
      if (std::memchr(buffer.data(), '\0', std::min(got, kBinarySniffBytes)) != nullptr) continue;

      // Tested after the sniff, so a large binary file does not mark the result truncated. Nothing
      // is charged to `bytes`, and smaller files later on can still fit.
      if (static_cast<std::uint64_t>(st.st_size) > budget) {
        analysis.truncated = true;
        continue;
      }
      // A second read is needed only when the first filled its share and the file goes on: at
      // 100000 bytes with ample budget, 65536 come first and the rest follow. A reported size of 0
      // tells nothing, so reading then continues to the end.
      const bool more = got == first && first < bound && (expected == 0 || got < expected);
      if (more && buffer.size() < bound) buffer.resize(bound);
      if (!sniffed || (more && !read_more(fd, buffer, bound, got, expected))) {
        analysis.truncated = true;
        continue;
      }
      if (got > budget) {
        bytes = saturating_add(bytes, budget);
        analysis.truncated = true;
        continue;
      }
      bytes = saturating_add(bytes, got);
      // The view ends at `got` because the reused buffer may hold an earlier file's bytes beyond
      // it.
      const std::string_view content(buffer.data(), got);
      std::uint64_t lines = static_cast<std::uint64_t>(std::count(content.begin(), content.end(), '\n'));
      // An unterminated last line counts as well: "a\nb" gives 2, "a\n" gives 1 and an empty file
      // 0.
      if (!content.empty() && content.back() != '\n') ++lines;
      analysis.total_lines = saturating_add(analysis.total_lines, lines);
      offer_largest(analysis.largest_files, path, lines);
    }
  }
  return analysis;
}

}  // namespace ruvo::files
