/*
 * Moves whole files between disk and memory through the platform layer and turns its failures into
 * GitErrors. Reading sorts the errno value into absent, refused or passed on, while writing folds
 * every failure into one sentence.
 */
#include "git/record_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/core.h>

#include "git/io_error.hpp"
#include "platform/file_io.hpp"

namespace ruvo::git {
GitResult<std::optional<std::string>> read_record(const std::string& path, std::size_t limit, std::string_view name,
                                                  int extra_flags) {
  auto content = platform::read_record_file(path, limit, extra_flags);
  if (content) return std::optional<std::string>(std::move(*content));
  switch (const int error = content.error().value()) {
    // ENOTDIR means that something above the file is not a folder, so the file cannot exist
    // either. Both cases are a success holding an empty optional, distinct from the empty string
    // of an empty file.
    case ENOENT:
    case ENOTDIR: return std::optional<std::string>();
    case EINVAL: return std::unexpected(GitError::plain(fmt::format("{} is not a regular file", name)));
    case EFBIG: return std::unexpected(GitError::plain(fmt::format("{} is larger than {} bytes", name, limit)));
    default: return std::unexpected(io_error_to_git_error(error));
  }
}

GitResult<void> write_record(const std::string& path, std::string_view bytes, std::string_view name) {
  const auto refused = [&] { return std::unexpected(GitError::plain(fmt::format("Cannot write {}", name))); };
  // Non-blocking, so a FIFO planted in its place cannot stall the open; the type is checked before truncating.
  auto fd = platform::open_file(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (!fd) return refused();
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode)) return refused();
  // The old content is gone once ftruncate succeeds, so a failure of write_all can leave the file
  // empty or partly written. The result of write_all tests true on failure.
  if (::ftruncate(fd->get(), 0) != 0 || platform::write_all(fd->get(), bytes)) return refused();
  return {};
}

}  // namespace ruvo::git
