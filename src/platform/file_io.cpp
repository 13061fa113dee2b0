/*
 * Loops over read, pread and write until the wanted bytes are through, retrying calls that a
 * signal interrupted. The readers that take a path open it with open_file, whose UniqueFd owns the
 * descriptor on every return path; those that take a descriptor leave it open for the caller.
 * read_to_end and read_record_file go on until end of file, while the read_exactly pair stops at a
 * size given beforehand and answers none if the file ends sooner.
 */
#include "platform/file_io.hpp"
#include "base/result.hpp"
#include "platform/large_pages.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace ruvo::platform {
namespace {

// Has to run directly after the failed call, before another call can overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

ruvo::Result<UniqueFd, std::error_code> open_file(const std::string& path, int flags, mode_t mode) {
  // c_str() would end at the NUL, so "a\0b" would open "a" instead.
  if (path.find('\0') != std::string::npos) return std::unexpected(std::error_code(EINVAL, std::system_category()));
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(last_error());
  return fd;
}

ruvo::Result<std::string, std::error_code> read_to_end(int fd) {
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return bytes;
    } else if (errno != EINTR) {
      return std::unexpected(last_error());
    }
  }
}

ruvo::Result<std::string, std::error_code> read_whole_file(const std::string& path, int extra_flags) {
  RUVO_ASSIGN_OR_RETURN(fd, open_file(path, O_RDONLY | extra_flags));
  return read_to_end(fd->get());
}

ruvo::Result<std::string, std::error_code> read_record_file(const std::string& path, std::size_t max_bytes,
                                                            int extra_flags) {
  RUVO_ASSIGN_OR_RETURN(fd, open_file(path, O_RDONLY | O_NONBLOCK | extra_flags));
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::error_code(EINVAL, std::system_category()));
  // Refuses a file already too large before anything is read; the loop below repeats the check
  // because the file can still grow.
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return std::unexpected(std::error_code(EFBIG, std::system_category()));
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    // One byte more than allowed is asked for, to tell a full file from an oversized one. With
    // max_bytes 10, a 10-byte file leaves room for 1, the next read returns 0 and the bytes are
    // returned; an 11th byte gives EFBIG.
    const std::size_t room = max_bytes + 1 - bytes.size();
    const ssize_t n = ::read(fd->get(), buffer, std::min(sizeof buffer, room));
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
      if (bytes.size() > max_bytes) return std::unexpected(std::error_code(EFBIG, std::system_category()));
    } else if (n == 0) {
      return bytes;
    } else if (errno != EINTR) {
      return std::unexpected(last_error());
    }
  }
}

PageBytes::PageBytes(PageBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

// Swapping hands this object's old pages to `other`, whose destructor unmaps them; a self-move
// changes nothing.
PageBytes& PageBytes::operator=(PageBytes&& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  return *this;
}

PageBytes::~PageBytes() { unmap_large_pages(data_, size_); }

std::optional<PageBytes> read_exactly_into_pages(int fd, std::size_t size) {
  PageBytes bytes;
  if (size == 0) return bytes;
  void* pages = map_large_pages(size);
  if (pages == nullptr) return std::nullopt;
  // Owned before the first read, so the early return below unmaps the pages.
  bytes.data_ = static_cast<char*>(pages);
  bytes.size_ = size;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes.data_ + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // 0 means the file ended before `size` bytes, which counts as a failure just like an error.
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::optional<std::string> read_exactly(int fd, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::error_code write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes written before the error stay in the file; the caller is not told how many.
      return last_error();
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

void sync_directory(const std::string& path) {
  auto fd = open_file(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return;
  // Only an interruption is retried; any other failure ends the loop unreported.
  while (::fsync(fd->get()) != 0 && errno == EINTR) {
  }
}

}  // namespace ruvo::platform
