// ruvo-bench-rebase DIR [ROUNDS]: times `interactive_rebase` of 200 picks through the dispatcher against
// `git rebase -i --force-rebase` with the same todo (written by GIT_SEQUENCE_EDITOR) on an identical copy of the same
// 2,000-file repository, and prints the ratio of the medians. The todo reverses the order of the commits, so both
// sides rewrite every one of them. Two shapes, alternating within each round: no hooks (our steps commit in process)
// and a no-op pre-commit hook on both sides (our steps commit in process and run the hook themselves). DIR is
// generated first when it does not exist. Build in Release; give the load average with the figures.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/core.h>

#include "app/app_state.hpp"
#include "bench_repo.hpp"
#include "bench_timing.hpp"
#include "commands/dispatcher.hpp"
#include "git/git_manager.hpp"

namespace {

using namespace ruvo;
namespace fs = bench::fs;
using bench::Clock;
using bench::median;
using bench::seconds_since;

constexpr int kPicks = 200;
constexpr int kBaseFiles = 1800;  // with the picks' own files, 2,000 files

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
  for (int i = 0; i < kBaseFiles - 1; ++i) {
    const fs::path sub = dir / "repo" / fmt::format("dir{:02}", i / 100);
    fs::create_directories(sub);
    std::ofstream(sub / fmt::format("base{:04}.txt", i)) << "base file " << i << "\n";
  }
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

std::string fresh_copy(const fs::path& from, const fs::path& to, bool hook) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  if (hook) {
    const fs::path file = to / ".git" / "hooks" / "pre-commit";
    std::ofstream(file) << "#!/bin/sh\nexit 0\n";
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  return to.string();
}

struct Shape {
  const char* name;
  bool hook;
  std::vector<double> git, ours, git_cpu, ours_cpu, ratios, cpu_ratios;
};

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

    auto state = app::AppState::create();
    commands::Dispatcher dispatcher(state);
    const fs::path work = dir.parent_path() / (dir.filename().string() + "-runs");
    fs::create_directories(work);

    Shape shapes[] = {{"no hooks", false, {}, {}, {}, {}, {}, {}}, {"pre-commit hook", true, {}, {}, {}, {}, {}, {}}};
    for (int round = 0; round < rounds; ++round) {
      for (auto& shape : shapes) {
        const std::string plain = fresh_copy(source, work / "git", shape.hook);
        const std::string ruvo = fresh_copy(source, work / "ruvo", shape.hook);

        const auto time_git = [&] {
          const double cpu = processor_seconds();
          const auto start = Clock::now();
          bench::run_checked({"env", "GIT_SEQUENCE_EDITOR=" + editor, "git", "-C", plain, "rebase", "-q", "-i",
                              "--force-rebase", base});
          shape.git.push_back(seconds_since(start));
          shape.git_cpu.push_back(processor_seconds() - cpu);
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
          shape.ours.push_back(seconds_since(start));
          shape.ours_cpu.push_back(processor_seconds() - cpu);
          if (!result) throw std::runtime_error("interactive_rebase failed: " + result.error());
          state->git_manager->value.close_repository();
        };
        bench::run_alternating(round, time_git, time_ours);

        if (git_out(plain, {"rev-parse", "HEAD^{tree}"}) != git_out(ruvo, {"rev-parse", "HEAD^{tree}"}) ||
            git_out(plain, {"log", "--format=%s%n%an <%ae> %ad%n%B"}) !=
                git_out(ruvo, {"log", "--format=%s%n%an <%ae> %ad%n%B"}) ||
            !git_out(ruvo, {"status", "--porcelain"}).empty()) {
          throw std::runtime_error("the two rebases disagree");
        }
        shape.ratios.push_back(shape.ours.back() / shape.git.back());
        shape.cpu_ratios.push_back(shape.ours_cpu.back() / shape.git_cpu.back());
        fmt::print("round {} {:16}: git rebase -i {:8.1f} ms ({:7.1f} ms cpu)   interactive_rebase {:8.1f} ms "
                   "({:7.1f} ms cpu)   ratio {:.2f} ({:.2f} cpu)\n",
                   round + 1, shape.name, shape.git.back() * 1000, shape.git_cpu.back() * 1000,
                   shape.ours.back() * 1000, shape.ours_cpu.back() * 1000, shape.ratios.back(),
                   shape.cpu_ratios.back());
        std::fflush(stdout);
      }
    }
    for (const auto& shape : shapes) {
      fmt::print("{}: {} picks, {} files, {} rounds (medians): git rebase -i {:.1f} ms ({:.1f} ms cpu), "
                 "interactive_rebase {:.1f} ms ({:.1f} ms cpu), {:.2f} ms per step; ratio of the rounds {:.2f} wall, "
                 "{:.2f} cpu\n",
                 shape.name, kPicks, kPicks + kBaseFiles, rounds, median(shape.git) * 1000,
                 median(shape.git_cpu) * 1000, median(shape.ours) * 1000, median(shape.ours_cpu) * 1000,
                 median(shape.ours) * 1000 / kPicks, median(shape.ratios), median(shape.cpu_ratios));
    }
  });
}
