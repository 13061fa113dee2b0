// ruvo-bench-clone DIR [ROUNDS]: times `clone_repository` through the dispatcher against `git clone` of the same
// repository over git:// from one git daemon on 127.0.0.1 (50,000 commits, 20,000 files, one pack; generated into
// DIR on the first run) and counts the "clone-progress" events the page would receive. The two sides take turns to go
// first; medians and the median of the pairs' ratios. Build in Release; run on an otherwise idle machine.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/core.h>

#include "app/app_state.hpp"
#include "bench_repo.hpp"
#include "bench_timing.hpp"
#include "commands/dispatcher.hpp"
#include "bench_daemon.hpp"
#include "fetch_repos.hpp"
#include "platform/event_sink.hpp"

namespace {

using namespace ruvo;
namespace fs = bench::fs;
using bench::Clock;
using bench::median;
using bench::seconds_since;

std::string head_of(const fs::path& repo) {
  return bench::run_checked({"git", "-C", repo.string(), "rev-parse", "HEAD"}).substr(0, 40);
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_driver(argc, argv, 5, [&](const bench::fs::path& dir, int rounds) {
    const bench::FetchShape shape{.base_commits = 200, .new_commits = 49800, .files = 20000};
    bench::generate_once(dir, fmt::format("generating {} ...", dir.string()),
                         [&] { bench::generate_fetch_repositories(dir, shape); });
    bench::Daemon daemon(dir, dir.parent_path() / (dir.filename().string() + "-daemon.pid"), "served");
    const std::string url = daemon.url("served");
    const std::string served_tip =
        bench::run_checked({"git", "--git-dir=" + (dir / "served.git").string(), "rev-parse", "main"}).substr(0, 40);

    commands::Dispatcher dispatcher(app::AppState::create());
    const fs::path work = dir.parent_path() / (dir.filename().string() + "-runs");

    std::vector<double> git, ours, ratios;
    std::size_t events = 0;
    for (int round = 0; round < rounds; ++round) {
      fs::remove_all(work);
      fs::create_directories(work / "ours");
      const auto time_git = [&] {
        const auto start = Clock::now();
        bench::run_checked({"git", "clone", "-q", url, (work / "git").string()});
        git.push_back(seconds_since(start));
        if (head_of(work / "git") != served_tip) throw std::runtime_error("git clone is not at the served tip");
      };
      const auto time_ours = [&] {
        auto sink = std::make_shared<platform::RecordingEventSink>();
        const auto start = Clock::now();
        auto result = dispatcher.invoke("clone_repository", Json{{"url", url}, {"destination", (work / "ours").string()}}, sink);
        ours.push_back(seconds_since(start));
        if (!result) throw std::runtime_error("clone_repository failed: " + result.error());
        if (head_of(result->get<std::string>()) != served_tip) throw std::runtime_error("the clone is not at the served tip");
        events = sink->events().size();
      };
      bench::run_alternating(round, time_git, time_ours);
      ratios.push_back(ours.back() / git.back());
      fmt::print("round {}: git clone {:7.1f} ms   clone_repository {:7.1f} ms ({} progress events)\n", round + 1,
                 git.back() * 1000, ours.back() * 1000, events);
      std::fflush(stdout);
    }
    fs::remove_all(work);
    fmt::print("{} commits, {} files, {} rounds: git clone {:.1f} ms, clone_repository {:.1f} ms (medians), "
               "ratio {:.2f} (median of pairs), {} progress events\n",
               shape.base_commits + shape.new_commits, shape.files, rounds, median(git) * 1000, median(ours) * 1000,
               median(ratios), events);
  });
}
