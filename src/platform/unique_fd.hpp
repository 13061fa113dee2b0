#pragma once
// The one owner of a raw file descriptor: closed exactly once, when it goes out of scope or is reset.
#include <system_error>
#include <utility>

namespace ruvo::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor to a new owner (fdopendir, dup2 into a standard stream ...).
  int release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor (errors ignored) and owns `fd` instead.
  void reset(int fd = -1);
  // Closes now and reports the close's own failure, which for written files can be the first sign of a lost write.
  // The descriptor is released either way (EINTR counts as closed, as on Linux).
  std::error_code close();

 private:
  int fd_ = -1;
};

}  // namespace ruvo::platform
