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
// ruvo-bench-history DIR --first-page-only runs one first page and exits (the memory measurement's child).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "app/app_state.hpp"
#include "bench_repo.hpp"
#include "bench_timing.hpp"
#include "commands/dispatcher.hpp"

namespace {

using namespace ruvo;
using bench::fs::path;
using bench::Clock;
using bench::median;
using bench::seconds_since;

std::vector<std::string> git_log(const std::string& repo, int count) {
  return {"git", "-C", repo, "log", "--topo-order", "--branches", "--remotes", "--tags", "HEAD", "-n", std::to_string(count)};
}

double time_git(const std::string& repo, int count) {
  const auto start = Clock::now();
  bench::run_checked(git_log(repo, count));
  return seconds_since(start);
}

class Graph {
 public:
  explicit Graph(std::string repo) : repo_(std::move(repo)) { reopen(); }

  // Opening the repository again drops the kept walk: the next page starts from nothing.
  void reopen() {
    bench::open_repository(*state_, repo_);
  }

  Json page(Json args) {
    args["expectedRepo"] = repo_;
    auto result = dispatcher_.invoke("get_commit_graph", args);
    if (!result) throw std::runtime_error("get_commit_graph failed: " + result.error());
    text_bytes_ += result->dump().size();
    return std::move(*result);
  }

 private:
  std::string repo_;
  std::shared_ptr<app::AppState> state_ = app::AppState::create();
  commands::Dispatcher dispatcher_{state_};
  size_t text_bytes_ = 0;
};

double time_first_page(Graph& graph) {
  graph.reopen();
  const auto start = Clock::now();
  auto page = graph.page(Json{{"offset", 0}, {"limit", 100}});
  const double took = seconds_since(start);
  if (page.size() != 100) throw std::runtime_error("the first page is short");
  return took;
}

double time_deep_page(Graph& graph, const std::string& after) {
  graph.reopen();
  const auto start = Clock::now();
  auto page = graph.page(Json{{"afterHash", after}, {"limit", 100}});
  const double took = seconds_since(start);
  if (page.size() != 100) throw std::runtime_error("the deep page is short");
  return took;
}

double time_all_pages(Graph& graph, size_t depth) {
  graph.reopen();
  const auto start = Clock::now();
  Json page = graph.page(Json{{"offset", 0}, {"limit", 100}});
  size_t total = page.size();
  while (total < depth) {
    const std::string after = page.back()["hash"].get<std::string>();
    page = graph.page(Json{{"afterHash", after}, {"limit", 100}});
    if (page.empty()) break;
    total += page.size();
  }
  return seconds_since(start);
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
  std::vector<double> git100, git10k, first, deep, all;
  // The 50,000th commit of the walk (or the last one in a smaller history) names the deep page.
  graph.reopen();
  auto marker = graph.page(Json{{"offset", 49999}, {"limit", 1}});
  std::string after;
  if (marker.empty()) {
    throw std::runtime_error("history has fewer than 50,000 commits");
  }
  after = marker[0]["hash"].get<std::string>();
  for (int round = 0; round < rounds; ++round) {
    git100.push_back(time_git(repo, 100));
    first.push_back(time_first_page(graph));
    git10k.push_back(time_git(repo, 10000));
    deep.push_back(time_deep_page(graph, after));
    all.push_back(time_all_pages(graph, 10000));
  }
  report("first page (limit 100) vs git -n 100", median(git100), median(first));
  report("deep page (after the 50,000th) vs git -n 10000", median(git10k), median(deep));
  report("every page down to 10,000 vs git -n 10000", median(git10k), median(all));
  const double git_peak = peak_mib(git_log(repo, 100));
  const double our_peak = peak_mib({self, repo, "--first-page-only"});
  fmt::print("  {:<44} git {:9.1f} MiB get_commit_graph {:9.1f} MiB ratio {:6.2f}\n", "peak memory, first page", git_peak,
             our_peak, our_peak / git_peak);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [COMMITS [ROUNDS]] | DIR --first-page-only\n", argv[0]);
    return 2;
  }
  return bench::run_reporting_errors([&] {
    const path dir = bench::benchmark_folder(argv[1]);
    const std::string repo = dir.string();
    if (argc > 2 && std::string(argv[2]) == "--first-page-only") {
      Graph graph(repo);
      time_first_page(graph);
      return;
    }
    bench::HistoryShape shape;
    if (argc > 2) shape.commits = std::atoi(argv[2]);
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    bench::generate_once(dir, fmt::format("generating {} commits at {} ...", shape.commits, repo),
                         [&] { bench::generate_history(dir, shape); });
    const std::string self = bench::fs::canonical("/proc/self/exe").string();
    Graph graph(repo);
    bench::fs::remove(dir / ".git/objects/info/commit-graph");
    bench::fs::remove_all(dir / ".git/objects/info/commit-graphs");
    run_mode("without a commit-graph file", self, repo, rounds, graph);
    bench::run_checked({"git", "-C", repo, "commit-graph", "write", "--reachable"});
    run_mode("with a commit-graph file (git commit-graph write --reachable)", self, repo, rounds, graph);
  });
}
