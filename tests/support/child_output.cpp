/*
 * Reads a child process's output from a file descriptor, polling before each read so that a silent
 * child cannot hold the caller past the time bound.
 */
#include "support/child_output.hpp"

#include <poll.h>
#include <unistd.h>

namespace ruvo::testing {

std::optional<std::string> read_child_line(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
    // One byte at a time, so nothing after the newline is consumed and a later read on the same
    // descriptor still finds it.
    char c = 0;
    if (::read(fd, &c, 1) <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

std::string read_child_available(int fd) {
  std::string text;
  char buffer[4096];
  pollfd waiting{fd, POLLIN, 0};
  while (text.size() < 16384 && ::poll(&waiting, 1, 100) > 0) {
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

}  // namespace ruvo::testing
