// ruvo-bench-team-metrics DIR [ROUNDS]: times get_team_metrics end to end through the dispatcher (JSON included)
// against `git log --numstat` over the same commits (every commit reachable from HEAD, merges against their first
// parent, no rename detection), and prints the ratio of the medians. DIR is generated first when it does not exist:
// 50,000 commits over 3,000 files by 40 authors with side lines merged back, every commit inside the window. Build in
// Release; run on an otherwise idle machine.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "app/app_state.hpp"
#include "bench_repo.hpp"
#include "bench_timing.hpp"
#include "commands/dispatcher.hpp"

namespace {

using namespace ruvo;
using bench::Clock;
using bench::median;
using bench::seconds_since;

// Ten years: the generated history (a month old when made) stays inside it.
constexpr int kSinceDays = 3650;

std::vector<std::string> git_log(const std::string& repo) {
  return {"git", "-C", repo, "log", "--numstat", "--no-renames", "--diff-merges=first-parent",
          "--format=%H %ct %ae %an", "HEAD"};
}

// Commits and added/removed lines as git counts them, to check that both sides did the same work.
struct Totals {
  std::uint64_t commits = 0;
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
};

Totals git_totals(const std::string& log) {
  Totals totals;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.size() > 41 && line[40] == ' ') {
      ++totals.commits;
      continue;
    }
    std::istringstream fields(line);
    std::string added, removed;
    fields >> added >> removed;
    if (added != "-") totals.added += std::stoull(added);
    if (removed != "-") totals.removed += std::stoull(removed);
  }
  return totals;
}

Totals our_totals(const Json& metrics) {
  Totals totals;
  for (const auto& c : metrics["contributors"]) {
    totals.commits += c["commit_count"].get<std::uint64_t>();
    totals.added += c["lines_added"].get<std::uint64_t>();
    totals.removed += c["lines_removed"].get<std::uint64_t>();
  }
  return totals;
}

void run(int argc, char** argv) {
  if (argc < 2) throw std::runtime_error("usage: ruvo-bench-team-metrics DIR [ROUNDS]");
  const auto dir = bench::benchmark_folder(argv[1]);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string repo = dir.string();
  bench::generate_once(dir, "generating a 50,000-commit history ...", [&] {
    bench::TeamHistoryShape shape;
    shape.first_time = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count() - 30 * 86400;
    bench::generate_team_history(dir, shape);
  });

  auto state = bench::state_with_repository(repo);
  commands::Dispatcher dispatcher(state);
  const Json args{{"sinceDays", kSinceDays}, {"expectedRepo", repo}};

  std::vector<double> git_times, our_times;
  Totals git, ours;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    const std::string log = bench::run_checked(git_log(repo));
    git_times.push_back(seconds_since(start));
    git = git_totals(log);

    start = Clock::now();
    auto result = dispatcher.invoke("get_team_metrics", args);
    if (!result) throw std::runtime_error("get_team_metrics failed: " + result.error());
    const std::string text = result->dump();
    our_times.push_back(seconds_since(start));
    ours = our_totals(*result);
    fmt::print("  round {}: git {:.3f} s, get_team_metrics {:.3f} s ({} bytes)\n", round + 1, git_times.back(),
               our_times.back(), text.size());
    std::fflush(stdout);
  }
  if (git.commits != ours.commits || git.added != ours.added || git.removed != ours.removed) {
    throw std::runtime_error(fmt::format("the counts differ: git {} commits +{} -{}, ours {} commits +{} -{}",
                                         git.commits, git.added, git.removed, ours.commits, ours.added, ours.removed));
  }
  fmt::print("{} commits, +{} -{} lines on both sides\n", ours.commits, ours.added, ours.removed);
  const double g = median(git_times);
  const double o = median(our_times);
  fmt::print("median: git log --numstat {:.3f} s   get_team_metrics {:.3f} s   ratio {:.2f}\n", g, o, o / g);
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_reporting_errors([&] { run(argc, argv); });
}
