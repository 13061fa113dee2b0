// ruvo-bench-command-sandbox DIR [RUNS]: what the assistant's sandbox adds to one command. Each run starts the same
// command line through the shell runner twice, once in the sandbox (bwrap: namespaces, mounts, masks) and once
// unconfined as the terminal panel runs it, the two alternating which goes first; for `true` and for
// `git status --short` in a one-commit repository it prints the median time per command of each side and the
// difference. DIR is generated first when it does not exist. Build in Release; give the load average with the figures.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench_repo.hpp"
#include "bench_timing.hpp"
#include "terminal/shell_runner.hpp"

namespace {

using namespace ruvo;
namespace fs = bench::fs;
using bench::Clock;
using bench::median;
using bench::seconds_since;

double timed(const std::string& command, const std::string& repo, terminal::Confinement confinement) {
  const auto start = Clock::now();
  auto output = terminal::run_shell_command(command, repo, terminal::kCommandTimeLimit, confinement);
  const double took = seconds_since(start);
  if (!output) throw std::runtime_error(output.error());
  if (output->code != 0) throw std::runtime_error(fmt::format("`{}` failed: {}", command, output->err));
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_driver(
      argc, argv, 200,
      [&](const fs::path& dir, int runs) {
        bench::generate_once(dir, fmt::format("generating {} ...", dir.string()),
                             [&] { bench::generate_one_commit_repository(dir); });
        const std::string repo = (dir / "repo").string();
        for (const std::string command : {"true", "git status --short"}) {
          std::vector<double> sandboxed;
          std::vector<double> unconfined;
          // A warm-up of each, not counted.
          timed(command, repo, terminal::Confinement::sandboxed);
          timed(command, repo, terminal::Confinement::none);
          for (int run = 0; run < runs; ++run) {
            bench::run_alternating(
                run, [&] { sandboxed.push_back(timed(command, repo, terminal::Confinement::sandboxed)); },
                [&] { unconfined.push_back(timed(command, repo, terminal::Confinement::none)); });
          }
          const double with = median(sandboxed);
          const double without = median(unconfined);
          std::printf("`%s`, %d runs, load %s: sandboxed %.2f ms, unconfined %.2f ms (medians); the sandbox adds "
                      "%.2f ms (%.2fx)\n",
                      command.c_str(), runs, bench::load_average().c_str(), with * 1e3, without * 1e3,
                      (with - without) * 1e3, with / without);
        }
      },
      "[RUNS]");
}
