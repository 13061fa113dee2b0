#pragma once
// Shared frame of the benchmark drivers: wall-clock timing, medians, the benchmark folder with its isolated home,
// generating that folder once, opening a repository in an application state, and reporting failures from main.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "bench_repo.hpp"

namespace ruvo::bench {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start);
double median(std::vector<double> values);
// The load average over the last minute, as `uptime` prints it first (for the result tables).
std::string load_average();

// The absolute path of the driver's DIR argument; HOME and the XDG folders move to its sibling "DIR-home" (see
// isolate_environment), so call this before libgit2 is initialised.
fs::path benchmark_folder(const char* argument);

// Runs `generate` when `dir` does not exist yet, announcing it with `announcement` and printing how long it took.
void generate_once(const fs::path& dir, const std::string& announcement, const std::function<void()>& generate);

// Opens `repo` as the current repository of `state`; throws when it cannot.
void open_repository(app::AppState& state, const std::string& repo);
// A fresh application state with `repo` open, ready for a dispatcher.
std::shared_ptr<app::AppState> state_with_repository(const std::string& repo);

// One round of a paired measurement: both sides, the first one alternating between rounds, so that caches warmed
// by one side do not favour the other.
void run_alternating(int round, const std::function<void()>& git_side, const std::function<void()>& our_side);

// The ROUNDS argument of a driver called "DIR [ROUNDS ...]" (at least 1, `fallback` when absent); none after
// printing the usage line, "DIR " and `arguments`, when DIR is missing.
std::optional<int> rounds_argument(int argc, char** argv, int fallback, const char* arguments = "[ROUNDS]");

// Runs a driver's body and turns an exception into its message on standard error and exit status 1.
int run_reporting_errors(const std::function<void()>& body);

// The whole frame of a driver called "DIR [ROUNDS ...]": reads ROUNDS (see rounds_argument), prepares DIR (see
// benchmark_folder) and runs `body` with both, reporting as run_reporting_errors does; status 2 on a usage error.
int run_driver(int argc, char** argv, int fallback_rounds,
               const std::function<void(const fs::path& dir, int rounds)>& body, const char* arguments = "[ROUNDS]");

}  // namespace ruvo::bench
