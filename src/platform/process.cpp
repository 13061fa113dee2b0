#include "platform/process.hpp"
#include "result.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <dirent.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <set>

#include <fmt/core.h>

extern char** environ;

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

// A fresh "RUVO_PROCESS_MARK=<128 random bits in hex>" entry (ProcessOptions::kill_marked_descendants).
ruvo::Result<std::string, std::error_code> process_mark() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    got += static_cast<std::size_t>(n);
  }
  std::string mark = "RUVO_PROCESS_MARK=";
  for (unsigned char b : bytes) mark += fmt::format("{:02x}", b);
  return mark;
}

ExitStatus decode_status(int status) {
  if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return ExitStatus{-1, WTERMSIG(status)};
  return ExitStatus{-1, 0};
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

// Connects child fd `target` as `mode` asks; with a pipe the parent's end goes to `parent_end`.
ruvo::Result<void, std::error_code> connect_stream(SpawnResources& spawn, int target, StreamMode mode, UniqueFd& parent_end,
                                                    UniqueFd& child_end) {
  switch (mode) {
    case StreamMode::inherit: return {};
    case StreamMode::closed: {
      // The C library ignores a close of a descriptor that is not open, so this also works when ours is closed.
      if (int rc = posix_spawn_file_actions_addclose(&spawn.actions, target); rc != 0) {
        return std::unexpected(os_error(rc));
      }
      return {};
    }
    case StreamMode::same_as_stdout: {
      // File actions run in order, and standard output was connected before.
      if (target != STDERR_FILENO) return std::unexpected(os_error(EINVAL));
      if (int rc = posix_spawn_file_actions_adddup2(&spawn.actions, STDOUT_FILENO, STDERR_FILENO); rc != 0) {
        return std::unexpected(os_error(rc));
      }
      return {};
    }
    case StreamMode::null_device: {
      const int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
      if (int rc = posix_spawn_file_actions_addopen(&spawn.actions, target, "/dev/null", flags, 0); rc != 0) {
        return std::unexpected(os_error(rc));
      }
      return {};
    }
    case StreamMode::pipe: {
      auto fds = make_pipe();
      if (!fds) return std::unexpected(fds.error());
      if (target == STDIN_FILENO) {
        parent_end = std::move(fds->second);
        child_end = std::move(fds->first);
      } else {
        parent_end = std::move(fds->first);
        child_end = std::move(fds->second);
      }
      if (int rc = posix_spawn_file_actions_adddup2(&spawn.actions, child_end.get(), target); rc != 0) {
        return std::unexpected(os_error(rc));
      }
      return {};
    }
  }
  return {};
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

// Serves one child: feeds input, collects outputs, notices its end (through a pidfd, or a short tick where the
// kernel has none), and kills it on time-out or stop. Returns when the pipes are done and the child has ended.
class Supervisor {
 public:
  // With serve_pipes false the child's pipes are left to the caller: only its end and the limits are watched.
  Supervisor(ChildProcess& child, const RunLimits& limits, bool serve_pipes)
      : child_(child), limits_(limits), serve_pipes_(serve_pipes) {
    if (limits.timeout) deadline_ = Clock::now() + *limits.timeout;
    // Through syscall(2): this C library's header declares pidfd_open without C linkage for C++. The descriptor is
    // close-on-exec by default.
    pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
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
      if (!ended_) add(pidfd_.get(), POLLIN);
      if (!ended_ && !killed_) add(wake_.get(), POLLIN);

      int timeout = -1;
      auto sooner = [&](int ms) { timeout = timeout < 0 ? ms : std::min(timeout, ms); };
      if (ended_) sooner(poll_timeout(now, *drain_until_));
      if (!ended_ && !killed_ && deadline_) sooner(poll_timeout(now, *deadline_));
      if (!ended_ && pidfd_.get() < 0) sooner(20);  // no pidfd: look again shortly

      if (::poll(fds, count, timeout) < 0) {
        if (errno == EINTR) continue;
        return fail(os_error(errno));
      }
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        const int fd = fds[i].fd;
        if (fd == pidfd_.get()) {
          ended_ = true;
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
      if (!ended_ && pidfd_.get() < 0 && has_ended(child_.pid())) ended_ = true;
    }
  }

 private:
  void check_limits(Clock::time_point now) {
    if (killed_) return;
    const bool stop = limits_.stop.stop_requested();
    if (!stop && !(deadline_ && now >= *deadline_)) return;
    // A child that has already ended by itself was neither timed out nor stopped.
    if (has_ended(child_.pid())) {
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
  UniqueFd pidfd_;
  UniqueFd wake_;
  std::optional<std::stop_callback<WakeWriter>> on_stop_;
  bool ended_ = false;
  bool killed_ = false;
  RunEnd end_ = RunEnd::exited;
};

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      leads_group_(std::exchange(other.leads_group_, false)),
      mark_(std::exchange(other.mark_, std::string())),
      reaped_(std::exchange(other.reaped_, false)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    leads_group_ = std::exchange(other.leads_group_, false);
    mark_ = std::exchange(other.mark_, std::string());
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
    kill(SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  pid_ = -1;
  leads_group_ = false;
  mark_.clear();
  reaped_ = false;
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }
void ChildProcess::close_stdout() { close_fd(stdout_fd_); }
void ChildProcess::close_stderr() { close_fd(stderr_fd_); }

void ChildProcess::kill(int signal) {
  // Only before reaping: afterwards the number may already name someone else's process (or group).
  if (pid_ <= 1 || reaped_) return;
  if (leads_group_) kill_process_group(pid_, signal);
  ::kill(pid_, signal);  // also when it has left its group
  // Descendants that left the group or the session still carry the mark.
  if (!mark_.empty()) kill_marked_processes(mark_, signal);
}

ruvo::Result<std::optional<ExitStatus>, std::error_code> ChildProcess::try_wait() {
  if (pid_ <= 0 || reaped_) return std::unexpected(os_error(ECHILD));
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
  if (limits.timeout || limits.stop.stop_possible()) {
    Supervisor supervisor(*this, limits, false);
    auto end = supervisor.run({}, nullptr);
    if (!end) return std::unexpected(end.error());
    outcome.end = *end;
  }
  auto status = reap(pid_);
  if (!status) return std::unexpected(status.error());
  reaped_ = true;
  outcome.status = *status;
  return outcome;
}

ruvo::Result<ProcessOutput, std::error_code> ChildProcess::communicate(std::string_view input,
                                                                        const RunLimits& limits) {
  if (pid_ <= 0 || reaped_) return std::unexpected(os_error(ECHILD));
  ProcessOutput output;
  Supervisor supervisor(*this, limits, true);
  auto end = supervisor.run(input, &output);
  // The unreaped child still holds its pid, so its group id cannot have been handed to anyone else yet.
  if (output.pipes_held_open && limits.kill_group_left_holding_pipes && leads_group_) kill_process_group(pid_, SIGKILL);
  close_stdin();
  close_stdout();
  close_stderr();
  auto status = reap(pid_);  // the child has ended (or been killed) by now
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

  SpawnResources spawn;
  UniqueFd parent_stdin, parent_stdout, parent_stderr;
  UniqueFd child_stdin, child_stdout, child_stderr;
  if (auto ok = connect_stream(spawn, STDIN_FILENO, options.stdin_mode, parent_stdin, child_stdin); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = connect_stream(spawn, STDOUT_FILENO, options.stdout_mode, parent_stdout, child_stdout); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = connect_stream(spawn, STDERR_FILENO, options.stderr_mode, parent_stderr, child_stderr); !ok) {
    return std::unexpected(ok.error());
  }
  if (options.cwd) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&spawn.actions, options.cwd->c_str()); rc != 0) {
      return std::unexpected(os_error(rc));
    }
  }

  // The child starts with no blocked signals and default dispositions: an application that ignores SIGPIPE must not
  // hand that on to git or a shell.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&spawn.attr, &empty);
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

  std::string mark;
  if (options.kill_marked_descendants) {
    auto made = process_mark();
    if (!made) return std::unexpected(made.error());
    mark = std::move(*made);
  }
  const bool own_env = options.environment || !options.env_remove.empty() || !options.env_set.empty() || !mark.empty();
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  if (own_env) {
    env_storage = child_environment(options);
    if (!mark.empty()) env_storage.push_back(mark);
    envp.reserve(env_storage.size() + 1);
    for (auto& entry : env_storage) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, options.program.c_str(), &spawn.actions, &spawn.attr, argv.data(),
                              own_env ? envp.data() : environ);
  if (rc != 0) return std::unexpected(os_error(rc));
  ChildProcess child;
  child.pid_ = pid;
  child.leads_group_ = options.new_session || options.new_process_group;
  child.mark_ = std::move(mark);
  child.stdin_fd_ = parent_stdin.release();
  child.stdout_fd_ = parent_stdout.release();
  child.stderr_fd_ = parent_stderr.release();
  return child;
}

void kill_process_group(pid_t pgid, int signal) {
  // Never with a pid of 0 or 1 or below: -0 and -1 would address our own group or every process we may signal.
  if (pgid > 1) ::kill(-pgid, signal);
}

std::size_t kill_marked_processes(std::string_view entry, int signal) {
  if (entry.empty()) return 0;
  std::string needle;
  needle.reserve(entry.size() + 2);
  needle += '\0';
  needle += entry;
  needle += '\0';
  const pid_t self = ::getpid();
  std::set<pid_t> signalled;
  // Each round catches what was forked while the one before ran; a process can only fork a bounded number of times
  // before its SIGKILL lands, so rounds soon find nothing new.
  for (int round = 0; round < 100; ++round) {
    bool found = false;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) break;
    while (const dirent* item = ::readdir(proc)) {
      char* end = nullptr;
      const long number = std::strtol(item->d_name, &end, 10);
      if (end == item->d_name || *end != '\0' || number <= 1 || number == self) continue;
      const auto pid = static_cast<pid_t>(number);
      if (signalled.contains(pid)) continue;
      // The pidfd pins the process: if the number is reused after this, the environment read below is another
      // process's and the signal through the pidfd reaches nobody.
      UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (pidfd.get() < 0 && errno != ENOSYS) continue;
      UniqueFd environ_fd(::open(fmt::format("/proc/{}/environ", pid).c_str(), O_RDONLY | O_CLOEXEC));
      if (environ_fd.get() < 0) continue;
      std::string text(1, '\0');
      char buffer[16384];
      for (;;) {
        const ssize_t n = ::read(environ_fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
      }
      if (text.back() != '\0') text += '\0';
      if (text.find(needle) == std::string::npos) continue;
      if (pidfd.get() >= 0) {
        ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0);
      } else {
        ::kill(pid, signal);
      }
      signalled.insert(pid);
      found = true;
    }
    ::closedir(proc);
    if (!found) break;
  }
  return signalled.size();
}

ruvo::Result<ProcessOutput, std::error_code> run_process(const ProcessOptions& options,
                                                          std::optional<std::string_view> stdin_data,
                                                          const RunLimits& limits) {
  ProcessOptions run = options;
  if (stdin_data) run.stdin_mode = StreamMode::pipe;
  else if (run.stdin_mode == StreamMode::pipe) run.stdin_mode = StreamMode::null_device;  // nothing would feed it
  auto child = spawn_process(run);
  if (!child) return std::unexpected(child.error());
  return child->communicate(stdin_data.value_or(std::string_view()), limits);
}

ssize_t write_to_child(int fd, std::string_view data) { return write_without_sigpipe(fd, data.data(), data.size()); }

}  // namespace ruvo::platform
