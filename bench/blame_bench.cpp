// ruvo-bench-blame DIR [ROUNDS]: times get_blame end to end through the dispatcher (JSON text included) against
// `git blame --porcelain` of the same file, and libgit2's blame alone for reference (with libgit2's default check of
// every object's hash, and without it, as git reads objects). DIR is generated first when it
// does not exist: one 5,000-line file with 2,000 commits of history. Build in Release; run on an otherwise idle
// machine. It also counts the lines whose commit differs from git's (libgit2 and git may split a change
// differently); the records themselves are exactly what get_blame answers.
#include <git2.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "app_state.hpp"
#include "bench_repo.hpp"
#include "bench_timing.hpp"
#include "blame_repo.hpp"
#include "commands/dispatcher.hpp"
#include "git/git_manager.hpp"
#include "git/handles.hpp"

namespace {

using namespace ruvo;
using bench::Clock;
using bench::median;
using bench::seconds_since;

// The final commit of every line, as `git blame --porcelain` names them.
std::vector<std::string> porcelain_commits(const std::string& text) {
  std::vector<std::string> commits;
  std::istringstream in(text);
  std::string line, current;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '\t') {
      commits.push_back(current);
    } else if (line.size() > 40 && line[40] == ' ' && line.find_first_not_of("0123456789abcdef") >= 40) {
      current = line.substr(0, 40);
    }
  }
  return commits;
}

// Processor time (user and system) of this process, or of its waited-for children, in seconds.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Timing {
  double wall = 0;
  double cpu = 0;
};

Timing time_libgit2_alone(const std::string& repo, bool verify_hashes) {
  // For reference only: the program keeps libgit2's default (every object read is hashed again).
  git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, verify_hashes ? 1 : 0);
  const double cpu = cpu_seconds(RUSAGE_SELF);
  const auto start = Clock::now();
  auto opened = git::open_repo(repo);
  if (!opened) throw std::runtime_error(opened.error().display());
  git_blame_options options;
  git_blame_options_init(&options, GIT_BLAME_OPTIONS_VERSION);
  auto blame = git::acquire(git_blame_file, opened->get(), bench::kBlamedFile, &options);
  if (!blame) throw std::runtime_error(blame.error().display());
  const Timing took{seconds_since(start), cpu_seconds(RUSAGE_SELF) - cpu};
  git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 1);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_driver(argc, argv, 5, [&](const bench::fs::path& dir, int rounds) {
    const std::string repo = dir.string();
    bench::BlameShape shape;
    bench::generate_once(dir, fmt::format("generating {} commits of a {}-line file at {} ...", shape.commits,
                                          shape.lines, repo),
                         [&] { bench::generate_blame_repository(dir, shape); });
    auto state = bench::state_with_repository(repo);
    commands::Dispatcher dispatcher(state);
    const Json args{{"path", bench::kBlamedFile}, {"expectedRepo", repo}};
    const std::vector<std::string> git_blame = {"git", "-C", repo, "blame", "--porcelain", bench::kBlamedFile};

    std::vector<double> git_times, ours, git_cpu, our_cpu;
    std::vector<double> alone, alone_cpu, unverified, unverified_cpu;
    std::string porcelain;
    Json answer;
    for (int round = 0; round < rounds; ++round) {
      double cpu = cpu_seconds(RUSAGE_CHILDREN);
      auto start = Clock::now();
      porcelain = bench::run_checked(git_blame);
      git_times.push_back(seconds_since(start));
      git_cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - cpu);

      cpu = cpu_seconds(RUSAGE_SELF);
      start = Clock::now();
      auto result = dispatcher.invoke("get_blame", args);
      if (!result) throw std::runtime_error("get_blame failed: " + result.error());
      const std::string text = result->dump();
      ours.push_back(seconds_since(start));
      our_cpu.push_back(cpu_seconds(RUSAGE_SELF) - cpu);
      answer = std::move(*result);

      const auto plain = time_libgit2_alone(repo, true);
      alone.push_back(plain.wall);
      alone_cpu.push_back(plain.cpu);
      const auto unchecked = time_libgit2_alone(repo, false);
      unverified.push_back(unchecked.wall);
      unverified_cpu.push_back(unchecked.cpu);
    }

    const auto git_commits = porcelain_commits(porcelain);
    size_t differing = 0;
    for (size_t i = 0; i < answer.size() && i < git_commits.size(); ++i) {
      if (answer[i]["commit_hash"].get<std::string>() != git_commits[i]) ++differing;
    }
    const double git_wall = median(git_times);
    const double git_processor = median(git_cpu);
    fmt::print("{} lines blamed ({} by git); {} lines name another commit than git's\n", answer.size(),
               git_commits.size(), differing);
    fmt::print("  {:<30} {:>9} {:>7} {:>9} {:>7}\n", "", "wall", "ratio", "processor", "ratio");
    auto row = [&](const char* name, double wall, double processor) {
      fmt::print("  {:<30} {:8.3f}s {:7.2f} {:8.3f}s {:7.2f}\n", name, wall, wall / git_wall, processor,
                 processor / git_processor);
    };
    row("git blame --porcelain", git_wall, git_processor);
    row("get_blame (dispatcher, JSON)", median(ours), median(our_cpu));
    row("libgit2 git_blame_file", median(alone), median(alone_cpu));
    row("the same, no hash checks", median(unverified), median(unverified_cpu));
  });
}
