#include "git/record_files.hpp"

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
    case ENOENT:
    case ENOTDIR: return std::optional<std::string>();
    case EINVAL: return std::unexpected(GitError::plain(fmt::format("{} is not a regular file", name)));
    case EFBIG: return std::unexpected(GitError::plain(fmt::format("{} is larger than {} bytes", name, limit)));
    default: return std::unexpected(io_error_to_git_error(error));
  }
}

}  // namespace ruvo::git
