#include "platform/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace ruvo::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::error_code UniqueFd::close() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return std::error_code(errno, std::system_category());
  return {};
}

}  // namespace ruvo::platform
