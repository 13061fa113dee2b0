// ruvo-bench-blame DIR [ROUNDS [SHAPE]]: times get_blame end to end through the dispatcher (JSON text included)
// against `git blame --porcelain` of the same file, in alternating rounds after one warm-up round, and checks every
// round's records against git's output. SHAPE is "edits" (the default) or "growing" (see blame_repo.hpp); DIR is
// generated first when it does not exist. Build in Release.
//
// Each side runs in a process of its own. Git: wall time, processor time and peak resident set from wait4. Ours: the
// command's wall time; the processor time of the calling thread plus that of the git child it waited for; the peak
// memory as our process's own VmHWM plus the git child's peak (an upper bound: the child's peak comes while our
// process is still small, before it reads the output).
//
// get_blame starts its git with a large glibc trim threshold unless GLIBC_TUNABLES is set already; run the driver
// with GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456 to give the plain git side the same setting.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "app/app_state.hpp"
#include "bench_process.hpp"
#include "bench_repo.hpp"
#include "bench_timing.hpp"
#include "blame_repo.hpp"
#include "commands/dispatcher.hpp"
#include "git/git_manager.hpp"
#include "git/history/blame_porcelain.hpp"
#include "base/text.hpp"

namespace {

using namespace ruvo;
using bench::Clock;
using bench::seconds_since;

struct Measure {
  double wall = 0;
  double cpu = 0;
  double peak_mb = 0;
  double own_peak_mb = 0;  // ours only: our process without its git child
};

double usage_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return bench::cpu_seconds(usage);
}

// Our side, in a process of its own: prints "<wall> <processor> <own peak MB> <git child's peak MB>" on the first
// line and the answer's JSON text on the second.
void blame_once(const std::string& repo) {
  bench::isolate_environment(std::getenv("HOME"));
  auto state = bench::state_with_repository(repo);
  commands::Dispatcher dispatcher(state);
  const Json args{{"path", bench::kBlamedFile}, {"expectedRepo", repo}};
  const double thread_cpu = usage_seconds(RUSAGE_THREAD);
  const double children_cpu = usage_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  auto result = dispatcher.invoke("get_blame", args);
  if (!result) throw std::runtime_error("get_blame failed: " + result.error());
  const std::string text = result->dump();
  const double wall = seconds_since(start);
  const double cpu = usage_seconds(RUSAGE_THREAD) - thread_cpu + usage_seconds(RUSAGE_CHILDREN) - children_cpu;
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  fmt::print("{:.6f} {:.6f} {:.1f} {:.1f}\n{}\n", wall, cpu, bench::own_peak_mb(),
             static_cast<double>(children.ru_maxrss) / 1024.0, text);
}

// Every record against git's porcelain output of the same file: line number, commit, author, email, time, content.
void check_records(const std::string& porcelain_text, const Json& records) {
  auto porcelain = git::parse_blame_porcelain(porcelain_text);
  if (!porcelain) throw std::runtime_error(porcelain.error());
  if (records.size() != porcelain->lines.size()) {
    throw std::runtime_error(fmt::format("{} records, git blamed {} lines", records.size(), porcelain->lines.size()));
  }
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& line = porcelain->lines[i];
    const auto& commit = porcelain->commits[line.commit];
    std::string content = text::to_utf8_lossy(line.content);
    if (!content.empty() && content.back() == '\r') content.pop_back();
    const Json expected = {{"line_number", line.final_line}, {"content", content},
                           {"commit_hash", commit.id},       {"author", commit.author},
                           {"email", commit.author_mail.substr(1, commit.author_mail.size() - 2)},
                           {"timestamp", commit.author_time}};
    if (records[i] != expected) {
      throw std::runtime_error(fmt::format("line {}: {} where git says {}", i + 1, records[i].dump(), expected.dump()));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--once") {
    return bench::run_reporting_errors([&] { blame_once(argv[2]); });
  }
  return bench::run_driver(
      argc, argv, 5,
      [&](const bench::fs::path& dir, int rounds) {
        const std::string shape_name = argc > 3 ? argv[3] : "edits";
        const auto shape = bench::blame_shape_named(shape_name);
        if (!shape) throw std::runtime_error("unknown shape " + shape_name + " (edits, growing)");
        const std::string repo = dir.string();
        bench::generate_once(dir, fmt::format("generating {} commits of a {}-line file ({}) at {} ...", shape->commits,
                                              shape->lines, shape_name, repo),
                             [&] { bench::generate_blame_repository(dir, *shape); });
        const bench::fs::path scratch = dir.parent_path() / (dir.filename().string() + "-scratch");
        bench::fs::create_directories(scratch);
        const std::string self = bench::fs::read_symlink("/proc/self/exe").string();

        std::vector<Measure> git, ours;
        for (int round = -1; round < rounds; ++round) {  // round -1 warms both sides up
          std::string porcelain;
          Json answer;
          Measure git_run, our_run;
          bench::run_alternating(
              round < 0 ? 0 : round,
              [&] {
                auto run = bench::spawn_measured({"git", "-C", repo, "blame", "--porcelain", bench::kBlamedFile},
                                                 scratch / "git.out");
                if (run.status != 0) throw std::runtime_error("git blame failed");
                git_run = {run.wall, bench::cpu_seconds(run.usage), static_cast<double>(run.usage.ru_maxrss) / 1024.0};
                porcelain = std::move(run.out);
              },
              [&] {
                auto run = bench::spawn_measured({self, "--once", repo}, scratch / "ours.out");
                if (run.status != 0) throw std::runtime_error("our side failed: " + run.out);
                const auto newline = run.out.find('\n');
                std::istringstream fields(run.out.substr(0, newline));
                double child_peak = 0;
                fields >> our_run.wall >> our_run.cpu >> our_run.own_peak_mb >> child_peak;
                our_run.peak_mb = our_run.own_peak_mb + child_peak;
                answer = Json::parse(run.out.substr(newline + 1));
              });
          check_records(porcelain, answer);
          if (round >= 0) {
            git.push_back(git_run);
            ours.push_back(our_run);
          }
        }

        auto med = [](const std::vector<Measure>& runs, double Measure::*field) {
          return bench::median_of(runs, field);
        };
        auto ratio = [&](double Measure::*field) { return bench::median_ratio(git, ours, field); };
        fmt::print("{} shape, {} rounds, every record equal to git's in every round\n", shape_name, rounds);
        fmt::print("  wall      git {:7.3f} s  ours {:7.3f} s  ({:4.2f}x)\n", med(git, &Measure::wall),
                   med(ours, &Measure::wall), ratio(&Measure::wall));
        fmt::print("  processor git {:7.3f} s  ours {:7.3f} s  ({:4.2f}x)\n", med(git, &Measure::cpu),
                   med(ours, &Measure::cpu), ratio(&Measure::cpu));
        fmt::print("  peak      git {:7.1f} MB ours {:7.1f} MB ({:4.2f}x; our process alone {:.1f} MB)\n",
                   med(git, &Measure::peak_mb), med(ours, &Measure::peak_mb), ratio(&Measure::peak_mb),
                   med(ours, &Measure::own_peak_mb));
      },
      "[ROUNDS [SHAPE]]");
}
