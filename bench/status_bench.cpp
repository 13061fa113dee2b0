// ruvo-bench-status DIR [ROUNDS [CASE]]: times get_status end to end through the dispatcher (JSON text included) against
// `git status --porcelain=v2 -z` on the same tree and prints the ratio per case. DIR is generated first when it
// does not exist (see ruvo-bench-make-repo). Build in Release; run on an otherwise idle machine.
//
// Cases: a clean tree; 100 files modified; 1,000 untracked files; every file touched (same content, new mtime),
// where the first and the second call after the touch are timed separately (git and get_status each get their own
// touch, so neither profits from an index the other refreshed). CASE (clean, modified, untracked, touched) runs one
// case only, for profiling.
//
// The case `search` (only when named) prices the search for special attribute and ignore files that runs on a thread
// beside a status (git::PatternFileSearch): each round times git status, get_status, and alone (wall and processor
// time) both the search over the whole work tree and the one the status lists run now, below the untracked folders
// only, with the index's folders gathered as a status gathers them (that pass not timed). The two searches alternate
// which goes first. Shapes: the clean tree (the one walk of the work tree answers; the search runs below its unknown
// folders only) and one staged change (the index is not HEAD's tree, so the status lists walk the tree and the
// search runs beside them).
#include <git2.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/core.h>

#include "app/app_state.hpp"
#include "bench_repo.hpp"
#include "bench_timing.hpp"
#include "commands/dispatcher.hpp"
#include "git/index/status.hpp"
#include "git/handles.hpp"
#include "git/pattern_files.hpp"

namespace {

using namespace ruvo;
using bench::fs::path;
using bench::Clock;
using bench::median;
using bench::seconds_since;

struct Sample {
  double seconds;
  size_t entries;
  Json answer;
};

Sample time_git(const std::string& repo) {
  const auto start = Clock::now();
  auto result = bench::run_process({"git", "-C", repo, "status", "--porcelain=v2", "-z"});
  const double took = seconds_since(start);
  if (result.status != 0) throw std::runtime_error("git status failed: " + result.err);
  size_t records = 0;
  size_t at = 0;
  while (at < result.out.size()) {
    size_t end = result.out.find('\0', at);
    if (end == std::string::npos) end = result.out.size();
    const bool rename = result.out.compare(at, 2, "2 ") == 0;
    ++records;
    at = end + 1;
    // A rename record carries its original path as one more NUL-terminated field.
    if (rename) at = std::min(result.out.size(), result.out.find('\0', at) + 1);
  }
  return {took, records, nullptr};
}

Sample time_ours(const commands::Dispatcher& dispatcher, const std::string& repo) {
  const auto start = Clock::now();
  auto result = dispatcher.invoke("get_status", Json{{"expectedRepo", repo}});
  if (!result) throw std::runtime_error("get_status failed: " + result.error());
  const std::string text = result->dump();
  const double took = seconds_since(start);
  return {took, result->size(), std::move(*result)};
}

// The answer must be the one a single thread computes without any shortcut.
void check_identical(const Json& answer, const std::string& repo) {
  auto plain = git::get_status(repo, {.threads = 1});
  if (!plain) throw std::runtime_error("single-threaded status failed: " + plain.error().display());
  if (git::to_json(*plain) != answer) throw std::runtime_error("get_status differs from the single-threaded status");
}

void write_text(const path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

void touch_all(const std::string& repo, const bench::Shape& shape) {
  for (int folder = 0; folder < shape.folders; ++folder) {
    for (int file = 0; file < shape.files_per_folder; ++file) {
      const std::string full = repo + "/" + bench::file_path(folder, file);
      if (utimensat(AT_FDCWD, full.c_str(), nullptr, 0) != 0) throw std::runtime_error("cannot touch " + full);
    }
  }
}

struct Row {
  std::string name;
  double git;
  double ours;
  size_t git_entries;
  size_t our_entries;
};

void print_row(const Row& row) {
  fmt::print("{:<34} git {:8.1f} ms  get_status {:8.1f} ms  ratio {:5.2f}   (entries: git {}, get_status {}, same as one thread)\n",
             row.name, row.git * 1000, row.ours * 1000, row.ours / row.git, row.git_entries, row.our_entries);
  std::fflush(stdout);
}

// Alternates git and get_status `rounds` times after one warm-up call of each; medians.
Row measure(const std::string& name, int rounds, const commands::Dispatcher& dispatcher, const std::string& repo) {
  time_git(repo);
  time_ours(dispatcher, repo);
  std::vector<double> git, ours;
  Sample g{}, o{};
  for (int i = 0; i < rounds; ++i) {
    g = time_git(repo);
    o = time_ours(dispatcher, repo);
    git.push_back(g.seconds);
    ours.push_back(o.seconds);
  }
  check_identical(o.answer, repo);
  return {name, median(git), median(ours), g.entries, o.entries};
}


void settle(const commands::Dispatcher& dispatcher, const std::string& repo) {
  time_git(repo);
  time_ours(dispatcher, repo);
}

void modified_case(int rounds, const commands::Dispatcher& dispatcher, const path& dir, const bench::Shape& shape) {
  std::vector<std::string> edited;
  for (int i = 0; i < 100; ++i) edited.push_back(bench::file_path(i * (shape.folders / 100), i % shape.files_per_folder));
  for (const auto& rel : edited) write_text(dir / rel, bench::file_content(rel, shape.lines_per_file) + "edited\n");
  print_row(measure("100 files modified", rounds, dispatcher, dir.string()));
  for (const auto& rel : edited) write_text(dir / rel, bench::file_content(rel, shape.lines_per_file));
  settle(dispatcher, dir.string());
}

void untracked_case(int rounds, const commands::Dispatcher& dispatcher, const path& dir, const bench::Shape& shape) {
  std::vector<path> untracked;
  for (int i = 0; i < 1000; ++i) untracked.push_back(dir / fmt::format("d{:04}/untracked-{}.txt", i % shape.folders, i));
  for (const auto& file : untracked) write_text(file, "not tracked\n");
  print_row(measure("1,000 untracked files", rounds, dispatcher, dir.string()));
  for (const auto& file : untracked) bench::fs::remove(file);
  settle(dispatcher, dir.string());
}

// Each side gets its own touch of every file, so neither profits from an index the other refreshed.
void touched_case(int rounds, const commands::Dispatcher& dispatcher, const std::string& repo, const bench::Shape& shape) {
  std::vector<double> git_first, git_second, our_first, our_second;
  size_t git_entries = 0, our_entries = 0;
  for (int i = 0; i < std::max(1, rounds / 2); ++i) {
    touch_all(repo, shape);
    git_first.push_back(time_git(repo).seconds);
    const auto g = time_git(repo);
    git_second.push_back(g.seconds);
    git_entries = g.entries;
    touch_all(repo, shape);
    our_first.push_back(time_ours(dispatcher, repo).seconds);
    const auto o = time_ours(dispatcher, repo);
    our_second.push_back(o.seconds);
    our_entries = o.entries;
    check_identical(o.answer, repo);
  }
  print_row({"all files touched, first call", median(git_first), median(our_first), git_entries, our_entries});
  print_row({"all files touched, second call", median(git_second), median(our_second), git_entries, our_entries});
}

double processor_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double thread_processor_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

struct Timed {
  double wall = 0;
  double processor = 0;
};

void print_search_rows(const std::string& shape, const std::vector<Timed>& git, const std::vector<Timed>& ours,
                       const std::vector<Timed>& whole, const std::vector<Timed>& untracked,
                       const std::string& load_before) {
  const auto medians = [](const std::vector<Timed>& samples) {
    std::vector<double> wall, processor;
    for (const auto& s : samples) {
      wall.push_back(s.wall);
      processor.push_back(s.processor);
    }
    return Timed{median(wall), median(processor)};
  };
  const auto range = [&](const std::vector<Timed>& side) {
    double low = 1e9, high = 0;
    for (std::size_t i = 0; i < git.size(); ++i) {
      low = std::min(low, side[i].wall / git[i].wall);
      high = std::max(high, side[i].wall / git[i].wall);
    }
    return fmt::format("{:.3f}-{:.3f}", low, high);
  };
  const Timed g = medians(git), o = medians(ours);
  fmt::print("{} (load {} -> {}, {} pairs)\n", shape, load_before, bench::load_average(), git.size());
  fmt::print("  git status   wall {:8.1f} ms  processor {:8.1f} ms\n", g.wall * 1000, g.processor * 1000);
  fmt::print("  get_status   wall {:8.1f} ms  processor {:8.1f} ms  wall ratio {:.2f} (pairs {})  processor ratio {:.2f}\n",
             o.wall * 1000, o.processor * 1000, o.wall / g.wall, range(ours), o.processor / g.processor);
  for (const auto& [name, search] : {std::pair{"whole tree  ", &whole}, std::pair{"untracked   ", &untracked}}) {
    const Timed f = medians(*search);
    fmt::print("  {} wall {:8.1f} ms  processor {:8.1f} ms  of git's wall {:.1f} % (pairs {})  of git's processor {:.2f} %\n",
               name, f.wall * 1000, f.processor * 1000, 100 * f.wall / g.wall, range(*search),
               100 * f.processor / g.processor);
  }
  std::fflush(stdout);
}

// The folders holding index entries, as a status gathers them before its lists.
std::unordered_set<std::string> indexed_folders(const std::string& repo) {
  git_repository* opened = nullptr;
  if (git_repository_open(&opened, repo.c_str()) < 0) throw std::runtime_error("cannot open " + repo);
  const git::RepositoryPtr handle(opened);
  git_index* index = nullptr;
  if (git_repository_index(&index, opened) < 0) throw std::runtime_error("cannot read the index of " + repo);
  const git::IndexPtr held(index);
  return git::guard_pattern_files_of_index(opened, index);
}

void search_case(int rounds, const commands::Dispatcher& dispatcher, const path& dir, const bench::Shape& shape) {
  const std::string repo = dir.string();
  const std::string workdir = repo + "/";
  const auto one_shape = [&](const std::string& shape) {
    const std::string load_before = bench::load_average();
    std::vector<Timed> git, ours, whole, untracked;
    Json answer;
    for (int round = -1; round < rounds; ++round) {  // round -1: the warm-up, not counted
      Timed g, o;
      bench::run_alternating(
          round + 1,
          [&] {
            const double before = processor_seconds(RUSAGE_CHILDREN);
            g.wall = time_git(repo).seconds;
            g.processor = processor_seconds(RUSAGE_CHILDREN) - before;
          },
          [&] {
            const double before = processor_seconds(RUSAGE_SELF);
            auto sample = time_ours(dispatcher, repo);
            o = {sample.seconds, processor_seconds(RUSAGE_SELF) - before};
            answer = std::move(sample.answer);
          });
      const auto indexed = indexed_folders(repo);
      const auto timed = [](const std::function<void()>& search) {
        const auto start = Clock::now();
        const double before = thread_processor_seconds();
        search();
        return Timed{seconds_since(start), thread_processor_seconds() - before};
      };
      Timed w, u;
      bench::run_alternating(
          round + 1, [&] { w = timed([&] { git::guard_pattern_files_below(workdir, ""); }); },
          [&] { u = timed([&] { git::guard_pattern_files_of_untracked_folders(workdir, indexed); }); });
      if (round < 0) continue;
      git.push_back(g);
      ours.push_back(o);
      whole.push_back(w);
      untracked.push_back(u);
    }
    check_identical(answer, repo);
    print_search_rows(shape, git, ours, whole, untracked, load_before);
  };
  one_shape("clean tree (the one walk answers)");
  const std::string staged = bench::file_path(0, 0);
  const std::string original = bench::file_content(staged, shape.lines_per_file);
  write_text(dir / staged, original + "staged\n");
  bench::run_checked({"git", "-C", repo, "add", "--", staged});
  one_shape("one staged change (the status lists walk the tree)");
  bench::run_checked({"git", "-C", repo, "reset", "-q", "--", staged});
  write_text(dir / staged, original);
  settle(dispatcher, repo);
}

}  // namespace

int main(int argc, char** argv) {
  const auto rounds_given = bench::rounds_argument(argc, argv, 7, "[ROUNDS [clean|modified|untracked|touched|search]]");
  if (!rounds_given) return 2;
  const int rounds = *rounds_given;
  const std::string only = argc > 3 ? argv[3] : "";
  auto wanted = [&](const char* name) { return only.empty() || only == name; };
  return bench::run_reporting_errors([&] {
    const path dir = bench::benchmark_folder(argv[1]);
    const bench::Shape shape;
    bench::generate_once(dir, fmt::format("generating {} ...", dir.string()), [&] { bench::generate_repository(dir, shape); });
    const std::string repo = dir.string();

    commands::Dispatcher dispatcher(bench::state_with_repository(repo));
    // Settle whatever an earlier run left behind (racily clean entries, a stale index).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    settle(dispatcher, repo);

    if (wanted("clean")) print_row(measure("clean", rounds, dispatcher, repo));
    if (wanted("modified")) modified_case(rounds, dispatcher, dir, shape);
    if (wanted("untracked")) untracked_case(rounds, dispatcher, dir, shape);
    if (wanted("touched")) touched_case(rounds, dispatcher, repo, shape);
    if (only == "search") search_case(rounds, dispatcher, dir, shape);
  });
}
