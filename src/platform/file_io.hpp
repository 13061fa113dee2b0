#pragma once
// Whole-file reads and writes on raw descriptors, the one place that loops over read(2)/write(2). Failures are the
// system's error codes; callers turn them into their own sentences (text::os_error_text(error.value()) ...).
#include <dirent.h>
#include <fcntl.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/unique_fd.hpp"
#include "base/result.hpp"

namespace ruvo::platform {

// An open folder listing (opendir or fdopendir), closed when it goes out of scope.
struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// open(2) with O_CLOEXEC added; text holding a NUL byte is refused with EINVAL.
ruvo::Result<UniqueFd, std::error_code> open_file(const std::string& path, int flags, mode_t mode = 0);

// Everything up to end of file from the descriptor's current position; works on pipes and FIFOs too.
ruvo::Result<std::string, std::error_code> read_to_end(int fd);

// The whole file. `extra_flags` adds open flags such as O_NOFOLLOW (a final symbolic link then fails with ELOOP).
ruvo::Result<std::string, std::error_code> read_whole_file(const std::string& path, int extra_flags = 0);

// A record file (a message, a list, a settings file another program wrote) read whole only when it is a regular file
// of at most `max_bytes`: it is opened without blocking (a FIFO or a device never stalls the caller) and its type is
// checked on the opened descriptor. A special file fails with EINVAL, a larger one (or one that grows past the
// bound while read) with EFBIG; at most `max_bytes` + 1 bytes are ever held. `extra_flags` as for read_whole_file.
ruvo::Result<std::string, std::error_code> read_record_file(const std::string& path, std::size_t max_bytes,
                                                            int extra_flags = 0);

// The first `size` bytes of an open file through positioned reads (the descriptor's position is left alone), for a
// file whose size was taken with fstat; none when the file is shorter or cannot be read.
std::optional<std::string> read_exactly(int fd, std::size_t size);

// Bytes held in pages of their own (an anonymous mapping), returned to the system when the object goes: a large
// transient copy of a file then leaves no freed block behind in the allocator, whose thresholds a large freed
// block would also raise. Copies of 2 MiB or more are held in large pages (platform/large_pages.hpp).
class PageBytes {
 public:
  PageBytes() = default;
  PageBytes(PageBytes&& other) noexcept;
  PageBytes& operator=(PageBytes&& other) noexcept;
  PageBytes(const PageBytes&) = delete;
  PageBytes& operator=(const PageBytes&) = delete;
  ~PageBytes();

  char* data() { return data_; }
  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

 private:
  friend std::optional<PageBytes> read_exactly_into_pages(int fd, std::size_t size);
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// read_exactly into pages of their own.
std::optional<PageBytes> read_exactly_into_pages(int fd, std::size_t size);

// Writes every byte, resuming after short writes and interruptions.
std::error_code write_all(int fd, std::string_view bytes);

// Flushes a folder's entries (a rename or a new name in it) to stable storage; best effort.
void sync_directory(const std::string& path);

}  // namespace ruvo::platform
