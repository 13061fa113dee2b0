// ruvo-bench-stage-commit DIR [ROUNDS [stage|added|stored|commit]]: stage_files and commit against the git commands doing the
// same job on the same data, each side in a process of its own: wall time, CPU time (user + system, all threads and
// child processes) and peak memory. Runs are paired (git, then ours, on identical data) and the medians of the pairs'
// ratios are printed. Every pair is checked for identical effects; a difference stops the driver. Build in Release;
// the trees are generated below DIR on first use.
//
// Cases (the last argument runs one only):
//   stage   the kernel-like tree (70,000 files in 4,700 folders); each round changes 8,000 files, deletes 1,000 and
//           adds 1,000 new ones, then stages those 10,000 paths: `git update-index --add --remove --stdin` against
//           stage_files. Both start from the same saved index; the staged entries (`git ls-files -s`) must match.
//   added   the same, staging 10,000 new files with fresh content (every object is new).
//   stored  the same 10,000 new files with content that never changes, so their objects already exist.
//   commit  the 100,000-file tree (2,000 folders); each round changes and stages 100 files, then `git commit -F`
//           (what our commit runs, summary included) against commit with the same message. Both start from the same
//           index and HEAD; the committed trees must match. Our side includes the git process it starts: its CPU,
//           and its peak memory added to ours, since both processes are alive at once.
// Each side works in a copy of its own of the generated tree (DIR/<tree>-git, DIR/<tree>-ours), so both write their
// objects into the same starting object database.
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
#include "git/index/commit.hpp"
#include "git/git_error.hpp"
#include "git/index/staging.hpp"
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
};

std::string read_file(const path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

struct Context {
  std::string self;
  path home;
  path scratch;
};

Measure measured_ours(const Context& context, const std::vector<std::string>& args) {
  std::vector<std::string> argv{context.self};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(context.home.string());
  auto run = spawn_measured(argv, context.scratch / "ours.out");
  if (run.status != 0) throw std::runtime_error(args[0] + " failed: " + run.out);
  Measure measure;
  std::istringstream fields(run.out);
  fields >> measure.wall >> measure.cpu >> measure.peak_mb;
  return measure;
}

Measure measured_git(const Context& context, const std::vector<std::string>& argv, const path& in_file = {}) {
  auto run = spawn_measured(argv, context.scratch / "git.out", in_file);
  if (run.status != 0) throw std::runtime_error(argv[3] + " failed");
  return {run.wall, cpu_seconds(run.usage), static_cast<double>(run.usage.ru_maxrss) / 1024.0};
}

// Our side, in a process of its own: prints "<wall seconds> <CPU seconds> <peak MB>", CPU and peak including the
// child processes (the commit's git).
template <typename Body>
int report_once(const path& home, Body body) {
  bench::isolate_environment(home);
  git::ensure_libgit2_initialised();
  rusage before{}, children_before{};
  ::getrusage(RUSAGE_SELF, &before);
  ::getrusage(RUSAGE_CHILDREN, &children_before);
  const auto start = Clock::now();
  if (auto error = body(); !error.empty()) {
    fmt::print("{}\n", error);
    return 1;
  }
  const double wall = seconds_since(start);
  rusage after{}, children_after{};
  ::getrusage(RUSAGE_SELF, &after);
  ::getrusage(RUSAGE_CHILDREN, &children_after);
  const double cpu = cpu_seconds(after) - cpu_seconds(before) + cpu_seconds(children_after) -
                     cpu_seconds(children_before);
  fmt::print("{:.6f} {:.6f} {:.1f}\n", wall, cpu, own_peak_mb() + static_cast<double>(children_after.ru_maxrss) / 1024.0);
  return 0;
}

int stage_once(const std::string& repo, const path& list, const path& home) {
  std::vector<std::string> paths;
  std::istringstream lines(read_file(list));
  for (std::string line; std::getline(lines, line);) paths.push_back(line);
  return report_once(home, [&]() -> std::string {
    auto staged = git::stage_files(repo, paths);
    return staged ? std::string() : staged.error().display();
  });
}

int commit_once(const std::string& repo, const path& message, const path& home) {
  git::CommitRequest request;
  request.message = read_file(message);
  return report_once(home, [&]() -> std::string {
    auto committed = git::commit(repo, request);
    return committed ? std::string() : committed.error().display();
  });
}

void print_case(const std::string& name, const std::vector<Measure>& git, const std::vector<Measure>& ours) {
  auto med = [](const std::vector<Measure>& runs, double Measure::*field) { return bench::median_of(runs, field); };
  auto ratio = [&](double Measure::*field) { return bench::median_ratio(git, ours, field); };
  fmt::print("{:<7} wall git {:7.1f} ms ours {:7.1f} ms ({:4.2f}x) | cpu git {:7.1f} ms ours {:7.1f} ms ({:4.2f}x) | "
             "peak git {:6.1f} MB ours {:6.1f} MB ({:4.2f}x)\n",
             name, med(git, &Measure::wall) * 1000, med(ours, &Measure::wall) * 1000, ratio(&Measure::wall),
             med(git, &Measure::cpu) * 1000, med(ours, &Measure::cpu) * 1000, ratio(&Measure::cpu),
             med(git, &Measure::peak_mb), med(ours, &Measure::peak_mb), ratio(&Measure::peak_mb));
  std::fflush(stdout);
}

void copy_over(const path& from, const path& to) {
  bench::fs::copy_file(from, to, bench::fs::copy_options::overwrite_existing);
}

// A copy of `original` for one side, made once (objects and index included), so that each side writes its own
// objects into a repository of its own.
path side_copy(const path& original, const std::string& side) {
  const path copy = original.parent_path() / (original.filename().string() + "-" + side);
  if (!bench::fs::exists(copy)) {
    bench::run_checked({"cp", "-a", original.string(), copy.string()});
    // No automatic gc in the middle of a run: the loose objects of every round stay where they are.
    bench::run_checked({"git", "-C", copy.string(), "config", "gc.auto", "0"});
  }
  return copy;
}

// What the staged paths are: `mixed` 8,000 changed files, 1,000 deleted and 1,000 new; `added` 10,000 new files with
// fresh content (every object new); `stored` the same 10,000 new files with content that stays the same from round
// to round, so that after the warm-up round every object they need is already in the object database.
enum class StageShape { mixed, added, stored };

// Git works on one copy of the kernel tree, we on another; both get the same changes and start from the same index.
void stage_case(const Context& context, const path& original, const std::vector<std::string>& tree, int rounds,
                StageShape shape) {
  const path repos[2] = {side_copy(original, "git"), side_copy(original, "ours")};
  const path saved = context.scratch / "stage-index";
  if (!bench::fs::exists(saved)) copy_over(original / ".git/index", saved);
  std::vector<std::string> changed, deleted, added;
  if (shape == StageShape::mixed) {
    for (std::size_t i = 0; i < 9000; ++i) {
      const std::string& file = tree[(i * 7) % tree.size()];
      (i % 9 == 8 ? deleted : changed).push_back(file);
    }
  }
  const std::size_t new_files = shape == StageShape::mixed ? 1000 : 10000;
  for (std::size_t i = 0; i < new_files; ++i) {
    const std::string& near = tree[(i * 61 + 3) % tree.size()];
    const auto slash = near.rfind('/');
    added.push_back(fmt::format("{}added-{:05}.c", slash == std::string::npos ? "" : near.substr(0, slash + 1), i));
  }
  std::string list;
  for (const auto* group : {&changed, &deleted, &added}) {
    for (const auto& file : *group) list += file + "\n";
  }
  const path list_file = context.scratch / "stage-paths";
  write_file(list_file, list);

  auto prepare = [&](const path& repo, int round) {
    const std::string stamp = fmt::format("// round {} {}\n", round, ::getpid());
    for (const auto& file : changed) {
      write_file(repo / file, bench::file_content(file, 25) + stamp);
    }
    for (const auto& file : deleted) bench::fs::remove(repo / file);
    for (const auto& file : added) {
      write_file(repo / file, "int added(void);\n// " + file + "\n" + (shape == StageShape::stored ? "" : stamp));
    }
    copy_over(saved, repo / ".git/index");
  };
  auto staged_entries = [&](const path& repo) {
    return bench::run_checked({"git", "-C", repo.string(), "ls-files", "-s", "-z"});
  };

  std::vector<Measure> git, ours;
  for (int round = -1; round < rounds; ++round) {  // round -1 warms both sides up
    for (const auto& repo : repos) prepare(repo, round);
    const auto git_run = measured_git(
        context, {"git", "-C", repos[0].string(), "update-index", "--add", "--remove", "--stdin"}, list_file);
    const auto our_run = measured_ours(context, {"--stage", repos[1].string(), list_file.string()});
    if (staged_entries(repos[1]) != staged_entries(repos[0])) {
      throw std::runtime_error("stage: the index differs from git's");
    }
    if (round >= 0) {
      git.push_back(git_run);
      ours.push_back(our_run);
    }
  }
  print_case(shape == StageShape::mixed ? "stage" : shape == StageShape::added ? "added" : "stored", git, ours);
  // Leave the work trees as committed.
  for (const auto& repo : repos) {
    copy_over(saved, repo / ".git/index");
    for (const auto& file : added) bench::fs::remove(repo / file);
    bench::run_checked({"git", "-C", repo.string(), "checkout", "-q", "--", "."});
  }
}

// Git commits in one copy of the 100,000-file tree, we in another; both stage the same changes on the same HEAD.
void commit_case(const Context& context, const path& original, int rounds) {
  const path repos[2] = {side_copy(original, "git"), side_copy(original, "ours")};
  const std::string base = bench::run_checked({"git", "-C", original.string(), "rev-parse", "HEAD"}).substr(0, 40);
  const std::string branch = "refs/heads/main";
  const path message = context.scratch / "commit-message";
  write_file(message, "Change a hundred files\n\nA body line.\n");
  auto head_tree = [&](const path& repo) {
    return bench::run_checked({"git", "-C", repo.string(), "rev-parse", "HEAD^{tree}"});
  };
  auto prepare = [&](const path& repo, int round) {
    bench::run_checked({"git", "-C", repo.string(), "update-ref", branch, base});
    std::string list;
    for (int i = 0; i < 100; ++i) {
      const std::string file = bench::file_path((i * 19 + round * 7 + 7) % 2000, i % 50);
      write_file(repo / file, bench::file_content(file, 25) + fmt::format("// round {} {}\n", round, ::getpid()));
      list += file + "\n";
    }
    bench::run_checked({"git", "-C", repo.string(), "update-index", "--stdin"}, list);
  };

  std::vector<Measure> git, ours;
  for (int round = -1; round < rounds; ++round) {
    for (const auto& repo : repos) prepare(repo, round);
    const auto git_run =
        measured_git(context, {"git", "-C", repos[0].string(), "commit", "-F", message.string()});
    const auto our_run = measured_ours(context, {"--commit", repos[1].string(), message.string()});
    if (head_tree(repos[1]) != head_tree(repos[0])) {
      throw std::runtime_error("commit: the committed tree differs from git's");
    }
    if (round >= 0) {
      git.push_back(git_run);
      ours.push_back(our_run);
    }
  }
  print_case("commit", git, ours);
  for (const auto& repo : repos) {
    bench::run_checked({"git", "-C", repo.string(), "update-ref", branch, base});
    bench::run_checked({"git", "-C", repo.string(), "reset", "-q", "--hard"});
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--stage") {
    return bench::run_reporting_errors([&] {
      if (stage_once(argv[2], argv[3], argv[4]) != 0) throw std::runtime_error("stage_files failed");
    });
  }
  if (argc == 5 && std::string(argv[1]) == "--commit") {
    return bench::run_reporting_errors([&] {
      if (commit_once(argv[2], argv[3], argv[4]) != 0) throw std::runtime_error("commit failed");
    });
  }
  const auto rounds_given = bench::rounds_argument(argc, argv, 7, "[ROUNDS [stage|added|stored|commit]]");
  if (!rounds_given) return 2;
  const int rounds = *rounds_given;
  const std::string only = argc > 3 ? argv[3] : "";
  auto wanted = [&](const char* name) { return only.empty() || only == name; };
  return bench::run_reporting_errors([&] {
    const path dir = bench::benchmark_folder(argv[1]);
    bench::fs::create_directories(dir);
    Context context{bench::fs::read_symlink("/proc/self/exe").string(),
                    dir.parent_path() / (dir.filename().string() + "-home"), dir};
    if (wanted("stage") || wanted("added") || wanted("stored")) {
      const bench::TreeShape shape;
      const auto tree = bench::kernel_like_paths(shape);
      const path kernel = dir / "kernel";
      bench::generate_once(kernel, fmt::format("generating {} ...", kernel.string()), [&] {
        in_child([&] { bench::generate_repository_from_paths(kernel, tree, shape.lines_per_file); });
      });
      if (wanted("stage")) stage_case(context, kernel, tree, rounds, StageShape::mixed);
      if (wanted("added")) stage_case(context, kernel, tree, rounds, StageShape::added);
      if (wanted("stored")) stage_case(context, kernel, tree, rounds, StageShape::stored);
    }
    if (wanted("commit")) {
      const path large = dir / "large";
      bench::generate_once(large, fmt::format("generating {} ...", large.string()), [&] {
        in_child([&] { bench::generate_repository(large, bench::Shape{}); });
      });
      commit_case(context, large, rounds);
    }
  });
}
