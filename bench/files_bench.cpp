// ruvo-bench-files DIR [FOLDERS [ROUNDS]]: times search_files and analyze_project end to end through the dispatcher
// (JSON text included) against `git grep -n -F [-i] WORD` and `find . -type f | xargs wc -l` on the same tree, and
// prints the ratios and how many files each side read. DIR is generated first when it does not exist: FOLDERS
// folders of 50 tracked files (default 1000, so 50,000 files; 190 gives 9,500), a rare word in five of them, and a
// `.gitignore` hiding a generated folder of 2,000 untracked files. Build in Release; rounds alternate the sides.
//
// Both commands stop their walks at 10,000 files, so on a tree larger than that they read less than git and find.
// The "whole tree" rows time the search's own walk (search_tree, ignore rules included) with those limits lifted:
// the same job as `git grep`.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <fmt/core.h>

#include "app/app_state.hpp"
#include "bench_process.hpp"
#include "bench_repo.hpp"
#include "bench_timing.hpp"
#include "commands/dispatcher.hpp"
#include "files/file_search.hpp"
#include "base/text.hpp"
#include "files/file_service.hpp"

namespace {

using namespace ruvo;
using bench::fs::path;
using bench::Clock;
using bench::median;
using bench::seconds_since;

constexpr const char* kRareWord = "Zyzzogeton";
constexpr int kFilesPerFolder = 50;
constexpr int kGeneratedFiles = 2000;

std::string trim_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const size_t start = text.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : text.substr(start);
}

void write_text(const path& file, const std::string& content) {
  bench::fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

void generate(const path& dir, int folders) {
  bench::generate_repository(dir, {.folders = folders, .files_per_folder = kFilesPerFolder, .lines_per_file = 25});
  for (int i = 0; i < 5; ++i) {
    const std::string rel = bench::file_path(i * (folders / 5) + folders / 10, 7);
    std::ofstream(dir / rel, std::ios::app) << "    the rare " << kRareWord << " appears here\n";
  }
  write_text(dir / ".gitignore", "generated/\n");
  for (int i = 0; i < kGeneratedFiles; ++i) {
    // The generated output mentions the word too: neither side may find it there.
    write_text(dir / fmt::format("generated/g{:02}/out{:04}.txt", i / 100, i),
               bench::file_content(fmt::format("generated {}", i), 20) + kRareWord + "\n");
  }
}

struct Sample {
  double seconds = 0;
  std::string detail;
  double cpu = 0;  // processor seconds, all threads (filled in by `measure`)
};

// Processor seconds used so far by this process (all threads) or by its waited-for children.
double processor_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return bench::cpu_seconds(usage);
}

Sample git_grep(const std::string& repo, bool case_sensitive) {
  std::vector<std::string> command{"git", "-C", repo, "grep", "-n", "-F"};
  if (!case_sensitive) command.push_back("-i");
  command.push_back(kRareWord);
  const auto start = Clock::now();
  auto result = bench::run_process(command);
  const double took = seconds_since(start);
  if (result.status != 0) throw std::runtime_error("git grep failed: " + result.err);
  const auto lines = std::count(result.out.begin(), result.out.end(), '\n');
  return {took, fmt::format("{} matches", lines)};
}

Sample find_wc(const std::string& repo) {
  const auto start = Clock::now();
  auto result = bench::run_process({"sh", "-c", "cd \"$1\" && find . -type f | xargs wc -l", "sh", repo});
  const double took = seconds_since(start);
  if (result.status != 0) throw std::runtime_error("find | wc failed: " + result.err);
  // xargs may run wc more than once: add up the files' own rows, not the "total" rows.
  unsigned long long lines = 0, files = 0;
  size_t at = 0;
  while (at < result.out.size()) {
    size_t end = result.out.find('\n', at);
    if (end == std::string::npos) end = result.out.size();
    const std::string row = trim_line(result.out.substr(at, end - at));
    at = end + 1;
    const unsigned long long count = std::strtoull(row.c_str(), nullptr, 10);
    if (row.empty() || row.ends_with(" total")) continue;
    ++files;
    lines += count;
  }
  return {took, fmt::format("{} files, {} lines", files, lines)};
}

Sample ours(const commands::Dispatcher& dispatcher, const char* name, const Json& args) {
  const auto start = Clock::now();
  auto result = dispatcher.invoke(name, args);
  if (!result) throw std::runtime_error(fmt::format("{} failed: {}", name, result.error()));
  const std::string text = result->dump();
  const double took = seconds_since(start);
  if (std::string(name) == "search_files") {
    return {took, fmt::format("{} matches, truncated {}", (*result)["results"].size(), (*result)["truncated"].dump())};
  }
  return {took, fmt::format("{} files, {} lines, truncated {}", (*result)["total_files"].dump(),
                            (*result)["total_lines"].dump(), (*result)["truncated"].dump())};
}

Sample whole_tree(const path& root, bool case_sensitive) {
  const std::string query = case_sensitive ? kRareWord : text::to_lower(kRareWord);
  const auto start = Clock::now();
  auto result = files::search_tree(root, query, "*", case_sensitive, false, {}, {.files = UINT64_MAX, .entries = UINT64_MAX});
  const double took = seconds_since(start);
  if (!result) throw std::runtime_error("search_tree failed: " + result.error());
  return {took, fmt::format("{} matches in {} files, truncated {}", result->results.size(), result->files_examined,
                            result->truncated)};
}

template <typename Theirs, typename Ours>
void measure(const char* label, int rounds, Theirs theirs, Ours our) {
  theirs();
  our();
  std::vector<double> a, b, a_cpu, b_cpu;
  Sample last_theirs, last_ours;
  for (int i = 0; i < rounds; ++i) {
    bench::run_alternating(
        i,
        [&] {
          const double before = processor_seconds(RUSAGE_CHILDREN);
          last_theirs = theirs();
          last_theirs.cpu = processor_seconds(RUSAGE_CHILDREN) - before;
        },
        [&] {
          const double before = processor_seconds(RUSAGE_SELF);
          last_ours = our();
          last_ours.cpu = processor_seconds(RUSAGE_SELF) - before;
        });
    a.push_back(last_theirs.seconds);
    b.push_back(last_ours.seconds);
    a_cpu.push_back(last_theirs.cpu);
    b_cpu.push_back(last_ours.cpu);
  }
  const double t = median(a), o = median(b), t_cpu = median(a_cpu), o_cpu = median(b_cpu);
  fmt::print("{:<16} reference {:8.1f} ms, processor {:7.1f} ms ({})\n{:<16} ours      {:8.1f} ms, processor {:7.1f} ms "
             "({})   ratio {:.2f}, processor {:.2f}\n",
             label, t * 1000, t_cpu * 1000, last_theirs.detail, "", o * 1000, o_cpu * 1000, last_ours.detail, o / t,
             o_cpu / t_cpu);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [FOLDERS [ROUNDS]]\n", argv[0]);
    return 2;
  }
  const int folders = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
  return bench::run_reporting_errors([&] {
    const path dir = bench::benchmark_folder(argv[1]);
    bench::generate_once(dir, fmt::format("generating {} ({} tracked files) ...", dir.string(), folders * kFilesPerFolder),
                         [&] { generate(dir, folders); });
    const std::string repo = bench::fs::canonical(dir).string();

    auto state = bench::state_with_repository(repo);
    state->file_service->set_project_root(repo);
    commands::Dispatcher dispatcher(state);

    const auto tracked = bench::run_checked({"git", "-C", repo, "ls-files", "-z"});
    const auto all = bench::run_checked({"sh", "-c", "cd \"$1\" && find . -type f | wc -l", "sh", repo});
    auto walk = files::search_project_files(*state->file_service, {kRareWord, std::nullopt, false, false});
    if (!walk) throw std::runtime_error(walk.error());
    fmt::print("files read: git grep {} (tracked), search_files {}; find/wc {}, analyze_project at most 10000\n",
               std::count(tracked.begin(), tracked.end(), '\0'), walk->files_examined, trim_line(all));

    for (const bool case_sensitive : {true, false}) {
      const Json search_args{{"query", kRareWord}, {"filePattern", nullptr}, {"caseSensitive", case_sensitive},
                             {"includeIgnored", false}, {"expectedRepo", repo}};
      measure(case_sensitive ? "search_files" : "search_files -i", rounds, [&] { return git_grep(repo, case_sensitive); },
              [&] { return ours(dispatcher, "search_files", search_args); });
      measure(case_sensitive ? "whole tree" : "whole tree -i", rounds, [&] { return git_grep(repo, case_sensitive); },
              [&] { return whole_tree(repo, case_sensitive); });
    }
    measure("analyze_project", rounds, [&] { return find_wc(repo); },
            [&] { return ours(dispatcher, "analyze_project", Json{{"expectedRepo", repo}}); });
  });
}
