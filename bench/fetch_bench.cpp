// ruvo-bench-fetch DIR [ROUNDS [git|file|path]]: times `fetch` end to end through the dispatcher against `git fetch`
// into an identical copy of the same clone, both from one served repository reached over git:// (one git daemon on
// 127.0.0.1, the default), a file:// URL or a plain path, and prints the ratio of the medians and the peak memory.
// DIR is generated first when it does not exist: a served bare repository and a clone 20,000 commits behind it. Every
// round fetches into fresh copies of that clone, the two sides taking turns to go first. Build in Release; run on an otherwise idle machine.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <fmt/core.h>

#include "app/app_state.hpp"
#include "bench_daemon.hpp"
#include "bench_repo.hpp"
#include "bench_timing.hpp"
#include "commands/dispatcher.hpp"
#include "git/git_manager.hpp"
#include "fetch_repos.hpp"

namespace {

using namespace ruvo;
namespace fs = bench::fs;
using bench::Clock;
using bench::median;
using bench::seconds_since;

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
  const auto transport = bench::transport_argument(argc, argv, 3);
  if (!transport) return 2;
  return bench::run_driver(argc, argv, 5, [&](const bench::fs::path& dir, int rounds) {
    const bench::FetchShape shape;
    bench::generate_once(dir, fmt::format("generating {} ...", dir.string()),
                         [&] { bench::generate_fetch_repositories(dir, shape); });
    bench::Daemon daemon(dir, dir.parent_path() / (dir.filename().string() + "-daemon.pid"), "served");
    const std::string url = bench::transport_url(*transport, daemon, "served", dir / "served.git");
    const std::string served_tip =
        bench::run_checked({"git", "--git-dir=" + (dir / "served.git").string(), "rev-parse", "main"}).substr(0, 40);

    auto state = app::AppState::create();
    commands::Dispatcher dispatcher(state);
    const fs::path work = dir.parent_path() / (dir.filename().string() + "-runs");
    fs::create_directories(work);

    std::vector<double> git, ours, git_cpu, ours_cpu;
    for (int round = 0; round < rounds; ++round) {
      const std::string plain = fresh_copy(dir / "behind", work / "git", url);
      const std::string ruvo = fresh_copy(dir / "behind", work / "ruvo", url);

      const auto time_git = [&] {
        const double cpu = bench::processor_seconds();
        const auto start = Clock::now();
        bench::run_checked({"git", "-C", plain, "fetch", "-q", "origin"});
        git.push_back(seconds_since(start));
        git_cpu.push_back(bench::processor_seconds() - cpu);
      };
      const auto time_ours = [&] {
        bench::open_repository(*state, ruvo);
        const std::string expected = *state->git_manager->value.current_repo_path();
        const double cpu = bench::processor_seconds();
        const auto start = Clock::now();
        auto result = dispatcher.invoke("fetch", Json{{"expectedRepo", expected}});
        ours.push_back(seconds_since(start));
        ours_cpu.push_back(bench::processor_seconds() - cpu);
        if (!result) throw std::runtime_error("fetch failed: " + result.error());
        state->git_manager->value.close_repository();
      };
      bench::run_alternating(round, time_git, time_ours);

      if (origin_main(plain) != served_tip || origin_main(ruvo) != served_tip) {
        throw std::runtime_error("a fetch did not bring origin/main to the served tip");
      }
      fmt::print("round {}: git fetch {:7.1f} ms   fetch {:7.1f} ms\n", round + 1, git.back() * 1000, ours.back() * 1000);
      std::fflush(stdout);
    }
    fmt::print("{} commits behind over {}, {} rounds: git fetch {:.1f} ms, fetch {:.1f} ms (medians), ratio {:.2f}\n",
               shape.new_commits, bench::transport_name(*transport), rounds, median(git) * 1000, median(ours) * 1000,
               median(ours) / median(git));
    fmt::print("processor time: git fetch {:.1f} ms, fetch {:.1f} ms (medians), ratio {:.2f}\n", median(git_cpu) * 1000,
               median(ours_cpu) * 1000, median(ours_cpu) / median(git_cpu));
    fmt::print("{}\n", bench::peak_memory_text());
  }, "[ROUNDS [git|file|path]]");
}
