#include "platform/process.hpp"
#include "base/result.hpp"
#include "platform/keeper.hpp"
#include "platform/keeper_kind.hpp"
#include "platform/search_path.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <thread>

extern char** environ;
// The keeper program's bytes (keeper_main.cpp), embedded by the build.
extern "C" const unsigned char ruvo_keeper_program[];
extern "C" const std::size_t ruvo_keeper_program_size;

namespace ruvo::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::error_code os_error(int error_number) { return {error_number, std::system_category()}; }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool bad_env_name(std::string_view name) {
  return name.empty() || has_nul(name) || name.find('=') != std::string_view::npos;
}



void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe whose both ends are close-on-exec; posix_spawn's dup2 clears the flag on the child's copy only.
ruvo::Result<std::pair<UniqueFd, UniqueFd>, std::error_code> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The child's environment: the base (the application's or the given one), less the removed and reassigned names,
// plus the assignments.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> base;
  if (options.environment) {
    for (const auto& [name, value] : *options.environment) base.push_back(name + "=" + value);
  } else {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) base.emplace_back(*entry);
  }
  std::vector<std::string> env;
  for (auto& entry : base) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    const bool removed = std::ranges::find(options.env_remove, name) != options.env_remove.end();
    const bool replaced = std::ranges::any_of(options.env_set, [&](const auto& kv) { return kv.first == name; });
    if (!removed && !replaced) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : options.env_set) env.push_back(name + "=" + value);
  return env;
}

struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnResources() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnResources(const SpawnResources&) = delete;
  SpawnResources& operator=(const SpawnResources&) = delete;
};

// Connects child fd `target` as `mode` asks; with a pipe the parent's end goes to `parent_end`. Without `spawn`
// (a contained child, whose keeper connects the streams itself) only the pipe is made.
ruvo::Result<void, std::error_code> connect_stream(SpawnResources* spawn, int target, StreamMode mode, UniqueFd& parent_end,
                                                    UniqueFd& child_end) {
  if (mode == StreamMode::same_as_stdout && target != STDERR_FILENO) return std::unexpected(os_error(EINVAL));
  if (spawn == nullptr && mode != StreamMode::pipe) return {};
  switch (mode) {
    case StreamMode::inherit: return {};
    case StreamMode::closed: {
      // The C library ignores a close of a descriptor that is not open, so this also works when ours is closed.
      if (int rc = posix_spawn_file_actions_addclose(&spawn->actions, target); rc != 0) {
        return std::unexpected(os_error(rc));
      }
      return {};
    }
    case StreamMode::same_as_stdout: {
      // File actions run in order, and standard output was connected before.
      if (int rc = posix_spawn_file_actions_adddup2(&spawn->actions, STDOUT_FILENO, STDERR_FILENO); rc != 0) {
        return std::unexpected(os_error(rc));
      }
      return {};
    }
    case StreamMode::null_device: {
      const int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
      if (int rc = posix_spawn_file_actions_addopen(&spawn->actions, target, "/dev/null", flags, 0); rc != 0) {
        return std::unexpected(os_error(rc));
      }
      return {};
    }
    case StreamMode::pipe: {
      RUVO_ASSIGN_OR_RETURN(fds, make_pipe());
      if (target == STDIN_FILENO) {
        parent_end = std::move(fds->second);
        child_end = std::move(fds->first);
      } else {
        parent_end = std::move(fds->first);
        child_end = std::move(fds->second);
      }
      if (spawn == nullptr) return {};
      if (int rc = posix_spawn_file_actions_adddup2(&spawn->actions, child_end.get(), target); rc != 0) {
        return std::unexpected(os_error(rc));
      }
      return {};
    }
  }
  return {};
}

// Looks `program` up on the application's PATH as execvp does, unless it holds a "/"; a relative or empty entry,
// which would name the folder the application happens to work in, is passed over (platform/search_path.hpp).
ruvo::Result<std::string, std::error_code> find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path != nullptr && *path != '\0' ? path : "/bin:/usr/bin";
  int error = ENOENT;
  for (const std::string_view folder : absolute_entries(dirs)) {
    const std::string candidate = std::string(folder) + "/" + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
  }
  return std::unexpected(os_error(error));
}

// Writes without letting a closed reader raise SIGPIPE in the application: the signal is blocked for this thread
// and a SIGPIPE caused by this write is consumed before unblocking.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &previous);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t written = ::write(fd, data, size);
  const int saved = errno;
  if (written < 0 && saved == EPIPE && !was_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return written;
}

std::atomic<bool> keeper_program_failed{false};  // it could not be executed: keepers are forked from then on

// The path that executes the keeper program, "/proc/self/fd/N" of a sealed in-memory copy made on first use (each
// spawned child resolves it in its own descriptor table, where the copy is still open until the exec); null when no
// copy can be made or run, and then keepers are forked.
const std::string* keeper_program() {
  static const std::string* path = [] () -> const std::string* {
#ifdef MFD_EXEC
    int created = ::memfd_create(kKeeperProgramName, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    if (created < 0 && errno == EINVAL) created = ::memfd_create(kKeeperProgramName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
#else
    const int created = ::memfd_create(kKeeperProgramName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
#endif
    if (created < 0) return nullptr;
    // Above the descriptors the keeper's file actions place (0-4), which would replace it before the exec.
    const int fd = ::fcntl(created, F_DUPFD_CLOEXEC, 5);
    ::close(created);
    if (fd < 0) return nullptr;
    std::size_t written = 0;
    while (written < ruvo_keeper_program_size) {
      const ssize_t n = ::write(fd, ruvo_keeper_program + written, ruvo_keeper_program_size - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return nullptr;
      }
      written += static_cast<std::size_t>(n);
    }
    // Nobody changes it afterwards, through this descriptor or any other.
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) {
      ::close(fd);
      return nullptr;
    }
    return new std::string("/proc/self/fd/" + std::to_string(fd));  // held, with the descriptor, for good
  }();
  if (path == nullptr || keeper_program_failed.load() || keepers_forked()) return nullptr;
  return path;
}

// A descriptor at 5 or above, close-on-exec: posix_spawn's file actions then place the keeper's descriptors 0-4
// without overwriting one that is still to be placed.
ruvo::Result<UniqueFd, std::error_code> above_keeper_descriptors(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 5);
  if (moved < 0) return std::unexpected(os_error(errno));
  return UniqueFd(moved);
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Whether the child has ended, without reaping it: its pid stays ours to signal until the final waitpid.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return true;  // not waitable any more: nothing left to wait for
  }
  return info.si_pid != 0;
}

// Milliseconds until `when` for poll(), rounded up so that a wake-up never comes before it.
int poll_timeout(Clock::time_point now, Clock::time_point when) {
  if (when <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::min<long long>(left, 60'000));
}

}  // namespace

// Serves one child: feeds input, collects outputs, notices its end (through a pidfd, or a short tick where the
// kernel has none; for a contained child, through its keeper's word), and kills it on time-out or stop. Returns
// when the pipes are done and the child has ended.
class Supervisor {
 public:
  // With serve_pipes false the child's pipes are left to the caller: only its end and the limits are watched.
  Supervisor(ChildProcess& child, const RunLimits& limits, bool serve_pipes)
      : child_(child), limits_(limits), serve_pipes_(serve_pipes) {
    if (limits.timeout) deadline_ = Clock::now() + *limits.timeout;
    // Through syscall(2): this C library's header declares pidfd_open without C linkage for C++. The descriptor is
    // close-on-exec by default.
    if (child.keeper_fd_ < 0) pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    if (limits.stop.stop_possible()) {
      wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (wake_.get() >= 0) {
        const int fd = wake_.get();
        on_stop_.emplace(limits.stop, WakeWriter{fd});
      }
    }
  }

  // Returns how the child came to its end, or the error that stopped serving it (the child is then killed).
  ruvo::Result<RunEnd, std::error_code> run(std::string_view input, ProcessOutput* output) {
    std::string_view pending = input;
    if (serve_pipes_ && child_.stdin_fd() >= 0) {
      if (pending.empty()) {
        child_.close_stdin();
      } else {
        set_nonblocking(child_.stdin_fd());
      }
    }
    char buffer[65536];
    for (;;) {
      const auto now = Clock::now();
      if (!ended_) check_limits(now);
      if (ended_ && !drain_until_) {
        drain_until_ = now + limits_.drain_grace;
        if (serve_pipes_) child_.close_stdin();  // nobody is left to read it
      }
      const bool outputs_open = serve_pipes_ && (child_.stdout_fd() >= 0 || child_.stderr_fd() >= 0);
      if (ended_ && !outputs_open) return end_;
      if (ended_ && now >= *drain_until_) {
        if (output != nullptr) {
          output->pipes_held_open = true;
          output->out_held_open = child_.stdout_fd() >= 0;
          output->err_held_open = child_.stderr_fd() >= 0;
        }
        return end_;
      }

      pollfd fds[5];
      nfds_t count = 0;
      auto add = [&](int fd, short events) {
        if (fd >= 0) fds[count++] = pollfd{fd, events, 0};
      };
      if (serve_pipes_) {
        add(child_.stdin_fd(), POLLOUT);
        add(child_.stdout_fd(), POLLIN);
        add(child_.stderr_fd(), POLLIN);
      }
      if (!ended_) add(end_fd(), POLLIN);
      if (!ended_ && !killed_) add(wake_.get(), POLLIN);

      int timeout = -1;
      auto sooner = [&](int ms) { timeout = timeout < 0 ? ms : std::min(timeout, ms); };
      if (ended_) sooner(poll_timeout(now, *drain_until_));
      if (!ended_ && !killed_ && deadline_) sooner(poll_timeout(now, *deadline_));
      if (!ended_ && end_fd() < 0) sooner(20);  // no pidfd: look again shortly

      if (::poll(fds, count, timeout) < 0) {
        if (errno == EINTR) continue;
        return fail(os_error(errno));
      }
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        const int fd = fds[i].fd;
        if (fd == end_fd()) {
          ended_ = child_ended();
        } else if (fd == wake_.get()) {
          // handled by check_limits through the token itself
        } else if (fd == child_.stdin_fd()) {
          const ssize_t n = write_without_sigpipe(fd, pending.data(), pending.size());
          if (n > 0) {
            pending.remove_prefix(static_cast<size_t>(n));
            if (pending.empty()) child_.close_stdin();  // end of input for the child
          } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
          } else {
            child_.close_stdin();  // the child stopped reading; what it did not take is dropped
          }
        } else {
          const bool is_out = fd == child_.stdout_fd();
          const ssize_t n = ::read(fd, buffer, sizeof buffer);
          if (n > 0 && is_out && limits_.out_sink) {
            if (!killed_ && !limits_.out_sink(std::string_view(buffer, static_cast<size_t>(n)))) {
              kill(RunEnd::refused);
              child_.close_stdout();  // nothing more is wanted from it
            }
          } else if (n > 0) {
            if (output != nullptr) keep(is_out ? output->out : output->err, is_out ? output->out_truncated
                                                                                  : output->err_truncated,
                                        buffer, static_cast<size_t>(n));
          } else if (n == 0) {
            is_out ? child_.close_stdout() : child_.close_stderr();
          } else if (errno != EINTR && errno != EAGAIN) {
            return fail(os_error(errno));
          }
        }
      }
      if (!ended_ && end_fd() < 0 && child_ended()) ended_ = true;
    }
  }

 private:
  void check_limits(Clock::time_point now) {
    if (killed_) return;
    const bool stop = limits_.stop.stop_requested();
    if (!stop && !(deadline_ && now >= *deadline_)) return;
    // A child that has already ended by itself was neither timed out nor stopped.
    if (child_ended()) {
      ended_ = true;
      return;
    }
    kill(stop ? RunEnd::stopped : RunEnd::timed_out);
  }

  void kill(RunEnd why) {
    end_ = why;
    killed_ = true;
    child_.kill(SIGKILL);
  }

  void keep(std::string& sink, bool& truncated, const char* data, size_t size) const {
    const size_t room = limits_.max_output > sink.size() ? limits_.max_output - sink.size() : 0;
    if (size > room) truncated = true;
    sink.append(data, std::min(size, room));
  }

  std::unexpected<std::error_code> fail(std::error_code error) {
    child_.kill(SIGKILL);
    return std::unexpected(error);
  }

  // Wakes the poll when the stop token is triggered (from whichever thread triggers it).
  struct WakeWriter {
    int fd;
    void operator()() const noexcept {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto sent = ::write(fd, &one, sizeof one);
    }
  };

  ChildProcess& child_;
  const RunLimits& limits_;
  bool serve_pipes_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> drain_until_;
  // What becomes readable when the child ends: its pidfd, or its keeper's socket; -1 when there is neither.
  int end_fd() const { return child_.keeper_fd_ >= 0 ? child_.keeper_fd_ : pidfd_.get(); }
  bool child_ended() { return child_.keeper_fd_ >= 0 ? child_.command_ended() : has_ended(child_.pid()); }

  UniqueFd pidfd_;
  UniqueFd wake_;
  std::optional<std::stop_callback<WakeWriter>> on_stop_;
  bool ended_ = false;
  bool killed_ = false;
  RunEnd end_ = RunEnd::exited;
};

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      leads_group_(std::exchange(other.leads_group_, false)),
      keeper_fd_(std::exchange(other.keeper_fd_, -1)),
      keeper_told_end_(std::exchange(other.keeper_told_end_, false)),
      command_status_(std::exchange(other.command_status_, std::nullopt)),
      reaped_(std::exchange(other.reaped_, false)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    leads_group_ = std::exchange(other.leads_group_, false);
    keeper_fd_ = std::exchange(other.keeper_fd_, -1);
    keeper_told_end_ = std::exchange(other.keeper_told_end_, false);
    command_status_ = std::exchange(other.command_status_, std::nullopt);
    reaped_ = std::exchange(other.reaped_, false);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reset(); }

void ChildProcess::reset() {
  close_stdin();
  close_stdout();
  close_stderr();
  if (pid_ > 0 && !reaped_) {
    if (keeper_fd_ >= 0) {
      (void)finish_keeper();
    } else {
      kill(SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    reaped_ = true;
  }
  close_fd(keeper_fd_);
  pid_ = -1;
  leads_group_ = false;
  keeper_told_end_ = false;
  command_status_.reset();
  reaped_ = false;
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }
void ChildProcess::close_stdout() { close_fd(stdout_fd_); }
void ChildProcess::close_stderr() { close_fd(stderr_fd_); }

void ChildProcess::kill(int signal) {
  // Only before reaping: afterwards the number may already name someone else's process (or group).
  if (pid_ <= 1 || reaped_) return;
  if (keeper_fd_ >= 0) {
    // Signalling the keeper would free the tree; it ends the tree itself when asked.
    ::shutdown(keeper_fd_, SHUT_WR);
    return;
  }
  if (leads_group_) kill_process_group(pid_, signal);
  ::kill(pid_, signal);  // also when it has left its group
}

bool ChildProcess::command_ended() {
  if (command_status_ || keeper_told_end_) return true;
  int message[2];
  ssize_t got;
  while ((got = ::recv(keeper_fd_, message, sizeof message, MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof message)) {
    command_status_ = ExitStatus{message[0], message[1]};
    return true;
  }
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  keeper_told_end_ = true;  // the keeper is gone without a word
  return true;
}

ruvo::Result<ExitStatus, std::error_code> ChildProcess::finish_keeper() {
  ::shutdown(keeper_fd_, SHUT_WR);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  command_ended();  // what the keeper said before it ended is still in the socket
  close_fd(keeper_fd_);
  return command_status_ ? *command_status_ : decode_status(status);
}

ruvo::Result<std::optional<ExitStatus>, std::error_code> ChildProcess::try_wait() {
  if (pid_ <= 0 || reaped_) return std::unexpected(os_error(ECHILD));
  if (keeper_fd_ >= 0) {
    if (!command_ended()) return std::optional<ExitStatus>();
    RUVO_ASSIGN_OR_RETURN(status, finish_keeper());
    reaped_ = true;
    return std::optional<ExitStatus>(*status);
  }
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid_, &status, WNOHANG)) < 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  if (reaped == 0) return std::optional<ExitStatus>();
  reaped_ = true;
  return std::optional<ExitStatus>(decode_status(status));
}

namespace {

ruvo::Result<ExitStatus, std::error_code> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  return decode_status(status);
}

}  // namespace

ruvo::Result<WaitOutcome, std::error_code> ChildProcess::wait(const RunLimits& limits) {
  if (pid_ <= 0 || reaped_) return std::unexpected(os_error(ECHILD));
  WaitOutcome outcome;
  // A contained child's end is told by its keeper, which lives on until asked: the supervisor waits for the word.
  if (limits.timeout || limits.stop.stop_possible() || keeper_fd_ >= 0) {
    Supervisor supervisor(*this, limits, false);
    RUVO_ASSIGN_OR_RETURN(end, supervisor.run({}, nullptr));
    outcome.end = *end;
  }
  RUVO_ASSIGN_OR_RETURN(status, keeper_fd_ >= 0 ? finish_keeper() : reap(pid_));
  reaped_ = true;
  outcome.status = *status;
  return outcome;
}

ruvo::Result<ExitStatus, std::error_code> ChildProcess::kill_and_reap() {
  kill(SIGKILL);
  RUVO_ASSIGN_OR_RETURN(outcome, wait());
  return outcome->status;
}

ruvo::Result<ProcessOutput, std::error_code> ChildProcess::communicate(std::string_view input,
                                                                        const RunLimits& limits) {
  if (pid_ <= 0 || reaped_) return std::unexpected(os_error(ECHILD));
  ProcessOutput output;
  Supervisor supervisor(*this, limits, true);
  auto end = supervisor.run(input, &output);
  // The unreaped child still holds its pid, so its group id cannot have been handed to anyone else yet. (A contained
  // child's tree ends at the reaping below anyway.)
  if (output.pipes_held_open && limits.kill_group_left_holding_pipes && leads_group_ && keeper_fd_ < 0) {
    kill_process_group(pid_, SIGKILL);
  }
  close_stdin();
  close_stdout();
  close_stderr();
  auto status = keeper_fd_ >= 0 ? finish_keeper() : reap(pid_);  // the child has ended (or been killed) by now
  if (status) reaped_ = true;
  if (!end) return std::unexpected(end.error());
  if (!status) return std::unexpected(status.error());
  output.end = *end;
  output.status = *status;
  return output;
}

ruvo::Result<ChildProcess, std::error_code> spawn_process(const ProcessOptions& options) {
  // A NUL byte would silently cut an argument short and change what runs.
  const auto bad_assignment = [](const auto& kv) { return bad_env_name(kv.first) || has_nul(kv.second); };
  if (options.program.empty() || has_nul(options.program) || (options.cwd && has_nul(*options.cwd)) ||
      std::ranges::any_of(options.args, has_nul) || std::ranges::any_of(options.env_remove, has_nul) ||
      std::ranges::any_of(options.env_set, bad_assignment) ||
      (options.environment && std::ranges::any_of(*options.environment, bad_assignment))) {
    return std::unexpected(os_error(EINVAL));
  }

  const bool contained = options.contain_descendants;
  // A contained child's keeper is the keeper program where it runs, else a fork that connects the streams itself.
  const std::string* keeper_path = contained ? keeper_program() : nullptr;
  SpawnResources spawn;
  SpawnResources* actions = contained && keeper_path == nullptr ? nullptr : &spawn;
  UniqueFd parent_ends[3];
  UniqueFd child_ends[3];
  const StreamMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    RUVO_RETURN_IF_ERROR(connect_stream(actions, target, modes[target], parent_ends[target], child_ends[target]));
  }
  if (options.cwd && !contained) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&spawn.actions, options.cwd->c_str()); rc != 0) {
      return std::unexpected(os_error(rc));
    }
  }

  // The child starts with no blocked signals and default dispositions: an application that ignores SIGPIPE must not
  // hand that on to git or a shell.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty;
  sigemptyset(&empty);
  // The keeper program starts with every signal blocked, until it has ignored those that would end it.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&spawn.attr, keeper_path != nullptr ? &all : &empty);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&spawn.attr, &defaults);
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;  // no controlling terminal: nothing can prompt on it
  } else if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&spawn.attr, 0);
  }
  posix_spawnattr_setflags(&spawn.attr, flags);

  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const bool own_env = options.environment || !options.env_remove.empty() || !options.env_set.empty();
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  if (own_env) {
    env_storage = child_environment(options);
    envp.reserve(env_storage.size() + 1);
    for (auto& entry : env_storage) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }

  ChildProcess child;
  child.leads_group_ = options.new_session || options.new_process_group;
  if (contained) {
    RUVO_ASSIGN_OR_RETURN(path, find_program(options.program));
    int control[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0) return std::unexpected(os_error(errno));
    UniqueFd ours(control[0]);
    UniqueFd keepers(control[1]);
    RUVO_ASSIGN_OR_RETURN(errors, make_pipe());
    pid_t keeper = -1;
    if (keeper_path != nullptr) {
      RUVO_ASSIGN_OR_RETURN(control_end, above_keeper_descriptors(keepers.get()));
      RUVO_ASSIGN_OR_RETURN(error_end, above_keeper_descriptors(errors->second.get()));
      for (const auto& [from, to] : {std::pair{control_end->get(), 3}, std::pair{error_end->get(), 4}}) {
        if (int rc = posix_spawn_file_actions_adddup2(&spawn.actions, from, to); rc != 0) {
          return std::unexpected(os_error(rc));
        }
      }
      // The keeper changes folder itself: a missing one is the command's failure, told through the error pipe.
      std::string grace = std::to_string(options.term_grace.count());
      std::string cwd = options.cwd.value_or("");
      std::vector<char*> keeper_argv{const_cast<char*>(kKeeperProgramName), grace.data(),
                                     const_cast<char*>(options.release_tree_after_exit ? "1" : "0"),
                                     const_cast<char*>(options.cwd ? "1" : "0"), cwd.data(),
                                     const_cast<char*>(path->c_str())};
      keeper_argv.insert(keeper_argv.end(), argv.begin(), argv.end());
      if (const int rc = ::posix_spawn(&keeper, keeper_path->c_str(), &spawn.actions, &spawn.attr,
                                       keeper_argv.data(), own_env ? envp.data() : environ);
          rc != 0) {
        // Where the in-memory program cannot be executed (no /proc, a policy against it) keepers are forked from
        // now on; anything else (no memory, too many processes or descriptors) fails this child alone.
        if (rc != ENOENT && rc != EACCES && rc != EPERM && rc != ENOEXEC) return std::unexpected(os_error(rc));
        keeper_program_failed.store(true);
        return spawn_process(options);
      }
    } else {
      KeeperPlan plan;
      plan.path = path->c_str();
      plan.argv = argv.data();
      plan.envp = own_env ? envp.data() : environ;
      plan.cwd = options.cwd ? options.cwd->c_str() : nullptr;
      for (int target = 0; target < 3; ++target) {
        plan.modes[target] = modes[target];
        plan.child_ends[target] = child_ends[target].get();
      }
      plan.new_session = options.new_session;
      plan.new_process_group = options.new_process_group;
      plan.term_grace_ms = static_cast<long>(options.term_grace.count());
      plan.release_tree_after_exit = options.release_tree_after_exit;
      plan.control_fd = keepers.get();
      plan.error_fd = errors->second.get();
      SpawnResources command_spawn;
      posix_spawnattr_setsigmask(&command_spawn.attr, &empty);
      posix_spawnattr_setsigdefault(&command_spawn.attr, &defaults);
      posix_spawnattr_setflags(&command_spawn.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
      plan.command_attributes = &command_spawn.attr;
      keeper = ::fork();
      if (keeper < 0) return std::unexpected(os_error(errno));
      if (keeper == 0) run_keeper(plan);
    }
    keepers.reset();
    errors->second.reset();
    // The write end closes when the command has been executed; an errno before that says why it was not.
    int error = 0;
    ssize_t got;
    while ((got = ::read(errors->first.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    child.pid_ = keeper;
    child.keeper_fd_ = ours.release();
    if (got == static_cast<ssize_t>(sizeof error)) {
      child.reset();  // ends the keeper (and the command, if it got as far as existing) and reaps it
      return std::unexpected(os_error(error));
    }
  } else {
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, options.program.c_str(), &spawn.actions, &spawn.attr, argv.data(),
                                own_env ? envp.data() : environ);
    if (rc != 0) return std::unexpected(os_error(rc));
    child.pid_ = pid;
  }
  child.stdin_fd_ = parent_ends[STDIN_FILENO].release();
  child.stdout_fd_ = parent_ends[STDOUT_FILENO].release();
  child.stderr_fd_ = parent_ends[STDERR_FILENO].release();
  return child;
}

void kill_process_group(pid_t pgid, int signal) {
  // Never with a pid of 0 or 1 or below: -0 and -1 would address our own group or every process we may signal.
  if (pgid > 1) ::kill(-pgid, signal);
}

ruvo::Result<ProcessOutput, std::error_code> run_process(const ProcessOptions& options,
                                                          std::optional<std::string_view> stdin_data,
                                                          const RunLimits& limits) {
  ProcessOptions run = options;
  if (stdin_data) run.stdin_mode = StreamMode::pipe;
  else if (run.stdin_mode == StreamMode::pipe) run.stdin_mode = StreamMode::null_device;  // nothing would feed it
  RUVO_ASSIGN_OR_RETURN(child, spawn_process(run));
  return child->communicate(stdin_data.value_or(std::string_view()), limits);
}

ruvo::Result<void, std::error_code> reap_in_background(ChildProcess child, std::function<void()> reaped) {
  // The child is moved into the thread only once it exists: a thread that cannot start leaves it here, to be killed
  // and reaped when it goes out of scope.
  auto handed = std::make_shared<ChildProcess>(std::move(child));
  try {
    std::thread([handed, reaped = std::move(reaped)] {
      (void)handed->wait();
      if (reaped) reaped();
    }).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(error.code());
  }
  return {};
}

void keep_process_private() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

ssize_t write_to_child(int fd, std::string_view data) { return write_without_sigpipe(fd, data.data(), data.size()); }

}  // namespace ruvo::platform
