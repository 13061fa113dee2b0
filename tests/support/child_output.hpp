#pragma once
// Reading what a peer process started by a test prints: its start line on standard output, and its error output
// when it failed to start.
#include <chrono>
#include <optional>
#include <string>

namespace ruvo::testing {

// One line from `fd` (without its "\n") within `limit`; none on end of file, error or time-out.
std::optional<std::string> read_child_line(int fd, std::chrono::milliseconds limit);

// What `fd` holds now or within 100 ms of each read, at most about 16 KiB.
std::string read_child_available(int fd);

}  // namespace ruvo::testing
