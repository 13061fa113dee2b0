#pragma once
// Measuring whole processes for the drivers that compare one of our commands with a git command: wall and processor
// time, peak resident memory, and the medians of paired runs.
#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bench_repo.hpp"
#include "bench_timing.hpp"

namespace ruvo::bench {

// User plus system time in `usage`, in seconds.
double cpu_seconds(const rusage& usage);

struct Spawned {
  int status = -1;
  double wall = 0;
  rusage usage{};
  std::string out;
};

// Runs `argv` with its standard output in `out_file` (and its standard input from `in_file` when given), measuring
// the process as a whole. Forked, not spawned with vfork: a child's peak resident set starts from the memory it execs
// from, which with vfork is this process's own peak (a generator's stream, say); after fork it is this process's
// current resident set, a few megabytes.
Spawned spawn_measured(const std::vector<std::string>& argv, const fs::path& out_file, const fs::path& in_file = {});

// Runs `body` in a child process, so that its memory never raises this process's resident set; throws when the child
// fails.
void in_child(const std::function<void()>& body);

// The peak resident set of this process's own image, in MB (VmHWM; 0 when unknown).
double own_peak_mb();

// The median of one field over runs.
template <class Run>
double median_of(const std::vector<Run>& runs, double Run::*field) {
  std::vector<double> values;
  for (const auto& run : runs) values.push_back(run.*field);
  return median(values);
}

// The median of the pairs' ratios ours / git of one field (runs paired by index).
template <class Run>
double median_ratio(const std::vector<Run>& git, const std::vector<Run>& ours, double Run::*field) {
  std::vector<double> values;
  for (std::size_t i = 0; i < git.size() && i < ours.size(); ++i) {
    values.push_back(ours[i].*field / std::max(git[i].*field, 1e-9));
  }
  return median(values);
}

}  // namespace ruvo::bench
