#pragma once
// Listing, reading and writing the files of the open project behind the path guard. These plain functions serve the
// page's file commands and the assistant's file tools alike; they take the file service for its root and refused
// names, and every problem comes back as one sentence for the user.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_service.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace ruvo::files {

inline constexpr const char* kNoProjectLoaded = "No project loaded";
inline constexpr const char* kOutsideProject = "Path outside project or forbidden";

// One row of a directory listing.
struct FileEntry {
  std::string path;  // relative to the root, "/"-joined; invalid UTF-8 replaced
  std::string name;
  bool path_is_utf8 = true;
  bool is_directory = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified;  // whole seconds since the epoch
  std::optional<std::string> language;
};
Json to_json(const FileEntry& entry);

// The preview of one file.
struct FileContent {
  std::string path;  // as the caller passed it
  std::string content;
  std::string language;  // "" when unknown, "binary" for a binary file
  std::uint64_t line_count = 0;
  bool is_binary = false;
  bool truncated = false;
};
Json to_json(const FileContent& content);

// Preview limits.
inline constexpr std::uint64_t kDefaultLineLimit = 1000;
inline constexpr std::uint64_t kLargestLineLimit = 10000;
inline constexpr std::size_t kContentLimit = 4194304;   // 4 MiB of lines
inline constexpr std::size_t kSeekLimit = 8388608;      // 8 MiB skipped before the start line
inline constexpr std::string_view kTruncationNote = "\n\n[... truncated ...]";

// The path exists, resolves (links followed) inside the root and passes no refused folder name.
bool is_allowed_project_path(const FileService& service, const std::string& path);
// The write guard: the path, or its nearest existing ancestor, resolves inside the root, no refused name lies on
// the way, and the path has no ".." component (a ".." after a missing folder would otherwise step out unseen).
bool is_writable_project_path(const FileService& service, const std::string& path);

// A caller's own rule on what may be reached: given the absolute place a read, listing or write would reach (every
// link on the way resolved, then, for a write, the folders and the file still to be made), the sentence that refuses
// it, or none. It is asked once the folders on the way are held open, so that no link swapped in afterwards can lead
// elsewhere.
using PlaceCheck = std::function<std::optional<std::string>(const std::string& place)>;

// The entries of one folder ("" and "." name the root): folders first, then files, by name without regard to case.
// `check`, when given, is asked about the folder (its sentence refuses the listing) and about each entry (a refused
// entry is left out).
ruvo::Result<std::vector<FileEntry>, std::string> list_project_files(const FileService& service,
                                                                      const std::string& directory,
                                                                      const PlaceCheck& check = {});

// A text preview: from `start_line` (1-based, default 1), at most `max_lines` lines (default 1000, at most 10000)
// and 4 MiB. Binary files (by extension, by a NUL byte in their first 8192 bytes, or not regular files at all) come
// back as "[Binary file]" without their content. `check`, when given, is asked about the file before it is opened.
ruvo::Result<FileContent, std::string> read_project_file(const FileService& service, const std::string& path,
                                                          std::optional<std::uint64_t> max_lines,
                                                          std::optional<std::uint64_t> start_line,
                                                          const PlaceCheck& check = {});

// Replaces (or creates, with its missing folders) one file below the root. Links and other non-regular files are
// never written through. `check`, when given, is asked about the place before anything is made.
ruvo::Result<void, std::string> write_project_file(const FileService& service, const std::string& path,
                                                    const std::string& content, const PlaceCheck& check = {});

// Whether the name is one of the refused folder names, without regard to ASCII case.
bool is_refused_name(const std::vector<std::string>& names, std::string_view name);

}  // namespace ruvo::files
