#pragma once
// What kind of file a path names, shared by reading, search and analysis: the display language by extension, the
// extensions that are always binary, and the binary sniff (a NUL byte among the first 8192 bytes). Also the few
// bounded-read helpers the three walks share.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_io.hpp"
#include "platform/unique_fd.hpp"
#include "base/result.hpp"

namespace ruvo::files {

inline constexpr std::size_t kBinarySniffBytes = 8192;

// The file name's extension: the text after its last ".", none when the name has no dot or only a leading one.
// The last component counts (trailing "/" ignored); "..", "." and an empty path have none.
std::optional<std::string_view> path_extension(std::string_view path);

// The display language of a file ("Rust", "C/C++ Header" ...), from its extension lower-cased; none when unknown.
std::optional<std::string> language_for_path(std::string_view path);

// True for the extensions of formats that are never text (images, archives, objects ...), compared lower-cased.
bool has_binary_extension(std::string_view path);

// Opens an entry of an open folder for reading, never through a symbolic link and without blocking.
ruvo::Result<platform::UniqueFd, int> open_entry_for_reading(int dir_fd, const char* name);

// True when the open file is a regular file (the only kind the walks read).
bool is_regular_file(int fd);

// The binary sniff: reads at most the first 8192 bytes (from offset 0, leaving the file offset alone) and tells
// whether one of them is NUL.
ruvo::Result<bool, int> sniff_binary(int fd);

// Reads one directory's entries in the order the file system returns them ("." and ".." left out).
class DirectoryReader {
 public:
  struct Item {
    std::string_view name;  // valid until the next call
    unsigned char type;     // DT_REG, DT_DIR, DT_LNK, another DT_ kind, or DT_UNKNOWN when it cannot be told
    int type_error = 0;     // with DT_UNKNOWN: why the kind could not be read (errno)
  };

  // With `follow_links` false a link in place of the folder fails with ELOOP (or ENOTDIR).
  static ruvo::Result<DirectoryReader, int> open(const std::string& path, bool follow_links);
  // Lists the folder open as `fd` (opened for reading, not O_PATH).
  static ruvo::Result<DirectoryReader, int> adopt(platform::UniqueFd fd);

  // The next entry, none at the end, or errno.
  ruvo::Result<std::optional<Item>, int> next();
  int fd() const;

  explicit DirectoryReader(platform::DirPtr stream) : stream_(std::move(stream)) {}

 private:
  platform::DirPtr stream_;
};

}  // namespace ruvo::files
