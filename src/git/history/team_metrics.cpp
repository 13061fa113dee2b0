#include "git/history/team_metrics.hpp"

#include <git2.h>

#include <git2/sys/repository.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <tuple>
#include <thread>
#include <unordered_map>

#include "git/buffers.hpp"
#include "git/git_manager.hpp"
#include "git/filter_drivers.hpp"
#include "git/handles.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "platform/processors.hpp"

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

// A changed file whose lines are counted in the second pass: an absent side is an added or deleted file.
struct BlobChange {
  std::string path;  // as stored in the trees (the attributes of that path decide how it is diffed)
  std::uint32_t job = 0;
  std::uint32_t author = 0;
  std::optional<git_oid> old_id;
  std::optional<git_oid> new_id;
};

// The job that failed first, with its error.
using FirstFailure = std::optional<std::pair<std::size_t, GitError>>;

void keep_first(FirstFailure& kept, std::size_t job, GitError error) {
  if (!kept || job < kept->first) kept.emplace(job, std::move(error));
}

// What one worker found; merged in any order, because addition modulo 2^32 and crediting do not depend on it.
struct Tally {
  explicit Tally(std::size_t authors) : added(authors, 0), removed(authors, 0) {}
  std::vector<std::uint32_t> added;
  std::vector<std::uint32_t> removed;
  FileAuthors files;
  std::vector<BlobChange> changes;
  FirstFailure failure;
};

void credit(Tally& tally, std::string_view path, std::uint32_t author) {
  ++tally.files[text::to_utf8_lossy(path)][author];
}

// What a tree entry is, as far as a diff is concerned: a change between kinds is a deletion and an addition.
enum class EntryKind { tree, file, link, submodule };

EntryKind kind_of(const git_tree_entry* entry) {
  switch (git_tree_entry_filemode(entry)) {
    case GIT_FILEMODE_TREE: return EntryKind::tree;
    case GIT_FILEMODE_LINK: return EntryKind::link;
    case GIT_FILEMODE_COMMIT: return EntryKind::submodule;
    default: return EntryKind::file;
  }
}

// The files of one commit's diff, found by walking both trees together and entering only subtrees that differ: the
// deltas of a tree-to-tree diff without options (no renames, type changes split into a deletion and an addition).
// Each delta credits its path; file contents are compared in a second pass.
class TreeComparison {
 public:
  TreeComparison(git_repository* repo, std::uint32_t job, std::uint32_t author, Tally& tally)
      : repo_(repo), job_(job), author_(author), tally_(tally) {}

  GitResult<void> compare(const git_tree* old_tree, const git_tree* new_tree, const std::string& prefix) {
    const std::size_t old_count = old_tree != nullptr ? git_tree_entrycount(old_tree) : 0;
    const std::size_t new_count = new_tree != nullptr ? git_tree_entrycount(new_tree) : 0;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < old_count || j < new_count) {
      const git_tree_entry* a = i < old_count ? git_tree_entry_byindex(old_tree, i) : nullptr;
      const git_tree_entry* b = j < new_count ? git_tree_entry_byindex(new_tree, j) : nullptr;
      // Trees keep their entries in this order (a subtree's name compares as if followed by "/").
      const int order = a == nullptr ? 1 : b == nullptr ? -1 : git_tree_entry_cmp(a, b);
      if (order < 0) {
        RUVO_RETURN_IF_ERROR(one_side(a, prefix, false));
        ++i;
        continue;
      }
      if (order > 0) {
        RUVO_RETURN_IF_ERROR(one_side(b, prefix, true));
        ++j;
        continue;
      }
      ++i;
      ++j;
      if (git_oid_equal(git_tree_entry_id(a), git_tree_entry_id(b)) &&
          git_tree_entry_filemode(a) == git_tree_entry_filemode(b)) {
        continue;
      }
      if (kind_of(a) != kind_of(b)) {
        RUVO_RETURN_IF_ERROR(one_side(a, prefix, false));
        RUVO_RETURN_IF_ERROR(one_side(b, prefix, true));
        continue;
      }
      const std::string path = prefix + git_tree_entry_name(a);
      if (kind_of(a) == EntryKind::tree) {
        RUVO_ASSIGN_OR_RETURN(old_sub, acquire(git_tree_lookup, repo_, git_tree_entry_id(a)));
        RUVO_ASSIGN_OR_RETURN(new_sub, acquire(git_tree_lookup, repo_, git_tree_entry_id(b)));
        RUVO_RETURN_IF_ERROR(compare(old_sub->get(), new_sub->get(), path + "/"));
        continue;
      }
      record(path, kind_of(a), git_tree_entry_id(a), git_tree_entry_id(b));
    }
    return {};
  }

 private:
  // An entry only one side has: every file below it was added or deleted.
  GitResult<void> one_side(const git_tree_entry* entry, const std::string& prefix, bool added) {
    const std::string path = prefix + git_tree_entry_name(entry);
    if (kind_of(entry) != EntryKind::tree) {
      record(path, kind_of(entry), added ? nullptr : git_tree_entry_id(entry), added ? git_tree_entry_id(entry) : nullptr);
      return {};
    }
    RUVO_ASSIGN_OR_RETURN(sub, acquire(git_tree_lookup, repo_, git_tree_entry_id(entry)));
    return added ? compare(nullptr, sub->get(), path + "/") : compare(sub->get(), nullptr, path + "/");
  }

  void record(const std::string& path, EntryKind kind, const git_oid* old_id, const git_oid* new_id) {
    credit(tally_, path, author_);
    if (kind == EntryKind::submodule) {
      // A submodule's side reads as the one line "Subproject commit <id>"; no blob to read.
      if (new_id != nullptr) tally_.added[author_] += 1;
      if (old_id != nullptr) tally_.removed[author_] += 1;
      return;
    }
    BlobChange change{path, job_, author_, std::nullopt, std::nullopt};
    if (old_id != nullptr) change.old_id = *old_id;
    if (new_id != nullptr) change.new_id = *new_id;
    tally_.changes.push_back(std::move(change));
  }

  git_repository* repo_;
  std::uint32_t job_;
  std::uint32_t author_;
  Tally& tally_;
};

GitResult<void> compare_job(git_repository* repo, const DiffJob& job, std::uint32_t index, Tally& tally) {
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
  return TreeComparison(repo, index, job.author, tally).compare(old_tree.get(), tree->get(), "");
}

int count_hunk(const git_diff_delta*, const git_diff_hunk* hunk, void* payload) {
  auto* counts = static_cast<std::pair<std::size_t, std::size_t>*>(payload);
  counts->first += static_cast<std::size_t>(hunk->new_lines);
  counts->second += static_cast<std::size_t>(hunk->old_lines);
  return 0;
}

// Counts the inserted and deleted lines of changes [begin, end) for their authors, as libgit2's diff of the two
// blobs finds them (the path's attributes included, so a file marked -diff or binary counts no lines).
void count_lines(git_repository* repo, const std::vector<BlobChange>& changes, std::size_t begin, std::size_t end,
                 Tally& tally) {
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  // Without context every hunk holds only changed lines, so its sizes are the insertions and deletions.
  options.context_lines = 0;
  auto blob = [&](const std::optional<git_oid>& id) -> GitResult<BlobPtr> {
    if (!id) return BlobPtr();
    return acquire(git_blob_lookup, repo, &*id);
  };
  for (std::size_t i = begin; i < end; ++i) {
    const BlobChange& change = changes[i];
    auto old_blob = blob(change.old_id);
    if (!old_blob) {
      keep_first(tally.failure, change.job, std::move(old_blob.error()));
      continue;
    }
    auto new_blob = blob(change.new_id);
    if (!new_blob) {
      keep_first(tally.failure, change.job, std::move(new_blob.error()));
      continue;
    }
    std::pair<std::size_t, std::size_t> counts{0, 0};
    const char* path = change.path.c_str();
    if (int rc = git_diff_blobs(old_blob->get(), path, new_blob->get(), path, &options, nullptr, nullptr, count_hunk,
                                nullptr, &counts);
        rc < 0) {
      keep_first(tally.failure, change.job, GitError::from_libgit2(rc));
      continue;
    }
    tally.added[change.author] += static_cast<std::uint32_t>(counts.first);
    tally.removed[change.author] += static_cast<std::uint32_t>(counts.second);
  }
}

unsigned worker_count(const TeamMetricsTuning& tuning) {
  if (tuning.threads != 0) return tuning.threads;
  return std::clamp(platform::usable_processors(), 1u, 8u);
}

// A repository handle of its own for each worker. libgit2 shares one open pack file, and the lock around reading
// it, between all handles whose object folder is spelled the same; each worker therefore reads the same folder
// under its own spelling ("objects/../objects", twice for the next ...), so the workers do not wait for each other.
GitResult<RepositoryPtr> open_worker(const std::string& worktree, unsigned index) {
  auto repo = open_repo(worktree);
  if (!repo || index == 0) return repo;
  Buf objects;
  if (int rc = git_repository_item_path(&objects, repo->get(), GIT_REPOSITORY_ITEM_OBJECTS); rc < 0) return failure(rc);
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::canonical(std::string(objects.view()), error);
  if (error) return repo;  // the shared handle still works, only more slowly
  std::string spelling = folder.string();
  for (unsigned i = 0; i < index; ++i) spelling += "/../" + folder.filename().string();
  RUVO_ASSIGN_OR_RETURN(odb, acquire(git_odb_new));
  if (int rc = git_odb_add_disk_alternate(odb->get(), spelling.c_str()); rc < 0) return failure(rc);
  if (int rc = git_repository_set_odb(repo->get(), odb->get()); rc < 0) return failure(rc);
  return repo;
}

// Runs `work(repo, begin, end, tally)` over [0, count) in runs of `run`, on `threads` workers (the calling thread
// alone when there is one), each with its own repository handle and tally.
template <typename Work>
GitResult<void> in_parallel(git_repository* repo, const std::string& worktree, std::size_t count, std::size_t run,
                            unsigned threads, std::vector<Tally>& tallies, std::size_t authors, Work&& work) {
  if (threads <= 1) {
    tallies.emplace_back(authors);
    work(repo, std::size_t{0}, count, tallies.back());
    return {};
  }
  std::vector<RepositoryPtr> repos;
  const std::size_t first = tallies.size();
  for (unsigned i = 0; i < threads; ++i) {
    RUVO_ASSIGN_OR_RETURN(opened, open_worker(worktree, i));
    repos.push_back(std::move(*opened));
    tallies.emplace_back(authors);
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> workers;
  const auto filter_scope = FilterLimitScope::current();
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t, filter_scope] {
      const FilterLimitScope budget(filter_scope);
      Tally& tally = tallies[first + t];
      // An exception must not end the process from a thread: it becomes this worker's failure.
      try {
        while (true) {
          const std::size_t begin = next.fetch_add(run);
          if (begin >= count) break;
          work(repos[t].get(), begin, std::min(begin + run, count), tally);
        }
      } catch (const std::exception& error) {
        keep_first(tally.failure, 0, GitError::plain(error.what()));
      }
    });
  }
  return {};
}

// Measures every job in two passes. First the trees of each commit are compared (credits, and the list of changed
// files); then the changed files' lines are counted. Both passes run on several workers; sums and
// credits do not depend on the order, and the failure reported is the first in walk order, as if everything had run
// one commit after the other.
GitResult<std::vector<Tally>> measure_all(git_repository* repo, const std::string& worktree,
                                          const std::vector<DiffJob>& jobs, std::size_t authors,
                                          const TeamMetricsTuning& tuning) {
  // Commits per claim in the first pass, changed files per claim in the second.
  constexpr std::size_t kCommitRun = 32;
  constexpr std::size_t kChangeRun = 128;
  const auto threads_for = [&](std::size_t items, std::size_t run) {
    return static_cast<unsigned>(std::min<std::size_t>(worker_count(tuning), (items + run - 1) / run));
  };
  std::vector<Tally> tallies;
  RUVO_RETURN_IF_ERROR(in_parallel(repo, worktree, jobs.size(), kCommitRun, threads_for(jobs.size(), kCommitRun),
                                   tallies, authors,
                                   [&](git_repository* r, std::size_t begin, std::size_t end, Tally& tally) {
                                     for (std::size_t i = begin; i < end && !tally.failure; ++i) {
                                       auto done = compare_job(r, jobs[i], static_cast<std::uint32_t>(i), tally);
                                       if (!done) keep_first(tally.failure, i, std::move(done.error()));
                                     }
                                   }));

  std::vector<BlobChange> changes;
  for (Tally& tally : tallies) {
    std::move(tally.changes.begin(), tally.changes.end(), std::back_inserter(changes));
    tally.changes = {};
  }
  // Commit by commit, as the walk met them: neighbouring commits' objects lie close together in a pack.
  std::sort(changes.begin(), changes.end(),
            [](const BlobChange& a, const BlobChange& b) { return std::tie(a.job, a.path) < std::tie(b.job, b.path); });
  RUVO_RETURN_IF_ERROR(in_parallel(repo, worktree, changes.size(), kChangeRun, threads_for(changes.size(), kChangeRun),
                                   tallies, authors,
                                   [&](git_repository* r, std::size_t begin, std::size_t end, Tally& tally) {
                                     count_lines(r, changes, begin, end, tally);
                                   }));

  FirstFailure first;
  for (Tally& tally : tallies) {
    if (tally.failure) keep_first(first, tally.failure->first, std::move(tally.failure->second));
  }
  if (first) return std::unexpected(std::move(first->second));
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
  RUVO_ASSIGN_OR_RETURN(opened, open_repo(worktree));
  git_repository* repo = opened->get();

  RUVO_ASSIGN_OR_RETURN(now, epoch_seconds(clock));
  // In 64 bits: the largest window (2^32 - 1 days) reaches far before the epoch without overflowing.
  const std::int64_t cutoff = *now - static_cast<std::int64_t>(since_days) * kSecondsPerDay;
  if (cutoff < 0) return std::unexpected(GitError::plain(kClockBeforeEpoch));

  RUVO_ASSIGN_OR_RETURN(walk, acquire(git_revwalk_new, repo));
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
    RUVO_ASSIGN_OR_RETURN(commit, acquire(git_commit_lookup, repo, &id));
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

  RUVO_ASSIGN_OR_RETURN(tallies, measure_all(repo, worktree, jobs, authors.size(), tuning));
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
    RUVO_ASSIGN_OR_RETURN(again, epoch_seconds(clock));
    span = *again - *oldest;
  }
  metrics.code_velocity.commits_per_week = commits_per_week(included, span, since_days);
  metrics.contributors = std::move(contributors);
  return metrics;
}

}  // namespace ruvo::git
