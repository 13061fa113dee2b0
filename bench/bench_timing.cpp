/*
 * Takes a benchmark driver from its command line to an exit status. run_driver reads the round
 * count, moves the environment beside DIR and runs the body, whose exceptions end as status 1.
 * Inside the body a driver generates its data once, opens it, and times both sides with a steady
 * clock.
 */
#include "bench_timing.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <stdexcept>

#include <fmt/core.h>

#include "git/git_manager.hpp"

namespace ruvo::bench {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  // An even count averages the middle pair: 1 2 3 4 has n / 2 = 2, so (2 + 3) / 2 = 2.5. The empty
  // case must return earlier, as the index n / 2 - 1 would wrap.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

fs::path benchmark_folder(const char* argument) {
  const fs::path dir = fs::absolute(argument);
  isolate_environment(dir.parent_path() / (dir.filename().string() + "-home"));
  return dir;
}

void generate_once(const fs::path& dir, const std::string& announcement, const std::function<void()>& generate) {
  // Existence is the only test, so delete the folder after changing a generator or its shape.
  if (fs::exists(dir)) return;
  fmt::print("{}\n", announcement);
  // Shows the announcement before the long wait even when stdout is buffered.
  std::fflush(stdout);
  const auto start = Clock::now();
  generate();
  fmt::print("generated in {:.1f} s\n", seconds_since(start));
}

void open_repository(app::AppState& state, const std::string& repo) {
  if (auto opened = state.git_manager->value.open_repository(repo); !opened) {
    throw std::runtime_error("cannot open: " + opened.error().display());
  }
}

std::shared_ptr<app::AppState> state_with_repository(const std::string& repo) {
  auto state = app::AppState::create();
  open_repository(*state, repo);
  return state;
}

int run_reporting_errors(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

int run_driver(int argc, char** argv, int fallback_rounds,
               const std::function<void(const fs::path& dir, int rounds)>& body, const char* arguments) {
  const auto rounds = rounds_argument(argc, argv, fallback_rounds, arguments);
  if (!rounds) return 2;
  // argv[1] is present here because rounds_argument returned a value. benchmark_folder runs inside
  // the lambda so that its exceptions are reported too.
  return run_reporting_errors([&] { body(benchmark_folder(argv[1]), *rounds); });
}

void run_alternating(int round, const std::function<void()>& git_side, const std::function<void()>& our_side) {
  if (round % 2 == 0) {
    git_side();
    our_side();
  } else {
    our_side();
    git_side();
  }
}

std::optional<int> rounds_argument(int argc, char** argv, int fallback, const char* arguments) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR %s\n", argv[0], arguments);
    return std::nullopt;
  }
  // atoi gives 0 for text that is not a number, so "abc" and "-3" both run one round.
  return argc > 2 ? std::max(1, std::atoi(argv[2])) : fallback;
}

}  // namespace ruvo::bench
