// ruvo-bench-rebase DIR [ROUNDS]: times `interactive_rebase` of 200 picks through the dispatcher against
// `git rebase -i --force-rebase` with the same todo (written by GIT_SEQUENCE_EDITOR) on an identical copy of the same
// repository, and prints the ratio of the medians. The todo reverses the order of the commits, so both sides rewrite
// every one of them. DIR is generated first when it does not exist. Build in Release; run on an otherwise idle machine.
//
// Expect a ratio above 1: every step of ours runs `git commit` (hooks, identity, signing) and saves the continuation
// record durably three times, where git's sequencer commits in-process.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/core.h>

#include "app_state.hpp"
#include "bench_repo.hpp"
#include "bench_timing.hpp"
#include "commands/dispatcher.hpp"

namespace {

using namespace ruvo;
namespace fs = bench::fs;
using bench::Clock;
using bench::median;
using bench::seconds_since;

constexpr int kPicks = 200;

std::string git_out(const std::string& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", repo});
  auto out = bench::run_checked(args);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A base commit and kPicks commits on top, each adding its own file.
void generate(const fs::path& dir) {
  const std::string repo = (dir / "repo").string();
  bench::run_checked({"git", "init", "-q", "-b", "main", repo});
  git_out(repo, {"config", "user.name", "Bench User"});
  git_out(repo, {"config", "user.email", "bench@example.com"});
  std::ofstream(dir / "repo" / "base.txt") << "base\n";
  git_out(repo, {"add", "-A"});
  git_out(repo, {"commit", "-q", "-m", "base"});
  for (int i = 0; i < kPicks; ++i) {
    const std::string name = fmt::format("file{:03}.txt", i);
    std::ofstream(dir / "repo" / name) << name << "\n";
    git_out(repo, {"add", name});
    git_out(repo, {"commit", "-q", "-m", fmt::format("change {}", i)});
  }
}

// User + system seconds of this process and of the children it has waited for.
double processor_seconds() {
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    ::getrusage(who, &usage);
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

std::string fresh_copy(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  return to.string();
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_driver(argc, argv, 5, [&](const bench::fs::path& dir, int rounds) {
    bench::generate_once(dir, fmt::format("generating {} ...", dir.string()), [&] { generate(dir); });
    const std::string source = (dir / "repo").string();
    const std::string base = git_out(source, {"rev-list", "--max-parents=0", "HEAD"});
    const std::string tip = git_out(source, {"rev-parse", "HEAD"});
    std::istringstream listed(git_out(source, {"rev-list", base + "..HEAD"}));  // newest first

    // The same todo for both: the commits newest first.
    Json operations = Json::array();
    std::string todo;
    for (std::string hash; std::getline(listed, hash);) {
      operations.push_back(Json{{"commitHash", hash}, {"action", "pick"}});
      todo += "pick " + hash + "\n";
    }
    const fs::path todo_file = dir.parent_path() / (dir.filename().string() + "-todo");
    std::ofstream(todo_file) << todo;
    const std::string editor = "cp " + todo_file.string();

    auto state = AppState::create();
    commands::Dispatcher dispatcher(state);
    const fs::path work = dir.parent_path() / (dir.filename().string() + "-runs");
    fs::create_directories(work);

    std::vector<double> git, ours, git_cpu, ours_cpu, ratios, cpu_ratios;
    for (int round = 0; round < rounds; ++round) {
      const std::string plain = fresh_copy(source, work / "git");
      const std::string ruvo = fresh_copy(source, work / "ruvo");

      const auto time_git = [&] {
        const double cpu = processor_seconds();
        const auto start = Clock::now();
        bench::run_checked({"env", "GIT_SEQUENCE_EDITOR=" + editor, "git", "-C", plain, "rebase", "-q", "-i",
                            "--force-rebase", base});
        git.push_back(seconds_since(start));
        git_cpu.push_back(processor_seconds() - cpu);
      };
      const auto time_ours = [&] {
        bench::open_repository(*state, ruvo);
        const std::string expected = *state->git_manager->value.current_repo_path();
        const double cpu = processor_seconds();
        const auto start = Clock::now();
        auto result = dispatcher.invoke("interactive_rebase", Json{{"baseCommit", base},
                                                                   {"operations", operations},
                                                                   {"expectedBranch", "refs/heads/main"},
                                                                   {"expectedHead", tip},
                                                                   {"expectedRepo", expected}});
        ours.push_back(seconds_since(start));
        ours_cpu.push_back(processor_seconds() - cpu);
        if (!result) throw std::runtime_error("interactive_rebase failed: " + result.error());
        state->git_manager->value.close_repository();
      };
      bench::run_alternating(round, time_git, time_ours);

      if (git_out(plain, {"rev-parse", "HEAD^{tree}"}) != git_out(ruvo, {"rev-parse", "HEAD^{tree}"}) ||
          git_out(plain, {"log", "--format=%s"}) != git_out(ruvo, {"log", "--format=%s"})) {
        throw std::runtime_error("the two rebases disagree");
      }
      ratios.push_back(ours.back() / git.back());
      cpu_ratios.push_back(ours_cpu.back() / git_cpu.back());
      fmt::print("round {}: git rebase -i {:8.1f} ms ({:7.1f} ms cpu)   interactive_rebase {:8.1f} ms "
                 "({:7.1f} ms cpu)   ratio {:.2f} ({:.2f} cpu)\n",
                 round + 1, git.back() * 1000, git_cpu.back() * 1000, ours.back() * 1000, ours_cpu.back() * 1000,
                 ratios.back(), cpu_ratios.back());
      std::fflush(stdout);
    }
    fmt::print("{} picks, {} rounds (medians): git rebase -i {:.1f} ms ({:.1f} ms cpu), interactive_rebase {:.1f} ms "
               "({:.1f} ms cpu), {:.2f} ms per step; ratio of the rounds {:.2f} wall, {:.2f} cpu\n",
               kPicks, rounds, median(git) * 1000, median(git_cpu) * 1000, median(ours) * 1000,
               median(ours_cpu) * 1000, median(ours) * 1000 / kPicks, median(ratios), median(cpu_ratios));
  });
}
