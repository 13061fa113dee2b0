// ruvo-bench-push DIR [ROUNDS [git|file|path [COMMITS]]]: times `push` end to end through the dispatcher against
// `git push` of the same commits into an identical bare copy, both reached over git:// (one git daemon on 127.0.0.1
// that accepts pushes, the default), a file:// URL or a plain path, and prints the ratio of the medians and the peak
// memory. DIR is generated first when it does not exist (the fetch benchmark's repositories: a served repository
// 20,000 commits ahead of a clone); the pushing clones hold every commit and the served copies only the clone's, or,
// with COMMITS, every commit but the last COMMITS. Every round pushes main into fresh served copies, the two sides
// taking turns to go first. Build in Release; run on an otherwise idle machine.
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

// The id `rev` names in the repository (or bare repository) at `repo`.
std::string rev_parse(const std::string& repo, const std::string& rev) {
  auto out = bench::run_checked({"git", "-C", repo, "rev-parse", rev});
  return out.substr(0, out.find('\n'));
}

// A served bare repository holding only the clone's commits, under the daemon's base folder.
void fresh_target(const fs::path& template_dir, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(template_dir, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

}  // namespace

int main(int argc, char** argv) {
  const auto transport = bench::transport_argument(argc, argv, 3);
  if (!transport) return 2;
  const int last_commits = argc > 4 ? std::max(0, std::atoi(argv[4])) : 0;
  return bench::run_driver(argc, argv, 5, [&](const bench::fs::path& dir, int rounds) {
    const bench::FetchShape shape;
    bench::generate_once(dir, fmt::format("generating {} ...", dir.string()),
                         [&] { bench::generate_fetch_repositories(dir, shape); });
    const fs::path work = dir.parent_path() / (dir.filename().string() + "-push");
    const fs::path served = work / "srv";
    if (!fs::exists(work / "target.git")) {
      fs::create_directories(served);
      bench::run_checked({"git", "clone", "-q", "--bare", "--no-local", (dir / "behind").string(), (work / "target.git").string()});
      for (const char* side : {"git", "ruvo"}) {
        bench::run_checked({"git", "clone", "-q", (dir / "served.git").string(), (work / side).string()});
      }
    }
    // The target template: the clone's commits, or every commit but the last `last_commits`.
    fs::path target = work / "target.git";
    if (last_commits > 0) {
      target = work / fmt::format("target-{}.git", last_commits);
      if (!fs::exists(target)) {
        bench::run_checked({"git", "clone", "-q", "--bare", "--no-local", (dir / "served.git").string(), target.string()});
        bench::run_checked({"git", "--git-dir=" + target.string(), "update-ref", "refs/heads/main",
                            fmt::format("main~{}", last_commits)});
      }
    }
    const std::string base = rev_parse(target.string(), "main");
    fresh_target(target, served / "probe.git");
    bench::Daemon daemon(served, work / "daemon.pid", "probe", true);
    std::vector<std::string> pushers;
    for (const char* side : {"git", "ruvo"}) {
      const std::string repo = (work / side).string();
      bench::run_checked({"git", "-C", repo, "remote", "set-url", "origin",
                          bench::transport_url(*transport, daemon, side, served / (std::string(side) + ".git"))});
      pushers.push_back(repo);
    }
    const std::string tip = rev_parse(pushers[0], "main");

    auto state = app::AppState::create();
    commands::Dispatcher dispatcher(state);
    std::vector<double> git, ours, git_cpu, ours_cpu;
    for (int round = 0; round < rounds; ++round) {
      for (const char* side : {"git", "ruvo"}) fresh_target(target, served / (std::string(side) + ".git"));
      // Both clones believe the server is where the copies start.
      for (const auto& repo : pushers) bench::run_checked({"git", "-C", repo, "update-ref", "refs/remotes/origin/main", base});

      const auto time_git = [&] {
        const double cpu = bench::processor_seconds();
        const auto start = Clock::now();
        bench::run_checked({"git", "-C", pushers[0], "push", "-q", "origin", "main"});
        git.push_back(seconds_since(start));
        git_cpu.push_back(bench::processor_seconds() - cpu);
      };
      const auto time_ours = [&] {
        bench::open_repository(*state, pushers[1]);
        const std::string expected = *state->git_manager->value.current_repo_path();
        const double cpu = bench::processor_seconds();
        const auto start = Clock::now();
        auto result = dispatcher.invoke("push", Json{{"expectedRepo", expected}});
        ours.push_back(seconds_since(start));
        ours_cpu.push_back(bench::processor_seconds() - cpu);
        if (!result) throw std::runtime_error("push failed: " + result.error());
        state->git_manager->value.close_repository();
      };
      bench::run_alternating(round, time_git, time_ours);
      for (const char* side : {"git", "ruvo"}) {
        if (rev_parse((served / (std::string(side) + ".git")).string(), "main") != tip) {
          throw std::runtime_error(fmt::format("the {} push did not bring the served main to the tip", side));
        }
      }
      fmt::print("round {}: git push {:7.1f} ms   push {:7.1f} ms\n", round + 1, git.back() * 1000, ours.back() * 1000);
      std::fflush(stdout);
    }
    fmt::print("{} new commits over {}, {} rounds: git push {:.1f} ms, push {:.1f} ms (medians), ratio {:.2f}\n",
               last_commits > 0 ? last_commits : shape.new_commits, bench::transport_name(*transport), rounds,
               median(git) * 1000, median(ours) * 1000, median(ours) / median(git));
    fmt::print("processor time: git push {:.1f} ms, push {:.1f} ms (medians), ratio {:.2f}\n", median(git_cpu) * 1000,
               median(ours_cpu) * 1000, median(ours_cpu) / median(git_cpu));
    fmt::print("{}\n", bench::peak_memory_text());
  }, "[ROUNDS [git|file|path [COMMITS]]]");
}
