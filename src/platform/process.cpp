#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

extern char** environ;

namespace ruvo::platform {
namespace {

std::error_code os_error(int error_number) { return {error_number, std::system_category()}; }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A pipe whose both ends are close-on-exec; posix_spawn's dup2 clears the flag on the child's copy only.
std::expected<std::pair<UniqueFd, UniqueFd>, std::error_code> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The child's environment: the application's, less the removed and reassigned names, plus the assignments.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view name = env_name(*entry);
    const bool removed = std::ranges::find(options.env_remove, name) != options.env_remove.end();
    const bool replaced = std::ranges::any_of(options.env_set, [&](const auto& kv) { return kv.first == name; });
    if (!removed && !replaced) env.emplace_back(*entry);
  }
  for (const auto& [name, value] : options.env_set) env.push_back(name + "=" + value);
  return env;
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
std::expected<void, std::error_code> connect_stream(SpawnResources& spawn, int target, StreamMode mode,
                                                    UniqueFd& parent_end, UniqueFd& child_end) {
  switch (mode) {
    case StreamMode::inherit: return {};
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

}  // namespace

std::expected<SpawnedProcess, std::error_code> spawn_process(const ProcessOptions& options) {
  // A NUL byte would silently cut an argument short and change what runs.
  if (options.program.empty() || has_nul(options.program) || (options.cwd && has_nul(*options.cwd)) ||
      std::ranges::any_of(options.args, has_nul) || std::ranges::any_of(options.env_remove, has_nul) ||
      std::ranges::any_of(options.env_set, [](const auto& kv) {
        return kv.first.empty() || has_nul(kv.first) || kv.first.find('=') != std::string::npos || has_nul(kv.second);
      })) {
    return std::unexpected(os_error(EINVAL));
  }

  SpawnResources spawn;
  SpawnedProcess child;
  UniqueFd child_stdin, child_stdout, child_stderr;
  if (auto ok = connect_stream(spawn, STDIN_FILENO, options.stdin_mode, child.stdin_fd, child_stdin); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = connect_stream(spawn, STDOUT_FILENO, options.stdout_mode, child.stdout_fd, child_stdout); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = connect_stream(spawn, STDERR_FILENO, options.stderr_mode, child.stderr_fd, child_stderr); !ok) {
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

  const bool edit_env = !options.env_remove.empty() || !options.env_set.empty();
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  if (edit_env) {
    env_storage = child_environment(options);
    envp.reserve(env_storage.size() + 1);
    for (auto& entry : env_storage) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, options.program.c_str(), &spawn.actions, &spawn.attr, argv.data(),
                              edit_env ? envp.data() : environ);
  if (rc != 0) return std::unexpected(os_error(rc));
  child.pid = pid;
  return child;
}

std::expected<ExitStatus, std::error_code> wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  return decode_status(status);
}

std::expected<std::optional<ExitStatus>, std::error_code> try_wait(pid_t pid) {
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid, &status, WNOHANG)) < 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  if (reaped == 0) return std::optional<ExitStatus>();
  return std::optional<ExitStatus>(decode_status(status));
}

void kill_process_group(pid_t pgid, int signal) {
  // Never with a pid of 0 or 1 or below: -0 and -1 would address our own group or every process we may signal.
  if (pgid > 1) ::kill(-pgid, signal);
}

std::expected<ProcessOutput, std::error_code> run_process(const ProcessOptions& options,
                                                          std::optional<std::string_view> stdin_data) {
  ProcessOptions run = options;
  run.stdin_mode = stdin_data ? StreamMode::pipe : StreamMode::null_device;
  run.stdout_mode = StreamMode::pipe;
  run.stderr_mode = StreamMode::pipe;
  auto spawned = spawn_process(run);
  if (!spawned) return std::unexpected(spawned.error());
  SpawnedProcess child = std::move(*spawned);

  ProcessOutput output;
  std::string_view pending_input = stdin_data.value_or(std::string_view());
  if (child.stdin_fd.valid()) {
    if (pending_input.empty()) {
      child.stdin_fd.reset();
    } else {
      ::fcntl(child.stdin_fd.get(), F_SETFL, ::fcntl(child.stdin_fd.get(), F_GETFL) | O_NONBLOCK);
    }
  }

  // One loop serves all three pipes, so neither a full output pipe nor unread input can stall the child.
  std::error_code failure;
  char buffer[65536];
  while (child.stdin_fd.valid() || child.stdout_fd.valid() || child.stderr_fd.valid()) {
    pollfd fds[3];
    UniqueFd* owners[3];
    std::string* sinks[3];
    nfds_t count = 0;
    auto add = [&](UniqueFd& fd, short events, std::string* sink) {
      if (!fd.valid()) return;
      fds[count] = pollfd{fd.get(), events, 0};
      owners[count] = &fd;
      sinks[count] = sink;
      ++count;
    };
    add(child.stdin_fd, POLLOUT, nullptr);
    add(child.stdout_fd, POLLIN, &output.out);
    add(child.stderr_fd, POLLIN, &output.err);
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      failure = os_error(errno);
      break;
    }
    for (nfds_t i = 0; i < count && !failure; ++i) {
      if (fds[i].revents == 0) continue;
      if (sinks[i] == nullptr) {
        const ssize_t n = write_without_sigpipe(fds[i].fd, pending_input.data(), pending_input.size());
        if (n > 0) {
          pending_input.remove_prefix(static_cast<size_t>(n));
          if (pending_input.empty()) owners[i]->reset();  // end of input for the child
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
          continue;
        } else {
          owners[i]->reset();  // the child stopped reading; what it did not take is dropped
        }
        continue;
      }
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        owners[i]->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        failure = os_error(errno);
      }
    }
    if (failure) break;
  }

  if (failure) {
    if (run.new_process_group) kill_process_group(child.pid, SIGKILL);
    ::kill(child.pid, SIGKILL);
    (void)wait_for_exit(child.pid);
    return std::unexpected(failure);
  }
  auto status = wait_for_exit(child.pid);
  if (!status) return std::unexpected(status.error());
  output.status = *status;
  return output;
}

}  // namespace ruvo::platform
