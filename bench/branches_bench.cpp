// ruvo-bench-branches DIR [ROUNDS [BRANCHES]]: times get_branches end to end through the dispatcher (JSON text
// included) against `git for-each-ref --format='%(refname) %(upstream:track)' refs/heads` and prints the ratio, first
// with loose references (as fetches and fast-import leave them), then after `git pack-refs --all`. DIR is generated
// first when it does not exist: 5,000 local branches by default, each a few commits ahead of and behind its
// upstream under refs/remotes/origin. Build in Release; run on an otherwise idle machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <sstream>
#include <stdexcept>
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

double time_git(const std::string& repo, std::string* out = nullptr) {
  const auto start = Clock::now();
  auto result = bench::run_process(
      {"git", "-C", repo, "for-each-ref", "--format=%(refname) %(upstream:track)", "refs/heads"});
  const double took = seconds_since(start);
  if (result.status != 0) throw std::runtime_error("git for-each-ref failed: " + result.err);
  if (out != nullptr) *out = std::move(result.out);
  return took;
}

double time_ours(const commands::Dispatcher& dispatcher, const std::string& repo, Json* answer = nullptr) {
  const auto start = Clock::now();
  auto result = dispatcher.invoke("get_branches", Json{{"expectedRepo", repo}});
  if (!result) throw std::runtime_error("get_branches failed: " + result.error());
  const std::string text = result->dump();
  const double took = seconds_since(start);
  if (answer != nullptr) *answer = std::move(*result);
  return took;
}

// Every local branch must carry the counts git reports and the generator made.
void check_counts(const Json& answer, const std::string& git_output, int branches) {
  std::map<std::string, std::string> git_track;
  std::istringstream lines(git_output);
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.find(' ');
    git_track[line.substr(std::string_view("refs/heads/").size(), space - 11)] = line.substr(space + 1);
  }
  size_t local = 0;
  size_t remote = 0;
  for (const auto& branch : answer) {
    if (branch["is_remote"].get<bool>()) {
      ++remote;
      continue;
    }
    ++local;
    const auto name = branch["name"].get<std::string>();
    if (name == "main") continue;
    const std::string ours = fmt::format("[ahead {}, behind {}]", branch["ahead"].get<int>(), branch["behind"].get<int>());
    if (git_track[name] != ours) throw std::runtime_error(fmt::format("{}: git {} get_branches {}", name, git_track[name], ours));
    if (!branch["sync_error"].is_null()) throw std::runtime_error(name + ": " + branch["sync_error"].dump());
  }
  if (local != static_cast<size_t>(branches) + 1 || remote != static_cast<size_t>(branches)) {
    throw std::runtime_error(fmt::format("listed {} local and {} remote branches", local, remote));
  }
}

void measure(const std::string& label, int rounds, const commands::Dispatcher& dispatcher, const std::string& repo,
             int branches) {
  std::string git_output;
  Json answer;
  time_git(repo, &git_output);
  time_ours(dispatcher, repo, &answer);
  check_counts(answer, git_output, branches);
  std::vector<double> git, ours;
  for (int i = 0; i < rounds; ++i) {
    git.push_back(time_git(repo));
    ours.push_back(time_ours(dispatcher, repo));
  }
  const double g = median(git);
  const double o = median(ours);
  fmt::print("{:<14} git for-each-ref {:8.1f} ms  get_branches {:8.1f} ms  ratio {:5.2f}   ({} records, counts as git's)\n",
             label, g * 1000, o * 1000, o / g, answer.size());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const auto rounds_given = bench::rounds_argument(argc, argv, 9, "[ROUNDS [BRANCHES]]");
  if (!rounds_given) return 2;
  const int rounds = *rounds_given;
  const int branches = argc > 3 ? std::atoi(argv[3]) : 5000;
  return bench::run_reporting_errors([&] {
    const bench::fs::path dir = bench::benchmark_folder(argv[1]);
    bench::generate_once(dir, fmt::format("generating {} ...", dir.string()),
                         [&] { bench::generate_branch_repository(dir, branches); });
    const std::string repo = dir.string();

    commands::Dispatcher dispatcher(bench::state_with_repository(repo));
    if (bench::fs::exists(dir / ".git/refs/heads" / bench::branch_name(0))) {
      measure("loose refs", rounds, dispatcher, repo, branches);
    } else {
      fmt::print("loose refs: packed by an earlier run; remove {} to measure them again\n", repo);
    }
    bench::run_checked({"git", "-C", repo, "pack-refs", "--all"});
    measure("packed refs", rounds, dispatcher, repo, branches);
  });
}
