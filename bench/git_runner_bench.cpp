// ruvo-bench-git-runner DIR [ROUNDS [CALLS]]: the cost of the keeper every git run of the program starts under (a
// forked subreaper that ends git's whole tree with the program). Each round makes CALLS short git calls
// (`git rev-parse HEAD` in a one-commit repository) through the runner (git_command_output: keeper, own process
// group), CALLS through the runner's spawning options with the keeper (platform::run_process) and CALLS with the
// same options without it, the keeper sides and the bare side alternating which goes first; it prints the median
// time per call of each, and what the keeper adds.
// DIR is generated first when it does not exist. Build in Release; give the load average with the figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <fmt/core.h>

#include "bench_repo.hpp"
#include "bench_timing.hpp"
#include "git/git_runner.hpp"
#include "platform/process.hpp"

namespace {

using namespace ruvo;
namespace fs = bench::fs;
using bench::Clock;
using bench::median;
using bench::seconds_since;

const std::vector<std::string> kArgs = {"rev-parse", "HEAD"};

void through_runner(const std::string& repo) {
  auto output = git::git_command_output(repo, kArgs, std::nullopt, git::GitText::parsed);
  if (!output || !output->success()) throw std::runtime_error("git through the runner failed");
}

// The runner's spawning options, the keeper switched on or off.
void spawned(const std::string& repo, bool keeper) {
  platform::ProcessOptions options;
  options.program = "git";
  options.args = {"-C", repo};
  options.args.insert(options.args.end(), kArgs.begin(), kArgs.end());
  options.env_set = {{"LC_ALL", "C"}};
  options.new_process_group = true;
  options.contain_descendants = keeper;
  options.term_grace = std::chrono::seconds(5);
  options.release_tree_after_exit = true;
  auto outcome = platform::run_process(options, std::nullopt, {});
  if (!outcome || !outcome->status.success()) throw std::runtime_error("git failed");
}

void with_keeper(const std::string& repo) { spawned(repo, true); }
void without_keeper(const std::string& repo) { spawned(repo, false); }

}  // namespace

int main(int argc, char** argv) {
  return bench::run_driver(
      argc, argv, 7,
      [&](const fs::path& dir, int rounds) {
        const int calls = argc > 3 ? std::max(1, std::atoi(argv[3])) : 200;
        bench::generate_once(dir, fmt::format("generating {} ...", dir.string()),
                             [&] { bench::generate_one_commit_repository(dir); });
        const std::string repo = (dir / "repo").string();
        std::vector<double> kept;
        std::vector<double> bare_keeper;
        std::vector<double> direct;
        const auto per_call = [&](void (*run)(const std::string&), std::vector<double>& into) {
          return [&into, run, &repo, calls] {
            const auto start = Clock::now();
            for (int i = 0; i < calls; ++i) run(repo);
            into.push_back(seconds_since(start) / calls);
          };
        };
        // A warm-up round of each, not counted.
        std::vector<double> ignored;
        per_call(through_runner, ignored)();
        per_call(without_keeper, ignored)();
        for (int round = 0; round < rounds; ++round) {
          const auto runner_then_keeper = [&] {
            per_call(through_runner, kept)();
            per_call(with_keeper, bare_keeper)();
          };
          bench::run_alternating(round, runner_then_keeper, per_call(without_keeper, direct));
          std::printf("round %d: runner %.3f ms, keeper alone %.3f ms, without keeper %.3f ms per call\n", round + 1,
                      kept.back() * 1e3, bare_keeper.back() * 1e3, direct.back() * 1e3);
        }
        const double with = median(kept);
        const double keeper = median(bare_keeper);
        const double without = median(direct);
        std::printf("%d rounds of %d calls, load %s: runner %.3f ms, keeper alone %.3f ms, without keeper %.3f ms "
                    "per call (medians); the keeper adds %.3f ms (%.2fx)\n",
                    rounds, calls, bench::load_average().c_str(), with * 1e3, keeper * 1e3, without * 1e3,
                    (keeper - without) * 1e3, keeper / without);
      },
      "[ROUNDS [CALLS]]");
}
