#pragma once
// Team metrics over recent history: who committed in the last N days (by committer time), their line counts and
// paths, their share of all changed lines, commits per week, the bus factor, the owner of each path and the paths only
// one author touched. Read through libgit2 only; nothing is written. Pull-request, review, trend and quality fields
// belong to the record's shape and are always zero or empty.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git/git_error.hpp"
#include "base/json.hpp"

namespace ruvo::git {

struct ContributorMetrics {
  std::string email;  // "unknown" for an address that is not UTF-8
  std::string name;   // the first non-empty name met in walk order
  std::uint32_t commit_count = 0;
  std::uint32_t lines_added = 0;
  std::uint32_t lines_removed = 0;
  std::vector<std::string> files_touched;  // no defined order
  float review_participation = 0.0f;
  float participation_pct = 0.0f;
  float code_quality = 0.0f;
};

struct CodeVelocity {
  float commits_per_week = 0.0f;
  float prs_per_week = 0.0f;
  float time_to_merge_hours = 0.0f;
};

using TrendPoint = std::pair<std::string, float>;

struct QualityTrends {
  std::vector<TrendPoint> complexity_trend;
  std::vector<TrendPoint> test_coverage_trend;
  float bug_fix_rate = 0.0f;
};

struct KnowledgeDistribution {
  std::uint32_t bus_factor = 1;
  std::vector<std::pair<std::string, std::string>> file_ownership;  // path -> owner's name, no defined order
  std::vector<std::string> knowledge_gaps;                           // sorted by bytes
};

struct TeamMetrics {
  std::vector<ContributorMetrics> contributors;  // largest commit_count first
  CodeVelocity code_velocity;
  QualityTrends quality_trends;
  KnowledgeDistribution knowledge_distribution;
};

Json to_json(const TeamMetrics& metrics);

// A single-precision number as the page receives it: the shortest decimal that reads back as the same float (so a
// third is 33.333336, not the double 33.333335876464844), 0 as 0.0, and null for a value that is not finite.
Json single_precision_json(float value);

// The fewest contributors, taken largest first, whose commits exceed half of all commits (the last one always ends
// the count); at least 1. `sorted_counts` is largest first.
std::uint32_t bus_factor(const std::vector<std::uint32_t>& sorted_counts);

// The share of all changed lines, in percent; 0 when nothing changed.
float participation_pct(std::uint32_t author_lines, std::uint32_t total_lines);

// Commits per week over the span from the oldest included commit to now (at least one day, at least one week); with
// no commit the span is the window itself.
float commits_per_week(std::uint32_t commits, std::optional<std::int64_t> seconds_since_oldest,
                       std::uint32_t since_days);

// The wall clock the computation reads (twice: for the cutoff and for the span); tests fix it.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct TeamMetricsTuning {
  unsigned threads = 0;  // diff workers; 0 chooses from the processor count
};

// Commits reachable from HEAD whose committer time is at most `since_days` days old. Blocking.
GitResult<TeamMetrics> get_team_metrics(const std::string& worktree, std::uint32_t since_days,
                                        const WallClock& clock = std::chrono::system_clock::now,
                                        const TeamMetricsTuning& tuning = {});

}  // namespace ruvo::git
