/*
 * Forks processes and measures them from outside: the parent takes the wall time around the fork
 * and the wait, and wait4 supplies the resource usage of exactly that child. Output goes through a
 * file, which is read back only after the clock has stopped.
 */
#include "bench_process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace ruvo::bench {

double cpu_seconds(const rusage& usage) {
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Spawned spawn_measured(const std::vector<std::string>& argv, const fs::path& out_file, const fs::path& in_file) {
  std::vector<char*> args;
  // The pointers borrow the strings of `argv`, which outlive the call; execvp needs the closing
  // null pointer.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  Spawned result;
  std::fflush(stdout);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
  if (pid == 0) {
    const int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child leaves with _exit, so the parent's exit handlers and buffers are not run a second
    // time. A failed redirection or exec shows up as status 127.
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(127);
    if (!in_file.empty()) {
      const int in = ::open(in_file.c_str(), O_RDONLY);
      if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) ::_exit(127);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (::wait4(pid, &status, 0, &result.usage) != pid) throw std::runtime_error("cannot wait for " + argv[0]);
  result.wall = seconds_since(start);
  // A child ended by a signal has no exit code and is reported as -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(out_file, std::ios::binary);
  result.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return result;
}

void in_child(const std::function<void()>& body) {
  // Text still buffered here would be copied into the child and printed twice, because the child
  // flushes its stdout too.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot fork");
  if (pid == 0) {
    int code = run_reporting_errors(body);
    std::fflush(stdout);
    ::_exit(code);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the child process failed");
  }
}

double own_peak_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number follows the six characters of the label, in kB; atof skips the blanks and stops
    // at the unit, so 204800 kB gives 200.
    if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

}  // namespace ruvo::bench
