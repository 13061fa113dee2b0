// ruvo-bench-files DIR [FOLDERS [ROUNDS]]: times search_files and analyze_project end to end through the dispatcher
// (JSON text included) against `git grep -n -i WORD` and `find . -type f | xargs wc -l` on the same tree, and prints
// the ratios and how many files each side read. DIR is generated first when it does not exist: FOLDERS folders of 50
// tracked files (default 1000, so 50,000 files; 200 gives 10,000), a rare word in five of them, and a `.gitignore`
// hiding a generated folder of 2,000 untracked files. Build in Release; run on an otherwise idle machine.
//
// Both commands stop their walks at 10,000 files, so on the large tree they read a fifth of what git and find read.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <fmt/core.h>

#include "app_state.hpp"
#include "bench_repo.hpp"
#include "commands/dispatcher.hpp"
#include "files/file_search.hpp"

namespace {

using namespace ruvo;
using bench::fs::path;
using Clock = std::chrono::steady_clock;

constexpr const char* kRareWord = "Zyzzogeton";
constexpr int kFilesPerFolder = 50;
constexpr int kGeneratedFiles = 2000;

std::string trim_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const size_t start = text.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : text.substr(start);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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
};

Sample git_grep(const std::string& repo) {
  const auto start = Clock::now();
  auto result = bench::run_process({"git", "-C", repo, "grep", "-n", "-i", kRareWord});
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

template <typename Theirs, typename Ours>
void measure(const char* label, int rounds, Theirs theirs, Ours our) {
  theirs();
  our();
  std::vector<double> a, b;
  Sample last_theirs, last_ours;
  for (int i = 0; i < rounds; ++i) {
    last_theirs = theirs();
    last_ours = our();
    a.push_back(last_theirs.seconds);
    b.push_back(last_ours.seconds);
  }
  const double t = median(a), o = median(b);
  fmt::print("{:<16} reference {:8.1f} ms ({})\n{:<16} ours      {:8.1f} ms ({})   ratio {:.2f}\n", label, t * 1000,
             last_theirs.detail, "", o * 1000, last_ours.detail, o / t);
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
  try {
    const path dir = bench::fs::absolute(argv[1]);
    bench::isolate_environment(dir.parent_path() / (dir.filename().string() + "-home"));
    if (!bench::fs::exists(dir)) {
      fmt::print("generating {} ({} tracked files) ...\n", dir.string(), folders * kFilesPerFolder);
      std::fflush(stdout);
      const auto start = Clock::now();
      generate(dir, folders);
      fmt::print("generated in {:.1f} s\n", seconds_since(start));
    }
    const std::string repo = bench::fs::canonical(dir).string();

    auto state = AppState::create();
    if (auto opened = state->git_manager->value.open_repository(repo); !opened) {
      throw std::runtime_error("cannot open: " + opened.error().display());
    }
    state->file_service->set_project_root(repo);
    commands::Dispatcher dispatcher(state);

    const auto tracked = bench::run_checked({"git", "-C", repo, "ls-files", "-z"});
    const auto all = bench::run_checked({"sh", "-c", "cd \"$1\" && find . -type f | wc -l", "sh", repo});
    auto walk = files::search_project_files(*state->file_service, {kRareWord, std::nullopt, false, false});
    if (!walk) throw std::runtime_error(walk.error());
    fmt::print("files read: git grep {} (tracked), search_files {}; find/wc {}, analyze_project at most 10000\n",
               std::count(tracked.begin(), tracked.end(), '\0'), walk->files_examined, trim_line(all));

    const Json search_args{{"query", kRareWord}, {"filePattern", nullptr}, {"caseSensitive", false},
                           {"includeIgnored", false}, {"expectedRepo", repo}};
    measure("search_files", rounds, [&] { return git_grep(repo); }, [&] { return ours(dispatcher, "search_files", search_args); });
    measure("analyze_project", rounds, [&] { return find_wc(repo); },
            [&] { return ours(dispatcher, "analyze_project", Json{{"expectedRepo", repo}}); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
