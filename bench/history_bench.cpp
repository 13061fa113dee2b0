// ruvo-bench-history DIR [COMMITS [ROUNDS]]: times get_commit_graph end to end through the dispatcher (JSON text
// included) against `git log --topo-order --branches --remotes --tags HEAD` on the same repository, first without
// and then with a commit-graph file (`git commit-graph write --reachable`), and prints the ratios. DIR is generated
// first when it does not exist (COMMITS commits, default 1,000,000, with about 2,000 branches and tags). Build in
// Release; run on an otherwise idle machine.
//
// Cases: the first page (limit 100) from a fresh walk; a deep page (afterHash = the 50,000th commit) from a fresh
// walk; every page of 100 down to the 10,000th commit, each by afterHash of the page before, as the page asks. The git
// side is `-n 100` for the first page and `-n 10000` for the rest. Peak memory (maximum resident set) of a first page
// and of git's `-n 100` are measured in child processes under /usr/bin/time.
//
// Each page is timed as the window receives it: the command run and its answer's text (`Dispatcher::run` and the
// answer's page text), the text read back for the checks afterwards.
//
// ruvo-bench-history DIR --first-page-only runs one first page and exits (the memory measurement's child).
// ruvo-bench-history DIR --pages N [--kept-map] runs only our side, N first pages each after a new open (or a new
// walk), and prints their minimum, median and maximum: a loop for a profiler.
// ruvo-bench-history DIR COMMITS ROUNDS --head-only runs the same on a copy of DIR (DIR-head-only) whose only reference
// is main, so that the graph's walk is HEAD's (git's side: `git log --topo-order HEAD`). --commit-graph-only (after
// ROUNDS, with or without --head-only) skips the rounds without a commit-graph file, which take minutes. --kept-map
// (likewise) times the first page of a fresh walk in the repository left open, as after a commit or a fetch changed
// the references: the kept walk is dropped but the commit-graph file stays mapped, as it does while it is the same
// file; without it every first page comes after opening the repository again, which maps the file anew.
//
// --branches N, --remotes N, --tags N and --lanes N (after ROUNDS) shape a history generated now (see
// bench::HistoryShape; --lanes 1 is a line of commits), and --repack repacks it once generated.
//
// Every first page and deep page is checked against `git log --date-order` of the same tips (see check_page).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "app/app_state.hpp"
#include "bench_repo.hpp"
#include "bench_timing.hpp"
#include "commands/dispatcher.hpp"
#include "git/history/commit_walk.hpp"
#include "git/history/walk_cache.hpp"

namespace {

using namespace ruvo;
using bench::fs::path;
using bench::Clock;
using bench::median;
using bench::seconds_since;

bool head_only = false;
bool kept_map = false;

std::vector<std::string> git_log(const std::string& repo, int count) {
  if (head_only) return {"git", "-C", repo, "log", "--topo-order", "HEAD", "-n", std::to_string(count)};
  return {"git", "-C", repo, "log", "--topo-order", "--branches", "--remotes", "--tags", "HEAD", "-n", std::to_string(count)};
}

// git's commits [skip, skip + count + 50) of `git log --date-order` (the graph's order: no parent before its
// children, otherwise the most recent commit time first), as (id, commit time). `--topo-order`, which the timing runs
// as before, keeps lines of history together and so orders differently; both walk the whole history without a
// commit-graph file.
using GitWalk = std::vector<std::pair<std::string, long>>;
GitWalk git_walk(const std::string& repo, int skip, int count) {
  std::vector<std::string> argv = {"git", "-C", repo, "log", "--date-order"};
  if (!head_only) argv.insert(argv.end(), {"--branches", "--remotes", "--tags"});
  argv.insert(argv.end(), {"HEAD", "-n", std::to_string(count + 50), "--skip", std::to_string(skip), "--format=%H %ct"});
  GitWalk walk;
  const std::string out = bench::run_checked(argv);
  for (std::size_t at = 0; at < out.size();) {
    const auto end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    walk.emplace_back(line.substr(0, 40), std::stol(line.substr(41)));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return walk;
}

// The page holds git's commits with git's sequence of commit times; commits of equal time may come in another order
// (git keeps the order it met them in, the graph takes the smaller id first).
void check_page(const Json& page, const GitWalk& git, const char* what) {
  std::map<std::string, long> time_of(git.begin(), git.end());
  for (std::size_t i = 0; i < page.size(); ++i) {
    const auto found = time_of.find(page[i]["hash"].get<std::string>());
    if (i >= git.size() || found == time_of.end() || found->second != git[i].second) {
      throw std::runtime_error(fmt::format("{} differs from git's at {}", what, i));
    }
  }
}

// Processor time (user + system) of this process, and of its waited-for children.
double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
double last_cpu = 0;  // the processor time of the last timed run, either side

double time_git(const std::string& repo, int count) {
  const double cpu = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  bench::run_checked(git_log(repo, count));
  const double took = seconds_since(start);
  last_cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu;
  return took;
}

class Graph {
 public:
  explicit Graph(std::string repo) : repo_(std::move(repo)) { reopen(); }

  // Opening the repository again and dropping the kept walk, as opening a project does: the next page starts from
  // nothing.
  void reopen() {
    bench::open_repository(*state_, repo_);
    state_->walk_cache->clear();
  }
  // Dropping the kept walk only (a walk is kept for its exact tips, so asking for none drops it): the next page walks
  // afresh with the commit-graph file still mapped.
  void new_walk() { state_->walk_cache->take(repo_, {}); }

  // One page as the window receives it: the command run and its answer's text, which `last_seconds` times. The
  // text is read back for the checks after that.
  Json page(Json args) {
    args["expectedRepo"] = repo_;
    const double cpu = cpu_seconds(RUSAGE_SELF);
    const auto start = Clock::now();
    auto result = dispatcher_.run("get_commit_graph", args);
    std::string text = result ? std::move(*result).page_text() : std::string();
    last_seconds_ = seconds_since(start);
    last_cpu_seconds_ = cpu_seconds(RUSAGE_SELF) - cpu;
    if (!result) throw std::runtime_error("get_commit_graph failed: " + result.error());
    text_bytes_ += text.size();
    return Json::parse(text);
  }
  double last_seconds() const { return last_seconds_; }
  double last_cpu_seconds() const { return last_cpu_seconds_; }

 private:
  std::string repo_;
  std::shared_ptr<app::AppState> state_ = app::AppState::create();
  commands::Dispatcher dispatcher_{state_};
  size_t text_bytes_ = 0;
  double last_seconds_ = 0;
  double last_cpu_seconds_ = 0;
};

double time_first_page(Graph& graph, const GitWalk& expected = {}) {
  if (kept_map) {
    graph.new_walk();
  } else {
    graph.reopen();
  }
  auto page = graph.page(Json{{"offset", 0}, {"limit", 100}});
  last_cpu = graph.last_cpu_seconds();
  if (page.size() != 100) throw std::runtime_error("the first page is short");
  if (!expected.empty()) check_page(page, expected, "the first page");
  return graph.last_seconds();
}

double time_deep_page(Graph& graph, const std::string& after, const GitWalk& expected) {
  graph.reopen();
  auto page = graph.page(Json{{"afterHash", after}, {"limit", 100}});
  if (page.size() != 100) throw std::runtime_error("the deep page is short");
  check_page(page, expected, "the deep page");
  return graph.last_seconds();
}

double time_all_pages(Graph& graph, size_t depth) {
  graph.reopen();
  Json page = graph.page(Json{{"offset", 0}, {"limit", 100}});
  double took = graph.last_seconds();
  size_t total = page.size();
  while (total < depth) {
    const std::string after = page.back()["hash"].get<std::string>();
    page = graph.page(Json{{"afterHash", after}, {"limit", 100}});
    took += graph.last_seconds();
    if (page.empty()) break;
    total += page.size();
  }
  return took;
}

// Maximum resident set of a program, in MiB, as /usr/bin/time reports it.
double peak_mib(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/time", "-f", "RSS %M"});
  auto result = bench::run_process(argv);
  if (result.status != 0) throw std::runtime_error(argv[3] + " failed: " + result.err);
  const auto at = result.err.rfind("RSS ");
  return at == std::string::npos ? 0 : std::stod(result.err.substr(at + 4)) / 1024.0;
}

void report(const char* name, double git, double ours) {
  fmt::print("  {:<44} git {:9.3f} s   get_commit_graph {:9.3f} s   ratio {:6.2f}\n", name, git, ours, ours / git);
  std::fflush(stdout);
}

void run_mode(const char* mode, const std::string& self, const std::string& repo, int rounds, Graph& graph) {
  fmt::print("{}:\n", mode);
  std::vector<double> git100, git10k, first, deep, all, cpu_ratios;
  // The 50,000th commit of the walk (or the last one in a smaller history) names the deep page.
  std::string after;
  GitWalk deep_ids;
  if (!head_only) {
    graph.reopen();
    auto marker = graph.page(Json{{"offset", 49999}, {"limit", 1}});
    if (marker.empty()) throw std::runtime_error("history has fewer than 50,000 commits");
    after = marker[0]["hash"].get<std::string>();
    deep_ids = git_walk(repo, 50000, 100);
  }
  const auto first_ids = git_walk(repo, 0, 100);
  // Sides alternate which goes first; the first round warms both and is not counted.
  for (int round = 0; round <= rounds; ++round) {
    double git_first = 0, our_first = 0, git_cpu = 0, our_cpu = 0;
    if (round % 2 == 0) {
      git_first = time_git(repo, 100);
      git_cpu = last_cpu;
      our_first = time_first_page(graph, first_ids);
      our_cpu = last_cpu;
    } else {
      our_first = time_first_page(graph, first_ids);
      our_cpu = last_cpu;
      git_first = time_git(repo, 100);
      git_cpu = last_cpu;
    }
    if (round == 0) continue;
    git100.push_back(git_first);
    first.push_back(our_first);
    cpu_ratios.push_back(our_cpu / std::max(git_cpu, 1e-6));
    fmt::print("    pair {}: first page git {:.1f} ms ({:.1f} ms processor), ours {:.1f} ms ({:.1f} ms processor), ratio {:.2f}\n",
               round, git_first * 1000, git_cpu * 1000, our_first * 1000, our_cpu * 1000, our_first / git_first);
    std::fflush(stdout);
    if (head_only) continue;
    git10k.push_back(time_git(repo, 10000));
    deep.push_back(time_deep_page(graph, after, deep_ids));
    all.push_back(time_all_pages(graph, 10000));
  }
  std::vector<double> ratios;
  for (std::size_t i = 0; i < first.size(); ++i) ratios.push_back(first[i] / git100[i]);
  std::sort(ratios.begin(), ratios.end());
  fmt::print("  first page pairs' ratios: min {:.2f}, median {:.2f}, max {:.2f}; processor time ratio median {:.2f}\n",
             ratios.front(), median(ratios), ratios.back(), median(cpu_ratios));
  report("first page (limit 100) vs git -n 100", median(git100), median(first));
  if (!head_only) {
    report("deep page (after the 50,000th) vs git -n 10000", median(git10k), median(deep));
    report("every page down to 10,000 vs git -n 10000", median(git10k), median(all));
  }
  const double git_peak = peak_mib(git_log(repo, 100));
  const double our_peak = peak_mib({self, repo, "--first-page-only"});
  fmt::print("  {:<44} git {:9.1f} MiB get_commit_graph {:9.1f} MiB ratio {:6.2f}\n", "peak memory, first page", git_peak,
             our_peak, our_peak / git_peak);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s DIR [COMMITS [ROUNDS [--head-only] [--commit-graph-only] [--kept-map] [--branches N] [--remotes N]"
                 " [--tags N] [--lanes N] [--repack]]] | DIR --first-page-only | DIR --pages N [--kept-map]\n",
                 argv[0]);
    return 2;
  }
  return bench::run_reporting_errors([&] {
    const path dir = bench::benchmark_folder(argv[1]);
    if (argc > 2 && std::string(argv[2]) == "--first-page-only") {
      Graph graph(dir.string());
      time_first_page(graph);
      return;
    }
    if (argc > 3 && std::string(argv[2]) == "--pages") {
      // Only our side, for a profiler: PAGES first pages, each after a new open (or, with --kept-map, a new walk).
      kept_map = argc > 4 && std::string(argv[4]) == "--kept-map";
      Graph graph(dir.string());
      std::vector<double> times;
      for (int i = std::atoi(argv[3]); i > 0; --i) times.push_back(time_first_page(graph));
      std::sort(times.begin(), times.end());
      fmt::print("{} first pages: min {:.2f} ms, median {:.2f} ms, max {:.2f} ms\n", times.size(), times.front() * 1000,
                 median(times) * 1000, times.back() * 1000);
      return;
    }
    bench::HistoryShape shape;
    if (argc > 2) shape.commits = std::atoi(argv[2]);
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    bool graph_only = false;
    bool repack = false;
    for (int i = 4; i < argc; ++i) {
      const std::string option = argv[i];
      head_only = head_only || option == "--head-only";
      graph_only = graph_only || option == "--commit-graph-only";
      kept_map = kept_map || option == "--kept-map";
      repack = repack || option == "--repack";
      // The shape of a history generated now (DIR does not exist yet).
      const std::map<std::string, int*> counts = {{"--branches", &shape.branches}, {"--remotes", &shape.remote_branches},
                                                  {"--tags", &shape.tags}, {"--lanes", &shape.lanes}};
      if (const auto count = counts.find(option); count != counts.end() && i + 1 < argc) *count->second = std::atoi(argv[++i]);
    }
    bench::generate_once(dir, fmt::format("generating {} commits at {} ...", shape.commits, dir.string()), [&] {
      bench::generate_history(dir, shape);
      // Most commits then become deltas of one another, as in a repository git has repacked or cloned.
      if (repack) bench::run_checked({"git", "-C", dir.string(), "repack", "-adfq"});
    });
    std::string repo = dir.string();
    if (head_only) {
      const path copy = dir.string() + "-head-only";
      if (!bench::fs::exists(copy)) {
        bench::run_checked({"cp", "-a", dir.string(), copy.string()});
        bench::run_checked({"git", "-C", copy.string(), "symbolic-ref", "-d", "refs/remotes/origin/HEAD"});
        const std::string refs = bench::run_checked(
            {"git", "-C", copy.string(), "for-each-ref", "--format=delete %(refname)"});
        std::string deletions;
        for (std::size_t at = 0; at < refs.size();) {
          const auto end = refs.find('\n', at);
          const std::string line = refs.substr(at, end - at);
          if (line != "delete refs/heads/main") deletions += line + "\n";
          at = end == std::string::npos ? refs.size() : end + 1;
        }
        bench::run_checked({"git", "-C", copy.string(), "update-ref", "--stdin"}, deletions);
      }
      repo = copy.string();
    }
    const std::string self = bench::fs::canonical("/proc/self/exe").string();
    Graph graph(repo);
    if (!graph_only) {
      bench::fs::remove(path(repo) / ".git/objects/info/commit-graph");
      bench::fs::remove_all(path(repo) / ".git/objects/info/commit-graphs");
      run_mode("without a commit-graph file", self, repo, rounds, graph);
    }
    bench::run_checked({"git", "-C", repo, "commit-graph", "write", "--reachable"});
    run_mode("with a commit-graph file (git commit-graph write --reachable)", self, repo, rounds, graph);
  });
}
