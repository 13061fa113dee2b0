// ruvo-bench-status-shapes DIR [ROUNDS [CASE]]: get_status against `git status --porcelain=v2 -z` on trees shaped
// like a large kernel source tree, each side in its own process so that both are measured alike: wall time, CPU time
// (user + system, all threads) and peak memory (maximum resident set). Our time is the call inside the process
// (get_status and its JSON text), git's the whole process. Runs are paired (git, then ours, on the same data) and the
// medians of the pairs' ratios are printed. Build in Release; the trees are generated below DIR on first use.
//
// Cases (CASE runs one only):
//   kernel     70,000 files in 4,700 folders, 40 % of them below one top-level folder ("drivers")
//   nested     the same tree below one top-level folder ("linux/")
//   untracked  the kernel tree with 30,000 untracked files spread over its folders (removed afterwards)
//   touched    the kernel tree with every file touched before each run (same content, new time): the first status
//              after such a change hashes every file
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench_process.hpp"
#include "bench_repo.hpp"
#include "bench_timing.hpp"
#include "git/git_error.hpp"
#include "git/index/status.hpp"
#include "git/libgit2_setup.hpp"

namespace {

using namespace ruvo;
using bench::fs::path;
using bench::Clock;
using bench::median;
using bench::cpu_seconds;
using bench::in_child;
using bench::own_peak_mb;
using bench::spawn_measured;
using bench::Spawned;
using bench::seconds_since;

struct Measure {
  double wall = 0;
  double cpu = 0;
  double peak_mb = 0;
  std::size_t entries = 0;
};

std::size_t porcelain_records(const std::string& out) {
  std::size_t records = 0;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\0', at);
    if (end == std::string::npos) end = out.size();
    const bool rename = out.compare(at, 2, "2 ") == 0;
    ++records;
    at = end + 1;
    if (rename) at = std::min(out.size(), out.find('\0', at) + 1);  // the original path is one more field
  }
  return records;
}

struct Context {
  std::string self;  // this program, run again for our side
  path home;
  path scratch;
};

Measure run_git(const Context& context, const std::string& repo) {
  auto run = spawn_measured({"git", "-C", repo, "status", "--porcelain=v2", "-z"}, context.scratch / "git.out");
  if (run.status != 0) throw std::runtime_error("git status failed");
  return {run.wall, cpu_seconds(run.usage), static_cast<double>(run.usage.ru_maxrss) / 1024.0,
          porcelain_records(run.out)};
}

Measure run_ours(const Context& context, const std::string& repo) {
  auto run = spawn_measured({context.self, "--once", repo, context.home.string()}, context.scratch / "ours.out");
  if (run.status != 0) throw std::runtime_error("get_status failed: " + run.out);
  Measure measure;
  std::istringstream fields(run.out);
  fields >> measure.wall >> measure.cpu >> measure.entries >> measure.peak_mb;
  return measure;
}

// Our side, in a process of its own: prints "<wall seconds> <CPU seconds> <entries> <peak MB>".
int run_once(const std::string& repo, const path& home) {
  bench::isolate_environment(home);
  git::ensure_libgit2_initialised();
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  auto entries = git::get_status(repo);
  if (!entries) {
    fmt::print("{}\n", entries.error().display());
    return 1;
  }
  const std::string text = git::to_json(*entries).dump();
  const double wall = seconds_since(start);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  fmt::print("{:.6f} {:.6f} {} {:.1f}\n", wall, cpu_seconds(after) - cpu_seconds(before), entries->size(), own_peak_mb());
  return text.empty() ? 1 : 0;
}

void touch_all(const std::string& repo, const std::vector<std::string>& paths) {
  for (const auto& rel : paths) {
    const std::string full = repo + "/" + rel;
    if (::utimensat(AT_FDCWD, full.c_str(), nullptr, 0) != 0) throw std::runtime_error("cannot touch " + full);
  }
}

void print_case(const std::string& name, const std::vector<Measure>& git, const std::vector<Measure>& ours) {
  auto med = [](const std::vector<Measure>& runs, double Measure::*field) { return bench::median_of(runs, field); };
  auto ratio = [&](double Measure::*field) { return bench::median_ratio(git, ours, field); };
  fmt::print("{:<10} wall git {:7.1f} ms ours {:7.1f} ms ({:4.2f}x) | cpu git {:7.1f} ms ours {:7.1f} ms ({:4.2f}x) | "
             "peak git {:6.1f} MB ours {:6.1f} MB ({:4.2f}x) | entries git {} ours {}\n",
             name, med(git, &Measure::wall) * 1000, med(ours, &Measure::wall) * 1000, ratio(&Measure::wall),
             med(git, &Measure::cpu) * 1000, med(ours, &Measure::cpu) * 1000, ratio(&Measure::cpu),
             med(git, &Measure::peak_mb), med(ours, &Measure::peak_mb), ratio(&Measure::peak_mb),
             git.back().entries, ours.back().entries);
  std::fflush(stdout);
}

// One warm-up of each side, then `rounds` pairs; `before` runs before every single run (git's and ours).
void measure_case(const Context& context, const std::string& name, const std::string& repo, int rounds,
                  const std::function<void()>& before = {}) {
  if (!before) {
    run_git(context, repo);
    run_ours(context, repo);
  }
  std::vector<Measure> git, ours;
  for (int i = 0; i < rounds; ++i) {
    if (before) before();
    git.push_back(run_git(context, repo));
    if (before) before();
    ours.push_back(run_ours(context, repo));
  }
  print_case(name, git, ours);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--once") {
    return bench::run_reporting_errors([&] {
      if (run_once(argv[2], argv[3]) != 0) throw std::runtime_error("get_status failed");
    });
  }
  const auto rounds_given = bench::rounds_argument(argc, argv, 7, "[ROUNDS [kernel|nested|untracked|touched]]");
  if (!rounds_given) return 2;
  const int rounds = *rounds_given;
  const std::string only = argc > 3 ? argv[3] : "";
  auto wanted = [&](const char* name) { return only.empty() || only == name; };
  return bench::run_reporting_errors([&] {
    const path dir = bench::benchmark_folder(argv[1]);
    bench::fs::create_directories(dir);
    Context context{bench::fs::read_symlink("/proc/self/exe").string(),
                    dir.parent_path() / (dir.filename().string() + "-home"), dir};

    const bench::TreeShape kernel_shape;
    const auto kernel_paths = bench::kernel_like_paths(kernel_shape);
    const path kernel = dir / "kernel";
    if (wanted("kernel") || wanted("untracked") || wanted("touched")) {
      bench::generate_once(kernel, fmt::format("generating {} ...", kernel.string()), [&] {
        in_child([&] { bench::generate_repository_from_paths(kernel, kernel_paths, kernel_shape.lines_per_file); });
      });
    }
    {
      const auto floor = spawn_measured({"true"}, dir / "true.out");
      fmt::print("(git's peak memory is read from wait4, never below this process's {:.1f} MB; ours is the child's "
                 "own VmHWM)\n", static_cast<double>(floor.usage.ru_maxrss) / 1024.0);
    }
    if (wanted("kernel")) measure_case(context, "kernel", kernel.string(), rounds);
    if (wanted("nested")) {
      bench::TreeShape nested_shape;
      nested_shape.prefix = "linux/";
      const path nested = dir / "nested";
      bench::generate_once(nested, fmt::format("generating {} ...", nested.string()), [&] {
        in_child([&] {
          bench::generate_repository_from_paths(nested, bench::kernel_like_paths(nested_shape), nested_shape.lines_per_file);
        });
      });
      measure_case(context, "nested", nested.string(), rounds);
    }
    if (wanted("untracked")) {
      std::vector<path> untracked;
      for (int i = 0; i < 30000; ++i) {
        const std::string& near = kernel_paths[static_cast<std::size_t>(i) * 7 % kernel_paths.size()];
        const auto slash = near.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : near.substr(0, slash + 1);
        untracked.push_back(kernel / fmt::format("{}built-{:05}.tmp", folder, i));
      }
      for (const auto& file : untracked) std::ofstream(file, std::ios::binary) << "not tracked\n";
      measure_case(context, "untracked", kernel.string(), rounds);
      for (const auto& file : untracked) bench::fs::remove(file);
    }
    if (wanted("touched")) {
      measure_case(context, "touched", kernel.string(), std::max(1, rounds / 2),
                   [&] { touch_all(kernel.string(), kernel_paths); });
    }
  });
}
