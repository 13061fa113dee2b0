#include "platform/keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

namespace ruvo::platform {
namespace {

[[noreturn]] void keeper_fail(int error_fd, int error) {
  [[maybe_unused]] const auto sent = ::write(error_fd, &error, sizeof error);
  ::_exit(127);
}

// The keeper ignores every signal that would end it (its tree would escape), except the faults of its own code; the
// command gets them all back at their defaults (KeeperPlan::command_attributes).
void ignore_ending_signals() {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    const bool fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP ||
                       sig == SIGSYS || sig == SIGABRT;
    action.sa_handler = !fault && sig != SIGCHLD ? SIG_IGN : SIG_DFL;
    ::sigaction(sig, &action, nullptr);  // the C library's own real-time signals refuse: nothing to do for them
  }
}

void close_range_of(unsigned first, unsigned last) {
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  rlimit limit{};
  const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::min<rlim_t>(limit.rlim_cur, 65536) : 4096;
  for (rlim_t fd = first; fd < top && fd <= last; ++fd) ::close(static_cast<int>(fd));
}

// Closes every descriptor from 3 up except the two given (the keeper holds no copy of the application's files).
void close_all_but(int keep_a, int keep_b) {
  const auto low = static_cast<unsigned>(std::min(keep_a, keep_b));
  const auto high = static_cast<unsigned>(std::max(keep_a, keep_b));
  if (low > 3) close_range_of(3, low - 1);
  close_range_of(low + 1, high - 1);
  close_range_of(high + 1, ~0U);
}

void connect_keeper_stream(const KeeperPlan& plan, int target) {
  const int source = plan.child_ends[target];
  switch (plan.modes[target]) {
    case StreamMode::inherit: return;
    case StreamMode::closed: ::close(target); return;
    case StreamMode::same_as_stdout:
      if (::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) keeper_fail(plan.error_fd, errno);
      return;
    case StreamMode::null_device: {
      const int fd = ::open("/dev/null", (target == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0 || ::dup2(fd, target) < 0) keeper_fail(plan.error_fd, errno);
      if (fd != target) ::close(fd);
      else ::fcntl(fd, F_SETFD, 0);
      return;
    }
    case StreamMode::pipe:
      if (source == target) {
        ::fcntl(source, F_SETFD, 0);
      } else if (::dup2(source, target) < 0) {
        keeper_fail(plan.error_fd, errno);
      }
      return;
  }
}

// The keeper's pid in decimal inside "/proc/self/task/<pid>/children" (a keeper has one thread).
void children_path(char (&path)[64]) {
  char digits[16];
  int count = 0;
  for (unsigned long value = static_cast<unsigned long>(::getpid()); value > 0 || count == 0; value /= 10) {
    digits[count++] = static_cast<char>('0' + value % 10);
  }
  const char head[] = "/proc/self/task/";
  const char tail[] = "/children";
  std::size_t at = 0;
  for (const char c : std::string_view(head)) path[at++] = c;
  while (count > 0) path[at++] = digits[--count];
  for (const char c : std::string_view(tail)) path[at++] = c;
  path[at] = '\0';
}

// Sends SIGKILL to every child of the keeper's, by their numbers in the kernel's list (children that are already
// zombies get it harmlessly; their numbers stay ours until reaped). Where the kernel has no such list, every process
// is sent it whose parent is the keeper.
void kill_children() {
  char path[64];
  children_path(path);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[4096];
    long pid = 0;
    bool digits = false;
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] >= '0' && buffer[i] <= '9') {
          pid = pid * 10 + (buffer[i] - '0');
          digits = true;
        } else {
          if (digits && pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
          pid = 0;
          digits = false;
        }
      }
    }
    if (digits && pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::close(fd);
    return;
  }
  // No list: scan /proc for processes whose parent (the fourth field of stat) is the keeper.
  const pid_t self = ::getpid();
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  alignas(8) char entries[8192];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      struct Entry {
        std::uint64_t ino;
        std::int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* entry = reinterpret_cast<const Entry*>(entries + at);
      at += entry->reclen;
      long pid = 0;
      const char* c = entry->name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || pid <= 1) continue;
      char stat[4096];
      const int stat_fd = ::openat(proc, entry->name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (stat_fd < 0) continue;
      const int file = ::openat(stat_fd, "stat", O_RDONLY | O_CLOEXEC);
      ::close(stat_fd);
      if (file < 0) continue;
      const ssize_t n = ::read(file, stat, sizeof stat - 1);
      ::close(file);
      if (n <= 0) continue;
      // "pid (name) state ppid ...": the name may hold anything, so parse from its last ")".
      ssize_t close_paren = n - 1;
      while (close_paren > 0 && stat[close_paren] != ')') --close_paren;
      ssize_t at_ppid = close_paren + 4;  // ") S "
      long ppid = 0;
      for (; at_ppid < n && stat[at_ppid] >= '0' && stat[at_ppid] <= '9'; ++at_ppid) ppid = ppid * 10 + (stat[at_ppid] - '0');
      if (ppid == self) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  ::close(proc);
}

long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

ExitStatus decode_status(int status) {
  if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return ExitStatus{-1, WTERMSIG(status)};
  return ExitStatus{-1, 0};
}

[[noreturn]] void run_keeper(const KeeperPlan& plan) {
  ignore_ending_signals();
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &child_signal, nullptr);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) keeper_fail(plan.error_fd, errno);
  if (plan.new_session) {
    if (::setsid() < 0) keeper_fail(plan.error_fd, errno);
  } else if (plan.new_process_group) {
    if (::setpgid(0, 0) != 0) keeper_fail(plan.error_fd, errno);
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) keeper_fail(plan.error_fd, errno);
  for (int target = 0; target < 3; ++target) connect_keeper_stream(plan, target);
  close_all_but(plan.control_fd, plan.error_fd);
  const int child_events = ::signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);
  if (child_events < 0) keeper_fail(plan.error_fd, errno);

  // posix_spawn starts the command without copying the keeper, itself a copy of the whole application: a second
  // fork cost as much as the first again (its page tables, then their teardown at the exec). The C library's spawn
  // shares the keeper's memory until the exec, allocates nothing and takes no lock.
  pid_t command = -1;
  if (const int rc = ::posix_spawn(&command, plan.path, nullptr, plan.command_attributes, plan.argv, plan.envp);
      rc != 0) {
    keeper_fail(plan.error_fd, rc);
  }
  ::close(plan.error_fd);
  // The keeper holds no end of the command's streams, so they end when the command's tree lets go of them.
  if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int target = 0; target < 3; ++target) ::dup2(null, target);
    if (null > 2) ::close(null);
  }

  bool told = false;
  // Reaps every child that has ended and tells the application the command's status; false once none is left.
  const auto reap_ended = [&]() {
    for (;;) {
      int status = 0;
      const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
      if (reaped < 0 && errno == EINTR) continue;
      if (reaped < 0) return false;
      if (reaped == 0) return true;
      if (reaped == command && !told) {
        const ExitStatus decoded = decode_status(status);
        const int message[2] = {decoded.code, decoded.signal};
        [[maybe_unused]] const auto sent = ::send(plan.control_fd, message, sizeof message, MSG_NOSIGNAL);
        told = true;
      }
    }
  };
  const auto drain_child_events = [&]() {
    signalfd_siginfo info[8];
    while (::read(child_events, info, sizeof info) > 0) {
    }
  };

  // Until the application asks for the end (any message, or the end of its socket: it closed it or is gone).
  for (;;) {
    pollfd watched[2] = {{plan.control_fd, POLLIN, 0}, {child_events, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[1].revents != 0) {
      drain_child_events();
      reap_ended();
    }
    if (watched[0].revents != 0) break;
  }
  // The command ended by itself before the application let go: what it left running is not ours to end.
  reap_ended();
  if (told && plan.release_tree_after_exit) ::_exit(0);
  // A command still running may clean up first (git removes its lock files on SIGTERM), for a bounded time.
  if (!told && plan.term_grace_ms > 0) {
    ::kill(command, SIGTERM);
    const long deadline = monotonic_ms() + plan.term_grace_ms;
    for (long left = plan.term_grace_ms; !told && left > 0; left = deadline - monotonic_ms()) {
      pollfd watched{child_events, POLLIN, 0};
      ::poll(&watched, 1, static_cast<int>(left));
      drain_child_events();
      if (!reap_ended()) break;
    }
  }
  // End the whole tree: orphans of the processes killed here come to the keeper and are killed in the next round.
  for (;;) {
    kill_children();
    if (!reap_ended()) break;
    pollfd watched{child_events, POLLIN, 0};
    ::poll(&watched, 1, 10);  // a child's end wakes it; the tick catches orphans that arrived without one
    drain_child_events();
  }
  ::_exit(0);
}

}  // namespace ruvo::platform
