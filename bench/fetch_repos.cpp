/*
 * Builds the two repositories for the fetch timings and runs the git daemon that serves one of
 * them. Generation feeds synthetic history to `git fast-import` in two parts and clones between
 * them, so the clone lacks exactly the second part. The daemon is started on a loopback port
 * picked at run time and is reached afterwards only through its URL and its pid file. `served.git`
 * must exist below the base folder before the daemon is constructed, because the constructor waits
 * until that repository answers.
 */
#include "fetch_repos.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/core.h>

#include "bench_repo.hpp"

namespace ruvo::bench {
namespace {

// Commits `first` .. `last` (inclusive) on main, each rewriting one file; the first commit of all starts the branch.
std::string commit_stream(int first, int last, const FetchShape& shape) {
  std::string stream;
  for (int n = first; n <= last; ++n) {
    const std::string content = fmt::format("line of commit {}\nfile {}\n", n, n % shape.files);
    const std::string message = fmt::format("commit {}\n", n);
    stream += fmt::format("commit refs/heads/main\ncommitter Bench <bench@example.com> {} +0000\ndata {}\n{}",
                          1700000000 + n, message.size(), message);
    // A new fast-import process does not continue an existing branch by itself; without this line
    // the second part would start from a root commit.
    if (n == first && first > 1) stream += "from refs/heads/main^0\n";
    // With 20,000 files, commit 20,001 rewrites dir1/file1.txt, which commit 1 created.
    stream += fmt::format("M 100644 inline dir{}/file{}.txt\ndata {}\n{}\n", n % 20, n % shape.files, content.size(), content);
  }
  return stream + "done\n";
}

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // The port stays zero, so the kernel picks a free one at bind and getsockname reads it back.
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

ServingDaemon::ServingDaemon(const fs::path& base, const fs::path& pid_file) : pid_file_(pid_file) {
  port_ = free_loopback_port();
  run_checked({"git", "daemon", "--reuseaddr", "--base-path=" + base.string(), "--export-all", "--listen=127.0.0.1",
               "--port=" + std::to_string(port_), "--detach", "--pid-file=" + pid_file.string(), base.string()});
  // `--detach` can return before the daemon accepts connections, so poll, sleeping about five
  // seconds in total before giving up.
  for (int i = 0; i < 500; ++i) {
    if (run_process({"git", "ls-remote", url("served"), "main"}).status == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("git daemon did not answer");
}

ServingDaemon::~ServingDaemon() {
  std::ifstream in(pid_file_);
  pid_t pid = -1;
  // The check keeps kill from getting 0 or -1, which would signal a whole group of processes.
  if (in >> pid && pid > 0) ::kill(pid, SIGTERM);
}

std::string ServingDaemon::url(const std::string& name) const {
  return fmt::format("git://127.0.0.1:{}/{}.git", port_, name);
}

void generate_fetch_repositories(const fs::path& dir, const FetchShape& shape) {
  if (fs::exists(dir)) throw std::runtime_error(dir.string() + " exists already");
  fs::create_directories(dir);
  const std::string served = (dir / "served.git").string();
  const std::string behind = (dir / "behind").string();
  run_checked({"git", "init", "-q", "--bare", "-b", "main", served});
  run_checked({"git", "--git-dir=" + served, "fast-import", "--quiet", "--done"}, commit_stream(1, shape.base_commits, shape));
  // `--no-local` sends the objects through the normal transport instead of hard-linking or copying
  // the served repository's files.
  run_checked({"git", "clone", "-q", "--no-local", served, behind});
  run_checked({"git", "--git-dir=" + served, "fast-import", "--quiet", "--done"},
              commit_stream(shape.base_commits + 1, shape.base_commits + shape.new_commits, shape));
  // Served as a daemon would serve a real project: one pack.
  run_checked({"git", "--git-dir=" + served, "repack", "-a", "-d", "-q"});
}

}  // namespace ruvo::bench
