#pragma once
// Child processes: posix_spawn with close-on-exec pipes, a clean signal state in the child, optional process group,
// and reaping by pid only (never waitpid(-1), which would steal other waiters' children).
//
// Two levels: spawn_process hands back a ChildProcess (pid and the parent's pipe ends) for callers that drive the
// child themselves (streaming readers, terminals); run_process runs a child to its end and collects both output
// streams, draining them together so the child never blocks on a full pipe. Both honour a time limit and a stop
// token: the child (with its group when it leads one) is killed with kill(2) and reaped, and what it wrote so far is
// kept. A ChildProcess that goes out of scope kills and reaps its process, so no path leaves a zombie behind.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"
#include "base/result.hpp"

namespace ruvo::platform {

class Supervisor;

// Where one standard stream of the child goes.
enum class StreamMode {
  null_device,  // /dev/null (a read gets end of file at once; writes vanish). The default for standard input.
  inherit,      // the application's own stream
  pipe,         // a pipe whose other end the parent gets
  closed,       // not open at all in the child (its first open() takes the number); for tests of programs that must
                // cope with a missing descriptor, never for ordinary runners
  same_as_stdout,  // standard error only: wherever standard output goes, so both arrive interleaved as written (as
                   // git runs its hooks); with a pipe the text lands in ProcessOutput::out
};

struct ProcessOptions {
  // Looked up on the application's PATH unless it contains a "/" (the child's own PATH is not consulted).
  std::string program;
  // The arguments after the program name, each passed as it is (no shell, no splitting).
  std::vector<std::string> args;
  // Working directory of the child; none keeps the application's.
  std::optional<std::string> cwd;
  // When set, the child's environment starts from exactly these variables instead of a copy of the application's
  // (an empty list gives an empty environment). env_remove and env_set still apply on top.
  std::optional<std::vector<std::pair<std::string, std::string>>> environment;
  // Environment edits: removals first, then assignments (an assignment replaces any earlier value of the name).
  std::vector<std::string> env_remove;
  std::vector<std::pair<std::string, std::string>> env_set;
  StreamMode stdin_mode = StreamMode::null_device;
  StreamMode stdout_mode = StreamMode::pipe;
  StreamMode stderr_mode = StreamMode::pipe;
  // The child leads a new process group whose id is its pid, so the whole group can be killed at once.
  bool new_process_group = false;
  // The child starts a new session (and so a new process group) without a controlling terminal.
  bool new_session = false;
  // Every process the child starts stays in reach, whatever it does to its group, session or environment (setsid,
  // a double fork, env -i): the child runs under a keeper of ours, a small forked process that is a child subreaper,
  // so orphans of the child's tree are reparented to the keeper and never to init. When the child is reaped, killed
  // or destroyed, the keeper kills every process left in the tree with SIGKILL and reaps them all; the same happens
  // when the application itself ends, since the keeper watches a socket whose other end only the application holds.
  // pid() is then the keeper's; it leads the group or session when one is asked for, and ExitStatus is the child's.
  bool contain_descendants = false;
  // For a contained child still running when its tree is ended (killed, stopped, dropped, or the application gone):
  // the child alone is sent SIGTERM first and given up to this long to end before the SIGKILL rounds, so a program
  // that cleans up on SIGTERM (git removes its lock files) does. Zero: SIGKILL at once.
  std::chrono::milliseconds term_grace{0};
  // For a contained child that ends by itself and is reaped: what it left running (a credential cache daemon, a
  // detached gc) is let go, as the program alone would leave it. Its tree is still ended when the child is killed,
  // stopped or dropped, or the application ends, before the child did.
  bool release_tree_after_exit = false;
};

struct ExitStatus {
  int code = -1;    // exit code, or -1 when the child was ended by a signal
  int signal = 0;   // the terminating signal, 0 when it exited normally
  bool success() const { return signal == 0 && code == 0; }
};

// How a run or a wait came to its end.
enum class RunEnd {
  exited,     // the child ended by itself (normally or by a signal someone else sent)
  timed_out,  // the time limit expired: the child (and its group) was killed
  stopped,    // the stop token was triggered: the child (and its group) was killed
  refused,    // RunLimits::out_sink refused more output: the child (and its group) was killed
};

struct RunLimits {
  // Counted from the start of the run or wait; none lets the child run as long as it likes.
  std::optional<std::chrono::milliseconds> timeout;
  // A stop request ends the run like an expired time limit (the token may be triggered from any thread).
  std::stop_token stop;
  // Bytes kept of each output stream. Past it the stream is still read to its end, so the child never blocks on a
  // full pipe, but the bytes are dropped and ProcessOutput says the capture was truncated.
  std::size_t max_output = std::numeric_limits<std::size_t>::max();
  // When set, standard output goes to this sink as it arrives instead of into ProcessOutput::out, so a child that
  // writes without end costs no memory. Answering false ends the run at once (RunEnd::refused).
  std::function<bool(std::string_view)> out_sink;
  // Once the child has ended, how long its output pipes are still read while a process it started (a background
  // job, a daemon) holds them open. Then capture ends with ProcessOutput::pipes_held_open.
  std::chrono::milliseconds drain_grace{500};
  // When capture ends that way and the child leads its own process group, the rest of the group is killed before
  // the child is reaped (leftovers outside the group, such as daemons that started a session, are out of reach).
  bool kill_group_left_holding_pipes = false;
};

struct ProcessOutput {
  ExitStatus status;
  std::string out;
  std::string err;
  RunEnd end = RunEnd::exited;
  bool out_truncated = false;  // more than RunLimits::max_output was written to standard output
  bool err_truncated = false;
  // Capture ended while a process the child started still held an output pipe open: either stream, then each one.
  bool pipes_held_open = false;
  bool out_held_open = false;
  bool err_held_open = false;
};

struct WaitOutcome {
  ExitStatus status;
  RunEnd end = RunEnd::exited;
};

// A started child process. Move-only; destroying one that has not been reaped kills it (with SIGKILL; its whole
// process group when it leads one) and reaps it by its pid. One thread drives it at a time; other threads may read
// its pipe ends while it is alive, and end a wait or run through the stop token.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The child's pid (also its process group id when it leads one); -1 for an empty object. Stays readable after
  // reaping, but must not be signalled then: the number may belong to another process.
  pid_t pid() const { return pid_; }
  bool leads_group() const { return leads_group_; }
  bool reaped() const { return reaped_; }

  // The parent's pipe ends, -1 unless the stream is StreamMode::pipe (or once closed). Owned by this object.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void close_stdin();  // end of input for the child
  void close_stdout();
  void close_stderr();

  // Sends `signal` with kill(2): to the whole group when the child leads one, and to the child itself. A contained
  // child (ProcessOptions::contain_descendants) and its whole tree are killed with SIGKILL, whatever the signal.
  // Does nothing once the child is reaped.
  void kill(int signal);

  // Reaps the child if it has ended; none while it still runs.
  ruvo::Result<std::optional<ExitStatus>, std::error_code> try_wait();
  // Waits until the child ends; on an expired time limit or a stop request kills it (and its group) and reaps it.
  // Limits with neither wait as long as the child runs: the application's own code always gives one (the layer lint
  // checks it), or calls kill_and_reap or reap_in_background.
  ruvo::Result<WaitOutcome, std::error_code> wait(const RunLimits& limits = {});
  // Kills the child as kill(SIGKILL) does and reaps it: waits only for the kill to take effect.
  ruvo::Result<ExitStatus, std::error_code> kill_and_reap();
  // Writes `input` to a piped standard input (then closes it), reads the piped outputs until they end (see
  // RunLimits::drain_grace), and reaps the child, all
  // within `limits`. Output pipes the caller has closed are not read. Fails only when the pipes cannot be served; the
  // child is killed and reaped first.
  ruvo::Result<ProcessOutput, std::error_code> communicate(std::string_view input = {}, const RunLimits& limits = {});

 private:
  friend ruvo::Result<ChildProcess, std::error_code> spawn_process(const ProcessOptions& options);
  void reset();
  // A contained child: whether the command under the keeper has ended (its status then known), without blocking.
  bool command_ended();
  // A contained child: asks the keeper to end the tree, then reaps the keeper; the command's status when it told it.
  ruvo::Result<ExitStatus, std::error_code> finish_keeper();
  friend class Supervisor;

  pid_t pid_ = -1;
  bool leads_group_ = false;
  int keeper_fd_ = -1;  // the application's end of the keeper's socket, or -1
  bool keeper_told_end_ = false;  // the keeper's socket reached its end (the keeper is gone)
  std::optional<ExitStatus> command_status_;  // told by the keeper
  bool reaped_ = false;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
};

// Starts the child. Fails with the system error when it cannot be started (program not found, not executable,
// working directory missing ...); text containing a NUL byte, an empty program or an environment name that is empty
// or holds "=" is refused with EINVAL before anything starts.
ruvo::Result<ChildProcess, std::error_code> spawn_process(const ProcessOptions& options);

// Waits for the child on a thread of its own, which then calls `reaped` (when given), so the caller holds nothing up
// while the child runs as long as it likes (a terminal window, a detached git). Fails when no thread can be started:
// the child is then killed and reaped before this returns.
ruvo::Result<void, std::error_code> reap_in_background(ChildProcess child, std::function<void()> reaped = {});

// One write(2) to a pipe of a child's; a child that closed its end gives EPIPE, never a SIGPIPE in the application.
ssize_t write_to_child(int fd, std::string_view data);

// Sends `signal` to every process of the group `pgid` through the kill(2) system call (never for a pgid below 2).
void kill_process_group(pid_t pgid, int signal);

// Makes this process's memory, environment and descriptors unreadable to other processes of the same user, its
// children included (/proc/<pid>/environ, /proc/<pid>/mem, ptrace). Also means no core dump. Called once at start-up
// by every program that holds secrets; children that exec start readable again, as usual.
void keep_process_private();

// Runs the child to its end within `limits`: `stdin_data` (when given) is written to a pipe on its standard input,
// otherwise standard input is options.stdin_mode (/dev/null by default); standard output and standard error are
// collected when their mode is pipe (the default). Fails only when the child cannot be started or its pipes cannot
// be served (then it is killed and reaped first); a time-out or a stop is an outcome, told by ProcessOutput::end.
ruvo::Result<ProcessOutput, std::error_code> run_process(const ProcessOptions& options,
                                                          std::optional<std::string_view> stdin_data = std::nullopt,
                                                          const RunLimits& limits = {});

}  // namespace ruvo::platform
