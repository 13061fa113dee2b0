#include "git/team_metrics.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <thread>
#include <unordered_map>

#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "text.hpp"

namespace ruvo::git {
namespace {

constexpr const char* kClockBeforeEpoch = "System clock is before the Unix epoch";
constexpr std::int64_t kSecondsPerDay = 86400;

// Whole seconds since the epoch (fractions dropped), refused before the epoch.
GitResult<std::int64_t> epoch_seconds(const WallClock& clock) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(clock().time_since_epoch()).count();
  if (seconds < 0) return std::unexpected(GitError::plain(kClockBeforeEpoch));
  return static_cast<std::int64_t>(seconds);
}

// One author e-mail text. Counters wrap at 2^32 like every counter of the metrics.
struct Author {
  std::string email;
  std::string name;
  std::uint32_t commit_count = 0;
  std::uint32_t lines_added = 0;
  std::uint32_t lines_removed = 0;
};

// One included commit's diff, measured after the walk: its tree against its first parent's tree.
struct DiffJob {
  std::uint32_t author = 0;
  git_oid tree{};
  std::optional<git_oid> first_parent;
};

// path -> author index -> number of credits
using FileAuthors = std::unordered_map<std::string, std::unordered_map<std::uint32_t, std::uint32_t>>;

// What one diff worker measured; merged in any order, because addition modulo 2^32 and crediting do not depend on it.
struct Tally {
  explicit Tally(std::size_t authors) : added(authors, 0), removed(authors, 0) {}
  std::vector<std::uint32_t> added;
  std::vector<std::uint32_t> removed;
  FileAuthors files;
  std::optional<std::pair<std::size_t, GitError>> failure;  // the job that failed first, with its error
};

void credit(Tally& tally, const char* path, std::uint32_t author) {
  const std::string text = text::to_utf8_lossy(path != nullptr ? std::string_view(path) : std::string_view());
  ++tally.files[text][author];
}

GitResult<void> measure(git_repository* repo, const DiffJob& job, Tally& tally) {
  // A commit whose tree cannot be loaded still counts as a commit, with no lines and no files.
  auto tree = acquire(git_tree_lookup, repo, &job.tree);
  if (!tree) return {};
  // No loadable parent (a root commit included): every file of the commit counts as added.
  TreePtr old_tree;
  if (job.first_parent) {
    if (auto parent = acquire(git_commit_lookup, repo, &*job.first_parent)) {
      if (auto parent_tree = acquire(git_commit_tree, parent->get())) old_tree = std::move(*parent_tree);
    }
  }
  auto diff = acquire(git_diff_tree_to_tree, repo, old_tree.get(), tree->get(), nullptr);
  if (!diff) return std::unexpected(std::move(diff.error()));
  auto stats = acquire(git_diff_get_stats, diff->get());
  if (!stats) return std::unexpected(std::move(stats.error()));
  tally.added[job.author] += static_cast<std::uint32_t>(git_diff_stats_insertions(stats->get()));
  tally.removed[job.author] += static_cast<std::uint32_t>(git_diff_stats_deletions(stats->get()));

  const std::size_t deltas = git_diff_num_deltas(diff->get());
  for (std::size_t i = 0; i < deltas; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff->get(), i);
    if (delta == nullptr) continue;
    const char* old_path = delta->old_file.path;
    const char* new_path = delta->new_file.path;
    credit(tally, new_path, job.author);
    // Without rename detection both sides name the same path; were they different, both would be credited.
    if (old_path != nullptr && (new_path == nullptr || std::string_view(old_path) != new_path)) {
      credit(tally, old_path, job.author);
    }
  }
  return {};
}

// Measures jobs [begin, end) in order, stopping at the first failure.
void measure_range(git_repository* repo, const std::vector<DiffJob>& jobs, std::size_t begin, std::size_t end,
                   Tally& tally) {
  for (std::size_t i = begin; i < end && !tally.failure; ++i) {
    if (auto measured = measure(repo, jobs[i], tally); !measured) tally.failure.emplace(i, std::move(measured.error()));
  }
}

unsigned worker_count(const TeamMetricsTuning& tuning) {
  if (tuning.threads != 0) return tuning.threads;
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

// Measures every job. Diffs are independent of one another, so large histories are measured by several workers, each
// with its own repository handle, taking runs of neighbouring commits (which share most of their trees). The first
// failure in walk order is the answer, as if the jobs had run one after the other.
GitResult<std::vector<Tally>> measure_all(git_repository* repo, const std::string& worktree,
                                          const std::vector<DiffJob>& jobs, std::size_t authors,
                                          const TeamMetricsTuning& tuning) {
  constexpr std::size_t kRun = 32;
  const unsigned threads = std::min<std::size_t>(worker_count(tuning), (jobs.size() + kRun - 1) / kRun);
  std::vector<Tally> tallies;
  if (threads <= 1) {
    tallies.emplace_back(authors);
    measure_range(repo, jobs, 0, jobs.size(), tallies.back());
  } else {
    std::vector<RepositoryPtr> repos;
    for (unsigned i = 0; i < threads; ++i) {
      auto opened = open_repo(worktree);
      if (!opened) return std::unexpected(std::move(opened.error()));
      repos.push_back(std::move(*opened));
      tallies.emplace_back(authors);
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        Tally& tally = tallies[t];
        // An exception must not end the process from a thread: it becomes this worker's failure.
        try {
          while (!tally.failure) {
            const std::size_t begin = next.fetch_add(kRun);
            if (begin >= jobs.size()) break;
            measure_range(repos[t].get(), jobs, begin, std::min(begin + kRun, jobs.size()), tally);
          }
        } catch (const std::exception& error) {
          tally.failure.emplace(0, GitError::plain(error.what()));
        }
      });
    }
  }
  const Tally* first_failed = nullptr;
  for (const Tally& tally : tallies) {
    if (tally.failure && (first_failed == nullptr || tally.failure->first < first_failed->failure->first)) {
      first_failed = &tally;
    }
  }
  if (first_failed != nullptr) return std::unexpected(first_failed->failure->second);
  return tallies;
}

std::string email_text(const git_signature* author) {
  const char* email = author != nullptr && author->email != nullptr ? author->email : "";
  return text::is_valid_utf8(email) ? std::string(email) : std::string("unknown");
}

std::string name_text(const git_signature* author, const std::string& email) {
  const char* name = author != nullptr && author->name != nullptr ? author->name : "";
  return text::is_valid_utf8(name) ? std::string(name) : email;
}

Json trend_json(const std::vector<TrendPoint>& trend) {
  Json out = Json::array();
  for (const auto& [label, value] : trend) out.push_back(Json::array({label, single_precision_json(value)}));
  return out;
}

}  // namespace

Json single_precision_json(float value) {
  if (!std::isfinite(value)) return Json(nullptr);
  // The shortest text that reads back as this float, then read as a double: the JSON writer prints that double
  // with the same digits.
  char digits[32];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  double wide = 0.0;
  std::from_chars(digits, written.ptr, wide);
  return Json(wide);
}

Json to_json(const TeamMetrics& metrics) {
  Json contributors = Json::array();
  for (const auto& c : metrics.contributors) {
    Json record = Json::object();
    record["email"] = c.email;
    record["name"] = c.name;
    record["commit_count"] = c.commit_count;
    record["lines_added"] = c.lines_added;
    record["lines_removed"] = c.lines_removed;
    record["files_touched"] = c.files_touched;
    record["review_participation"] = single_precision_json(c.review_participation);
    record["participation_pct"] = single_precision_json(c.participation_pct);
    record["code_quality"] = single_precision_json(c.code_quality);
    contributors.push_back(std::move(record));
  }
  const auto& velocity = metrics.code_velocity;
  const auto& quality = metrics.quality_trends;
  const auto& knowledge = metrics.knowledge_distribution;
  Json ownership = Json::object();
  for (const auto& [path, owner] : knowledge.file_ownership) ownership[path] = owner;

  Json out = Json::object();
  out["contributors"] = std::move(contributors);
  out["code_velocity"] = Json{{"commits_per_week", single_precision_json(velocity.commits_per_week)},
                              {"prs_per_week", single_precision_json(velocity.prs_per_week)},
                              {"time_to_merge_hours", single_precision_json(velocity.time_to_merge_hours)}};
  out["quality_trends"] = Json{{"complexity_trend", trend_json(quality.complexity_trend)},
                               {"test_coverage_trend", trend_json(quality.test_coverage_trend)},
                               {"bug_fix_rate", single_precision_json(quality.bug_fix_rate)}};
  out["knowledge_distribution"] = Json{{"bus_factor", knowledge.bus_factor},
                                       {"file_ownership", std::move(ownership)},
                                       {"knowledge_gaps", knowledge.knowledge_gaps}};
  return out;
}

std::uint32_t bus_factor(const std::vector<std::uint32_t>& sorted_counts) {
  std::uint32_t total = 0;
  for (std::uint32_t count : sorted_counts) total += count;
  const std::uint32_t half = total / 2;
  std::uint32_t counted = 0;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < sorted_counts.size(); ++i) {
    ++counted;
    if (i + 1 == sorted_counts.size()) break;
    sum += sorted_counts[i];
    if (sum > half) break;
  }
  return std::max<std::uint32_t>(counted, 1);
}

float participation_pct(std::uint32_t author_lines, std::uint32_t total_lines) {
  if (total_lines == 0) return 0.0f;
  return static_cast<float>(author_lines) / static_cast<float>(total_lines) * 100.0f;
}

float commits_per_week(std::uint32_t commits, std::optional<std::int64_t> seconds_since_oldest,
                       std::uint32_t since_days) {
  const float days = seconds_since_oldest
                         ? std::max(static_cast<float>(*seconds_since_oldest) / 86400.0f, 1.0f)
                         : static_cast<float>(since_days);
  const float weeks = std::max(days / 7.0f, 1.0f);
  return static_cast<float>(commits) / weeks;
}

GitResult<TeamMetrics> get_team_metrics(const std::string& worktree, std::uint32_t since_days, const WallClock& clock,
                                        const TeamMetricsTuning& tuning) {
  auto opened = open_repo(worktree);
  if (!opened) return std::unexpected(std::move(opened.error()));
  git_repository* repo = opened->get();

  auto now = epoch_seconds(clock);
  if (!now) return std::unexpected(std::move(now.error()));
  // In 64 bits: the largest window (2^32 - 1 days) reaches far before the epoch without overflowing.
  const std::int64_t cutoff = *now - static_cast<std::int64_t>(since_days) * kSecondsPerDay;
  if (cutoff < 0) return std::unexpected(GitError::plain(kClockBeforeEpoch));

  auto walk = acquire(git_revwalk_new, repo);
  if (!walk) return std::unexpected(std::move(walk.error()));
  if (int rc = git_revwalk_push_head(walk->get()); rc < 0) return failure(rc);

  // The walk itself runs in order, because the first non-empty name met names an author; the diffs come after.
  std::vector<Author> authors;
  std::unordered_map<std::string, std::uint32_t> author_index;
  std::vector<DiffJob> jobs;
  std::uint32_t included = 0;
  std::optional<std::int64_t> oldest;
  git_oid id;
  while (true) {
    const int rc = git_revwalk_next(&id, walk->get());
    if (rc == GIT_ITEROVER) {
      git_error_clear();
      break;
    }
    if (rc < 0) return failure(rc);
    auto commit = acquire(git_commit_lookup, repo, &id);
    if (!commit) return std::unexpected(std::move(commit.error()));
    const std::int64_t time = git_commit_time(commit->get());
    if (time < cutoff) continue;  // older commits are skipped; the walk goes on through all history
    if (!oldest || time < *oldest) oldest = time;

    const git_signature* signature = git_commit_author(commit->get());
    std::string email = email_text(signature);
    std::string name = name_text(signature, email);
    ++included;
    auto [slot, created] = author_index.try_emplace(email, static_cast<std::uint32_t>(authors.size()));
    if (created) {
      authors.push_back(Author{std::move(email), std::move(name)});
    } else if (authors[slot->second].name.empty()) {
      authors[slot->second].name = std::move(name);
    }
    Author& author = authors[slot->second];
    ++author.commit_count;

    DiffJob job;
    job.author = slot->second;
    job.tree = *git_commit_tree_id(commit->get());
    if (git_commit_parentcount(commit->get()) > 0) {
      if (const git_oid* parent = git_commit_parent_id(commit->get(), 0)) job.first_parent = *parent;
    }
    jobs.push_back(job);
  }

  auto tallies = measure_all(repo, worktree, jobs, authors.size(), tuning);
  if (!tallies) return std::unexpected(std::move(tallies.error()));
  FileAuthors files;
  for (Tally& tally : *tallies) {
    for (std::size_t a = 0; a < authors.size(); ++a) {
      authors[a].lines_added += tally.added[a];
      authors[a].lines_removed += tally.removed[a];
    }
    if (files.empty()) {
      files = std::move(tally.files);
      continue;
    }
    for (auto& [path, credits] : tally.files) {
      auto& merged = files[path];
      for (const auto& [author, count] : credits) merged[author] += count;
    }
  }

  TeamMetrics metrics;
  std::uint32_t total_lines = 0;
  for (const Author& author : authors) total_lines += author.lines_added + author.lines_removed;
  std::vector<ContributorMetrics> contributors(authors.size());
  for (std::size_t a = 0; a < authors.size(); ++a) {
    ContributorMetrics& c = contributors[a];
    c.email = authors[a].email;
    c.name = authors[a].name;
    c.commit_count = authors[a].commit_count;
    c.lines_added = authors[a].lines_added;
    c.lines_removed = authors[a].lines_removed;
    c.participation_pct = participation_pct(c.lines_added + c.lines_removed, total_lines);
  }

  auto& knowledge = metrics.knowledge_distribution;
  for (auto& [path, credits] : files) {
    std::uint32_t owner = 0;
    std::uint32_t most = 0;
    bool first = true;
    for (const auto& [author, count] : credits) {
      contributors[author].files_touched.push_back(path);
      // Among equal counts the one met last wins; the map's order is not defined, so neither is that choice.
      if (first || count >= most) {
        owner = author;
        most = count;
        first = false;
      }
    }
    knowledge.file_ownership.emplace_back(path, authors[owner].name);
    if (credits.size() == 1) knowledge.knowledge_gaps.push_back(path);
  }
  std::sort(knowledge.knowledge_gaps.begin(), knowledge.knowledge_gaps.end());

  std::stable_sort(contributors.begin(), contributors.end(),
                   [](const ContributorMetrics& a, const ContributorMetrics& b) { return a.commit_count > b.commit_count; });
  std::vector<std::uint32_t> counts;
  counts.reserve(contributors.size());
  for (const auto& c : contributors) counts.push_back(c.commit_count);
  knowledge.bus_factor = bus_factor(counts);

  std::optional<std::int64_t> span;
  if (oldest) {
    auto again = epoch_seconds(clock);
    if (!again) return std::unexpected(std::move(again.error()));
    span = *again - *oldest;
  }
  metrics.code_velocity.commits_per_week = commits_per_week(included, span, since_days);
  metrics.contributors = std::move(contributors);
  return metrics;
}

}  // namespace ruvo::git
