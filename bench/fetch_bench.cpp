// ruvo-bench-fetch DIR [ROUNDS]: times `fetch` end to end through the dispatcher over git:// against `git fetch` into
// an identical copy of the same clone, both from one git daemon on 127.0.0.1, and prints the ratio of the medians.
// DIR is generated first when it does not exist: a served bare repository and a clone 20,000 commits behind it. Every
// round fetches into fresh copies of that clone, the two sides taking turns to go first. Build in Release; run on an otherwise idle machine.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "app_state.hpp"
#include "bench_repo.hpp"
#include "commands/dispatcher.hpp"
#include "fetch_repos.hpp"

namespace {

using namespace ruvo;
namespace fs = bench::fs;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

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

class Daemon {
 public:
  Daemon(const fs::path& base, const fs::path& pid_file) : pid_file_(pid_file) {
    port_ = free_loopback_port();
    bench::run_checked({"git", "daemon", "--reuseaddr", "--base-path=" + base.string(), "--export-all",
                        "--listen=127.0.0.1", "--port=" + std::to_string(port_), "--detach",
                        "--pid-file=" + pid_file.string(), base.string()});
    for (int i = 0; i < 500; ++i) {
      if (bench::run_process({"git", "ls-remote", url("served"), "main"}).status == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("git daemon did not answer");
  }
  ~Daemon() {
    std::ifstream in(pid_file_);
    pid_t pid = -1;
    if (in >> pid && pid > 0) ::kill(pid, SIGTERM);
  }
  std::string url(const std::string& name) const { return fmt::format("git://127.0.0.1:{}/{}.git", port_, name); }

 private:
  fs::path pid_file_;
  int port_ = 0;
};

// A fresh copy of the clone whose origin is the daemon's address.
std::string fresh_copy(const fs::path& from, const fs::path& to, const std::string& url) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  bench::run_checked({"git", "-C", to.string(), "remote", "set-url", "origin", url});
  return to.string();
}

std::string origin_main(const std::string& repo) {
  auto out = bench::run_checked({"git", "-C", repo, "rev-parse", "refs/remotes/origin/main"});
  return out.substr(0, out.find('\n'));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  try {
    const fs::path dir = fs::absolute(argv[1]);
    bench::isolate_environment(dir.parent_path() / (dir.filename().string() + "-home"));
    const bench::FetchShape shape;
    if (!fs::exists(dir)) {
      fmt::print("generating {} ...\n", dir.string());
      std::fflush(stdout);
      const auto start = Clock::now();
      bench::generate_fetch_repositories(dir, shape);
      fmt::print("generated in {:.1f} s\n", seconds_since(start));
    }
    Daemon daemon(dir, dir.parent_path() / (dir.filename().string() + "-daemon.pid"));
    const std::string url = daemon.url("served");
    const std::string served_tip =
        bench::run_checked({"git", "--git-dir=" + (dir / "served.git").string(), "rev-parse", "main"}).substr(0, 40);

    auto state = AppState::create();
    commands::Dispatcher dispatcher(state);
    const fs::path work = dir.parent_path() / (dir.filename().string() + "-runs");
    fs::create_directories(work);

    std::vector<double> git, ours;
    for (int round = 0; round < rounds; ++round) {
      const std::string plain = fresh_copy(dir / "behind", work / "git", url);
      const std::string ruvo = fresh_copy(dir / "behind", work / "ruvo", url);

      const auto time_git = [&] {
        const auto start = Clock::now();
        bench::run_checked({"git", "-C", plain, "fetch", "-q", "origin"});
        git.push_back(seconds_since(start));
      };
      const auto time_ours = [&] {
        if (auto opened = state->git_manager->value.open_repository(ruvo); !opened) {
          throw std::runtime_error("cannot open: " + opened.error().display());
        }
        const std::string expected = *state->git_manager->value.current_repo_path();
        const auto start = Clock::now();
        auto result = dispatcher.invoke("fetch", Json{{"expectedRepo", expected}});
        ours.push_back(seconds_since(start));
        if (!result) throw std::runtime_error("fetch failed: " + result.error());
        state->git_manager->value.close_repository();
      };
      // Alternating who goes first keeps caches warmed by the other run from favouring one side.
      if (round % 2 == 0) {
        time_git();
        time_ours();
      } else {
        time_ours();
        time_git();
      }

      if (origin_main(plain) != served_tip || origin_main(ruvo) != served_tip) {
        throw std::runtime_error("a fetch did not bring origin/main to the served tip");
      }
      fmt::print("round {}: git fetch {:7.1f} ms   fetch {:7.1f} ms\n", round + 1, git.back() * 1000, ours.back() * 1000);
      std::fflush(stdout);
    }
    fmt::print("{} commits behind, {} rounds: git fetch {:.1f} ms, fetch {:.1f} ms (medians), ratio {:.2f}\n",
               shape.new_commits, rounds, median(git) * 1000, median(ours) * 1000, median(ours) / median(git));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
