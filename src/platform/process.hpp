#pragma once
// Child processes: posix_spawn with close-on-exec pipes, a clean signal state in the child, optional process group,
// and reaping by pid only (never waitpid(-1), which would steal other waiters' children).
//
// Two levels: spawn_process hands back the pid and the parent's pipe ends for callers that drive the child
// themselves (time limits, streaming readers); run_process runs a child to its end and collects both output streams
// completely, draining them together so the child never blocks on a full pipe.
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"

namespace ruvo::platform {

// Where one standard stream of the child goes.
enum class StreamMode {
  null_device,  // /dev/null (a read gets end of file at once; writes vanish)
  inherit,      // the application's own stream
  pipe,         // a pipe whose other end the parent gets
};

struct ProcessOptions {
  // Looked up on the application's PATH unless it contains a "/".
  std::string program;
  // The arguments after the program name, each passed as it is (no shell, no splitting).
  std::vector<std::string> args;
  // Working directory of the child; none keeps the application's.
  std::optional<std::string> cwd;
  // Environment edits applied to a copy of the application's environment: removals first, then assignments.
  std::vector<std::string> env_remove;
  std::vector<std::pair<std::string, std::string>> env_set;
  StreamMode stdin_mode = StreamMode::null_device;
  StreamMode stdout_mode = StreamMode::pipe;
  StreamMode stderr_mode = StreamMode::pipe;
  // The child leads a new process group whose id is its pid, so the whole group can be killed at once.
  bool new_process_group = false;
  // The child starts a new session (and so a new process group) without a controlling terminal.
  bool new_session = false;
};

struct SpawnedProcess {
  pid_t pid = -1;
  UniqueFd stdin_fd;   // valid only with StreamMode::pipe
  UniqueFd stdout_fd;  // valid only with StreamMode::pipe
  UniqueFd stderr_fd;  // valid only with StreamMode::pipe
};

struct ExitStatus {
  int code = -1;    // exit code, or -1 when the child was ended by a signal
  int signal = 0;   // the terminating signal, 0 when it exited normally
  bool success() const { return signal == 0 && code == 0; }
};

struct ProcessOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Starts the child. Fails with the system error when it cannot be started (program not found, not executable,
// working directory missing ...); text containing a NUL byte is refused with EINVAL before anything starts.
std::expected<SpawnedProcess, std::error_code> spawn_process(const ProcessOptions& options);

// Waits until the child has ended and reaps it.
std::expected<ExitStatus, std::error_code> wait_for_exit(pid_t pid);
// Reaps the child if it has ended; none while it still runs.
std::expected<std::optional<ExitStatus>, std::error_code> try_wait(pid_t pid);

// Sends `signal` to every process of the group `pgid` through the kill(2) system call.
void kill_process_group(pid_t pgid, int signal);

// Runs the child to its end: `stdin_data` (when given) is written to its standard input, otherwise the input is
// /dev/null; standard output and standard error are collected completely. options.stdin_mode, stdout_mode and
// stderr_mode are ignored. Fails only when the child cannot be started (or its pipes cannot be served, in which case
// the child is killed and reaped first).
std::expected<ProcessOutput, std::error_code> run_process(const ProcessOptions& options,
                                                          std::optional<std::string_view> stdin_data = std::nullopt);

}  // namespace ruvo::platform
