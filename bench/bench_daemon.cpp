/*
 * Runs a detached git daemon on a loopback port for the lifetime of one object, turns a transport
 * choice into an address for the same repository, and reports processor time and peak memory. The
 * constructor picks the port, starts the daemon and returns once a probe repository answers, so
 * url() can be used as soon as construction succeeds. The destructor finds the daemon again
 * through its pid file.
 */
#include "bench_daemon.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "bench_repo.hpp"

namespace ruvo::bench {
namespace {

// Binding to port 0 makes the kernel choose an unused port, which getsockname reads back. The
// socket is closed before returning so that the daemon can bind the same number.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

Daemon::Daemon(const fs::path& base, const fs::path& pid_file, const std::string& probe, bool receive_pack)
    : pid_file_(pid_file) {
  port_ = free_loopback_port();
  std::vector<std::string> command = {"git", "daemon", "--reuseaddr", "--base-path=" + base.string(), "--export-all",
                                      "--listen=127.0.0.1", "--port=" + std::to_string(port_), "--detach",
                                      "--pid-file=" + pid_file.string()};
  if (receive_pack) command.emplace_back("--enable=receive-pack");
  command.push_back(base.string());
  run_checked(command);
  // The detached start can return before the daemon listens, so ls-remote is retried up to 500
  // times with 10 ms between tries: at least 5 seconds pass before giving up.
  for (int i = 0; i < 500; ++i) {
    if (run_process({"git", "ls-remote", url(probe)}).status == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("git daemon did not answer");
}

Daemon::~Daemon() {
  // A detached daemon is no child of this process, so its pid comes from the file. Without a
  // readable pid nothing is signalled; the test for a positive number matters because kill()
  // treats 0 and negative values as process groups.
  std::ifstream in(pid_file_);
  pid_t pid = -1;
  if (in >> pid && pid > 0) ::kill(pid, SIGTERM);
}

std::string Daemon::url(const std::string& name) const { return fmt::format("git://127.0.0.1:{}/{}.git", port_, name); }

std::optional<Transport> transport_argument(int argc, char** argv, int index) {
  if (argc <= index) return Transport::git;
  const std::string_view name = argv[index];
  if (name == "git") return Transport::git;
  if (name == "file") return Transport::file;
  if (name == "path") return Transport::path;
  std::fprintf(stderr, "unknown transport '%s': git, file or path\n", argv[index]);
  return std::nullopt;
}

const char* transport_name(Transport transport) {
  switch (transport) {
    case Transport::git: return "git://";
    case Transport::file: return "file://";
    case Transport::path: return "a plain path";
  }
  return "";
}

std::string transport_url(Transport transport, const Daemon& daemon, const std::string& name,
                          const std::filesystem::path& repo) {
  switch (transport) {
    case Transport::git: return daemon.url(name);
    case Transport::file: return "file://" + std::filesystem::absolute(repo).string();
    case Transport::path: return std::filesystem::absolute(repo).string();
  }
  return "";
}

double processor_seconds() {
  rusage self{};
  rusage children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) + seconds(children.ru_stime);
}

std::string peak_memory_text() {
  rusage self{};
  rusage children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  // Linux gives ru_maxrss in kilobytes, and the integer division rounds down: 2047 prints as 1 MB.
  // The children's figure is the largest single child, not a sum.
  return fmt::format("peak RSS: this process {} MB, largest child {} MB", self.ru_maxrss / 1024, children.ru_maxrss / 1024);
}

}  // namespace ruvo::bench
