// Team metrics over histories made with `git fast-import` (chosen authors, author and committer times, file changes,
// merges), with the wall clock fixed: the window, who counts as whom, line counts, the bus factor, commits per week,
// participation, ownership and gaps, the record's shape, and the command through the dispatcher.
#include "git/history/team_metrics.hpp"

#include <git2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "open_project_fixture.hpp"
#include "platform/process.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::TestRepo;
using ruvo::testing::trimmed;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The fixed "now" that the tests measure back from. Commit times are given relative to it, so
// which side of the window a commit falls on does not depend on when the tests run.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int64_t kDay = 86400;

std::chrono::system_clock::time_point at(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}
// Passed in place of the system clock. Tests that need another present moment pass a lambda of
// their own.
const WallClock kFixedClock = [] { return at(kNow); };

// Both fields are written into the stream as raw bytes, so a test can use an empty name or bytes
// that are not UTF-8.
struct Person {
  std::string name;
  std::string email;
};
const Person kAnn{"Ann", "ann@example.com"};
const Person kBob{"Bob", "bob@example.com"};
const Person kCy{"Cy", "cy@example.com"};

// One commit of a fast-import stream: its author, both times, parents (marks, first parent first) and file changes
// (content, or none to delete the file).
struct Change {
  Person author = kAnn;
  std::int64_t author_time = kNow - kDay;
  std::optional<std::int64_t> committer_time;  // default: the author time
  // Marks returned by History. An empty list makes a root commit in History::commit, but means
  // "the commit before" in History::next.
  std::vector<int> parents;
  // Applied in the order listed, which matters when one entry deletes a folder and a later one
  // writes into it.
  std::vector<std::pair<std::string, std::optional<std::string>>> files;
  std::vector<std::pair<std::string, std::string>> special;  // path -> "120000 inline" data or "160000 <id>"
};

// Collects commits as fast-import text, then writes them to a repository in a single run. Marks
// are known within that run alone, and import() does not reset the counter, so use a new History
// for each import.
class History {
 public:
  int commit(const Change& change) {
    const int mark = ++marks_;
    const std::string message = fmt::format("commit {}\n", mark);
    // A commit without a "from" line would continue the branch from its last commit in the stream.
    // The reset clears the branch, so the commit becomes a root.
    if (change.parents.empty()) stream_ += "reset refs/heads/main\n";
    stream_ += fmt::format("commit refs/heads/main\nmark :{}\n", mark);
    // git writes an empty name as nothing at all before the address.
    const std::string name = change.author.name.empty() ? "" : change.author.name + " ";
    stream_ += fmt::format("author {}<{}> {} +0000\n", name, change.author.email, change.author_time);
    // The committer is the same for all commits and has Cy's address. A test without commits by Cy
    // would therefore show an extra contributor if the committer were counted in place of the
    // author.
    stream_ += fmt::format("committer Cy Committer <cy@example.com> {} +0000\n",
                           change.committer_time.value_or(change.author_time));
    stream_ += fmt::format("data {}\n{}", message.size(), message);
    // The parent on the "from" line becomes the first parent, the one that the line counts of a
    // merge are measured against.
    for (size_t i = 0; i < change.parents.size(); ++i) {
      stream_ += fmt::format("{} :{}\n", i == 0 ? "from" : "merge", change.parents[i]);
    }
    for (const auto& [path, entry] : change.special) {
      // A submodule entry has an id and no content, so the string already holds mode and id as the
      // stream wants them. The commit it names need not exist in the repository.
      if (entry.starts_with("160000")) {
        stream_ += fmt::format("M {} {}\n", entry, path);
      } else {
        // Split at the first space: "120000 target/of/link" gives the mode 120000 and the link
        // text "target/of/link". Later spaces belong to the content.
        const auto space = entry.find(' ');
        const std::string data = entry.substr(space + 1);
        stream_ += fmt::format("M {} inline {}\ndata {}\n{}\n", entry.substr(0, space), path, data.size(), data);
      }
    }
    for (const auto& [path, content] : change.files) {
      if (content) {
        // The size covers the content alone; the line feed after it is a separator that the format
        // allows. Content without a final line feed is thus stored exactly so.
        stream_ += fmt::format("M 100644 inline {}\ndata {}\n{}\n", path, content->size(), *content);
      } else {
        stream_ += fmt::format("D {}\n", path);
      }
    }
    stream_ += "\n";
    return mark;
  }

  // A linear history: each commit's first parent is the previous one.
  int next(Change change) {
    // The previous commit is the one with the highest mark, even if it was a side commit made
    // through commit(). Name the parents explicitly after branching. On a new History the list
    // stays empty and the commit becomes the root.
    if (marks_ > 0 && change.parents.empty()) change.parents = {marks_};
    return commit(change);
  }

  void import(const TestRepo& repo) {
    platform::ProcessOptions options;
    options.program = "git";
    // fast-import writes objects and refs but leaves the work tree alone, so the files of these
    // histories are never on disk.
    options.args = {"-C", repo.path().string(), "fast-import", "--quiet", "--force"};
    auto ran = platform::run_process(options, stream_ + "done\n");
    // A fatal assertion leaves this function only; the test that called it carries on after the
    // failure is recorded.
    ASSERT_TRUE(ran && ran->status.code == 0) << (ran ? ran->err : ran.error().message());
    stream_.clear();
  }

 private:
  int marks_ = 0;
  std::string stream_;
};

std::string lines(int from, int count) {
  std::string out;
  for (int i = from; i < from + count; ++i) out += fmt::format("line {}\n", i);
  return out;
}

Json metrics_of(const TestRepo& repo, std::uint32_t since_days, const WallClock& clock = kFixedClock,
                TeamMetricsTuning tuning = {}) {
  auto metrics = get_team_metrics(repo.path().string(), since_days, clock, tuning);
  // On failure the error text is reported and a null value returned, so the caller's own checks
  // fail as well.
  EXPECT_TRUE(metrics.has_value()) << (metrics ? "" : metrics.error().display());
  return metrics ? to_json(*metrics) : Json();
}

// The orders the record leaves open, made fixed: files_touched and the keys of file_ownership sorted, contributors
// with equal counts by e-mail.
Json normalised(Json metrics) {
  for (auto& c : metrics["contributors"]) {
    auto files = c["files_touched"].get<std::vector<std::string>>();
    std::sort(files.begin(), files.end());
    c["files_touched"] = files;
  }
  auto& contributors = metrics["contributors"];
  // Highest commit count first, ties by address. Addresses are unique among contributors, so the
  // order is fully determined.
  std::stable_sort(contributors.begin(), contributors.end(), [](const Json& a, const Json& b) {
    if (a["commit_count"] != b["commit_count"]) return a["commit_count"] > b["commit_count"];
    return a["email"] < b["email"];
  });
  // The map sorts the paths. The object is then rebuilt from it, which works because Json keeps
  // keys in the order of insertion.
  std::map<std::string, Json> ownership;
  for (const auto& [path, owner] : metrics["knowledge_distribution"]["file_ownership"].items()) ownership[path] = owner;
  Json sorted = Json::object();
  for (const auto& [path, owner] : ownership) sorted[path] = owner;
  metrics["knowledge_distribution"]["file_ownership"] = sorted;
  return metrics;
}

// The pointer leads into the given record, so that record must be a variable that outlives it.
// Null means that nobody has this address; the comparison is exact, including case.
const Json* contributor(const Json& metrics, const std::string& email) {
  for (const auto& c : metrics["contributors"]) {
    if (c["email"] == email) return &c;
  }
  return nullptr;
}

// 1 of 3 gives 33.333336 because the quotient is rounded to single precision before it is
// multiplied by 100; dividing 100 by 3 directly would give 33.333332. Whole numbers keep their
// ".0", and NaN and the infinities become null, since JSON has no way to write them.
TEST(TeamMetrics, SinglePrecisionNumbersAreWrittenShortest) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<float, const char*>> cases = {
      {0.0f, "0.0"},          {participation_pct(1, 3), "33.333336"}, {20.0f, "20.0"},   {5.0f, "5.0"},
      {0.1f, "0.1"},          {1.0f / 7.0f, "0.14285715"},           {1e30f, "1e+30"}, {nan, "null"},
      {inf, "null"},          {-inf, "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(single_precision_json(value).dump(), text) << value;
}

TEST(TeamMetrics, BusFactorParticipationAndWeeklyRateRules) {
  // The bus factor is the number of authors, taken from the largest count down, needed to pass
  // half of all commits. With 5 and 5 the first reaches exactly half, which is not enough, so the
  // answer is 2. With four single commits, two make exactly half and the third is needed. No
  // authors at all still gives 1.
  const std::vector<std::pair<std::vector<std::uint32_t>, std::uint32_t>> bus = {
      {{6, 4}, 1}, {{5, 5}, 2}, {{3, 3, 3}, 2}, {{7}, 1}, {{}, 1}, {{1, 1, 1, 1}, 3}, {{10, 1, 1}, 1},
      // Counters wrap at 2^32 like every counter here: the total is then small and the first one exceeds half.
      {{0xFFFFFFFFu, 2}, 1},
  };
  for (const auto& [counts, expected] : bus) EXPECT_EQ(bus_factor(counts), expected) << ::testing::PrintToString(counts);

  EXPECT_EQ(participation_pct(40, 200), 20.0f);
  // A total of zero gives 0 whatever the share is, where a plain division would give NaN or
  // infinity.
  EXPECT_EQ(participation_pct(0, 0), 0.0f);
  EXPECT_EQ(participation_pct(5, 0), 0.0f);

  struct Rate {
    std::uint32_t commits;
    // Seconds from the oldest counted commit to the present: negative when all commits lie in the
    // future, empty when there are none.
    std::optional<std::int64_t> span;
    std::uint32_t since_days;
    float expected;
  };
  // The rate is commits divided by weeks, with at least one week: 10 over 14 days is 5 a week, 10
  // over 3 days stays 10, and 7 over 70 days is 0.7. With no commits the rate is 0, even for a
  // window of 0 days.
  const std::vector<Rate> rates = {
      {10, 14 * kDay, 30, 5.0f},  // two weeks
      {10, 3 * kDay, 30, 10.0f},  // under a week counts as one
      {10, -5 * kDay, 30, 10.0f}, // all in the future: one day, one week
      {0, std::nullopt, 30, 0.0f},
      {0, std::nullopt, 0, 0.0f},
      {7, 70 * kDay, 100, 0.7f},
  };
  for (const auto& r : rates) EXPECT_EQ(commits_per_week(r.commits, r.span, r.since_days), r.expected) << r.commits;
}

TEST(TeamMetrics, HistoryOutsideTheWindowGivesTheEmptyRecord) {
  TestRepo repo;
  History history;
  // Both commits are older than 30 days, one of them by a single day. HEAD is valid, so this is a
  // success with nothing to report and not an error.
  history.next({.author = kAnn, .author_time = kNow - 40 * kDay, .files = {{"a.txt", "a\n"}}});
  history.next({.author = kBob, .author_time = kNow - 31 * kDay, .files = {{"b.txt", "b\n"}}});
  history.import(repo);
  // Comparing the text fixes the field order and the "0.0" form. The bus factor is 1 even with
  // nobody in the window, as in the rule for an empty list.
  EXPECT_EQ(metrics_of(repo, 30).dump(),
            R"({"contributors":[],)"
            R"("code_velocity":{"commits_per_week":0.0,"prs_per_week":0.0,"time_to_merge_hours":0.0},)"
            R"("quality_trends":{"complexity_trend":[],"test_coverage_trend":[],"bug_fix_rate":0.0},)"
            R"("knowledge_distribution":{"bus_factor":1,"file_ownership":{},"knowledge_gaps":[]}})");
}

TEST(TeamMetrics, CommitterTimeDecidesTheWindow) {
  TestRepo repo;
  History history;
  // Ann wrote hers long ago but it was committed yesterday; Bob's was written yesterday and committed long ago.
  history.next({.author = kAnn, .author_time = kNow - 100 * kDay, .committer_time = kNow - kDay,
                .files = {{"a.txt", "a\n"}}});
  history.next({.author = kBob, .author_time = kNow - kDay, .committer_time = kNow - 100 * kDay,
                .files = {{"b.txt", "b\n"}}});
  history.next({.author = kCy, .author_time = kNow - 1, .files = {{"c.txt", "c\n"}}});
  history.next({.author = kCy, .author_time = kNow + 500, .files = {{"c.txt", "c\nd\n"}}});
  history.import(repo);

  // Bob's commit lies between Ann's and Cy's in the history. That Ann is still found shows that
  // the walk goes on past a commit outside the window. Cy's count of 2 includes the commit dated
  // after the present, so the window has no upper end.
  const Json week = metrics_of(repo, 7);
  EXPECT_NE(contributor(week, kAnn.email), nullptr);
  EXPECT_EQ(contributor(week, kBob.email), nullptr);
  ASSERT_NE(contributor(week, kCy.email), nullptr);
  EXPECT_EQ((*contributor(week, kCy.email))["commit_count"], 2);

  // A window of 0 days starts at the present second: the commit one second old is out, the future one in.
  const Json now = metrics_of(repo, 0);
  ASSERT_EQ(now["contributors"].size(), 1u);
  EXPECT_EQ(now["contributors"][0]["email"], kCy.email);
  EXPECT_EQ(now["contributors"][0]["commit_count"], 1);
  // Its only commit is in the future: a span of one day, one week.
  EXPECT_EQ(now["code_velocity"]["commits_per_week"].dump(), "1.0");
  // One second earlier, the older of Cy's commits falls exactly on the start of the window and is
  // counted: the lower bound is inclusive.
  const auto at_now = [] { return at(kNow - 1); };
  EXPECT_EQ(metrics_of(repo, 0, at_now)["contributors"][0]["commit_count"], 2);

  // The largest window reaches before 1970; so does a clock set before it. Both are refused, not wrapped.
  for (const auto& [days, clock] : std::vector<std::pair<std::uint32_t, WallClock>>{
           {4294967295u, kFixedClock}, {0, [] { return at(-1); }}, {20000, kFixedClock}}) {
    // 20000 days are 1,728,000,000 seconds, more than the 1,700,000,000 on the fixed clock, so the
    // window would start before 1970. In the second case the clock itself is at -1, and no days
    // need to be subtracted.
    auto refused = get_team_metrics(repo.path().string(), days, clock);
    ASSERT_FALSE(refused.has_value()) << days;
    EXPECT_EQ(refused.error().display(), "System clock is before the Unix epoch");
  }
  // The window may reach back exactly to the epoch.
  EXPECT_EQ(metrics_of(repo, static_cast<std::uint32_t>(kNow / kDay), [] { return at(kNow / kDay * kDay); })
                ["contributors"].size(),
            3u);
}

TEST(TeamMetrics, UnbornHeadFailsWithTheLibraryError) {
  TestRepo repo;
  // A new repository has no commit for HEAD to name. This is an error, unlike a history that
  // merely lies outside the window.
  auto metrics = get_team_metrics(repo.path().string(), 30, kFixedClock);
  ASSERT_FALSE(metrics.has_value());
  EXPECT_THAT(metrics.error().display(), HasSubstr("; class=Reference (4)"));
}

TEST(TeamMetrics, AuthorsAreTheirAddressesAsWritten) {
  TestRepo repo;
  History history;
  // The commits below are one second apart, which makes the newest-first order certain.
  const std::int64_t t = kNow - 10 * kDay;
  // Walk order is newest first, so the names meet in the order Empty, Second, First.
  history.next({.author = {"First", "shared@example.com"}, .author_time = t, .files = {{"a", "1\n"}}});
  history.next({.author = {"Second", "shared@example.com"}, .author_time = t + 1, .files = {{"a", "2\n"}}});
  history.next({.author = {"", "shared@example.com"}, .author_time = t + 2, .files = {{"a", "3\n"}}});
  history.next({.author = {"Case", "Case@Example.com"}, .author_time = t + 3, .files = {{"b", "1\n"}}});
  history.next({.author = {"Case", "case@example.com"}, .author_time = t + 4, .files = {{"b", "2\n"}}});
  history.next({.author = {"Bad \xff name", "badname@example.com"}, .author_time = t + 5, .files = {{"c", "1\n"}}});
  history.next({.author = {"Bad address", "bad\xfe@example.com"}, .author_time = t + 6, .files = {{"d", "1\n"}}});
  history.import(repo);

  const Json metrics = metrics_of(repo, 30);
  // Authors are told apart by the exact address, so a difference in case makes two people. The
  // name is the first non-empty one met in the walk: the newest commit has none, so "Second" wins
  // over the older "First". A name that cannot be decoded is replaced by the address, and an
  // address that cannot be decoded by "unknown".
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"shared@example.com", "Second"}, {"Case@Example.com", "Case"}, {"case@example.com", "Case"},
      {"badname@example.com", "badname@example.com"}, {"unknown", "Bad address"}};
  ASSERT_EQ(metrics["contributors"].size(), expected.size()) << metrics.dump();
  for (const auto& [email, name] : expected) {
    const Json* c = contributor(metrics, email);
    ASSERT_NE(c, nullptr) << email;
    EXPECT_EQ((*c)["name"], name) << email;
  }
  // The list starts with the author who has the most commits.
  EXPECT_EQ(metrics["contributors"][0]["email"], "shared@example.com");
  EXPECT_EQ(metrics["contributors"][0]["commit_count"], 3);
  // Ownership shows the same display name as the contributor record, not the address.
  EXPECT_EQ(metrics["knowledge_distribution"]["file_ownership"]["a"], "Second");
  EXPECT_EQ(metrics["knowledge_distribution"]["file_ownership"]["d"], "Bad address");
}

TEST(TeamMetrics, RootCommitsAddEverythingAndMergesCountAgainstTheirFirstParent) {
  TestRepo repo;
  History history;
  const std::int64_t t = kNow - 5 * kDay;
  // A root commit has no old side, so all three of its lines count as added.
  const int root = history.commit({.author = kAnn, .author_time = t, .files = {{"a.txt", lines(0, 3)}}});
  const int side = history.commit({.author = kBob, .author_time = t + 10, .parents = {root},
                                   .files = {{"b.txt", lines(0, 2)}}});
  // The third line is replaced, which counts as one line added and one removed. Together with the
  // root commit Ann has 4 added and 1 removed.
  const int main = history.commit({.author = kAnn, .author_time = t + 20, .parents = {root},
                                   .files = {{"a.txt", lines(0, 2) + "changed\n"}}});
  // The merge is the last commit on main and its tip, so both lines are reachable from HEAD. Its
  // first parent, main, has no b.txt.
  history.commit({.author = kCy, .author_time = t + 30, .parents = {main, side}, .files = {{"b.txt", lines(0, 2)}}});
  history.import(repo);

  const Json metrics = normalised(metrics_of(repo, 30));
  const Json* ann = contributor(metrics, kAnn.email);
  const Json* bob = contributor(metrics, kBob.email);
  const Json* cy = contributor(metrics, kCy.email);
  ASSERT_TRUE(ann && bob && cy) << metrics.dump();
  EXPECT_EQ((*ann)["lines_added"], 4);
  EXPECT_EQ((*ann)["lines_removed"], 1);
  EXPECT_EQ((*ann)["files_touched"], Json({"a.txt"}));
  EXPECT_EQ((*bob)["lines_added"], 2);
  // The merge brought b.txt into main: against its first parent that is two added lines, by the merge's author.
  EXPECT_EQ((*cy)["lines_added"], 2);
  EXPECT_EQ((*cy)["lines_removed"], 0);
  EXPECT_EQ((*cy)["files_touched"], Json({"b.txt"}));
  // A gap is a file touched by a single author. Only Ann changed a.txt, while b.txt was touched by
  // Bob and, through the merge, by Cy.
  EXPECT_EQ(metrics["knowledge_distribution"]["knowledge_gaps"], Json({"a.txt"}));
}

TEST(TeamMetrics, BusFactorOverRepositories) {
  struct Case {
    std::vector<std::pair<Person, int>> commits;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {{{kAnn, 6}, {kBob, 4}}, 1},
      {{{kAnn, 5}, {kBob, 5}}, 2},
      {{{kAnn, 3}, {kBob, 3}, {kCy, 3}}, 2},
      {{{kAnn, 4}}, 1},
  };
  for (const auto& c : cases) {
    TestRepo repo;
    History history;
    int n = 0;
    for (const auto& [person, count] : c.commits) {
      for (int i = 0; i < count; ++i, ++n) {
        // The counter runs on across the authors, so each commit has its own time and really
        // changes the file.
        history.next({.author = person, .author_time = kNow - kDay + n, .files = {{"f", fmt::format("{}\n", n)}}});
      }
    }
    history.import(repo);
    EXPECT_EQ(metrics_of(repo, 30)["knowledge_distribution"]["bus_factor"], c.expected) << c.commits.size();
  }
}

TEST(TeamMetrics, CommitsPerWeekOverTheSpanOfIncludedCommits) {
  // The time of the first of ten commits, and the expected rate as text.
  struct Case {
    std::int64_t oldest;
    const char* expected;
  };
  for (const auto& c : {Case{kNow - 14 * kDay, "5.0"}, Case{kNow - 3 * kDay, "10.0"}, Case{kNow + 60, "10.0"}}) {
    TestRepo repo;
    History history;
    for (int i = 0; i < 10; ++i) {
      // The commits lie within hours of each other, so a rate of 5.0 for the first case shows that
      // the span runs from the oldest commit to the present and not to the newest commit. That is
      // 14 days, or two weeks. The future case uses steps of a second and counts as one week.
      history.next({.author_time = c.oldest + (c.oldest > kNow ? i : i * 3600), .files = {{"f", fmt::format("{}\n", i)}}});
    }
    history.import(repo);
    EXPECT_EQ(metrics_of(repo, 30)["code_velocity"]["commits_per_week"].dump(), c.expected) << c.oldest;
  }
}

TEST(TeamMetrics, ParticipationIsTheShareOfChangedLines) {
  TestRepo repo;
  History history;
  const std::int64_t t = kNow - kDay;
  history.next({.author = kBob, .author_time = t, .files = {{"f.txt", lines(0, 150)}}});
  // Ann removes ten lines and adds thirty elsewhere: 40 of the 200 changed lines.
  history.next({.author = kAnn, .author_time = t + 1, .files = {{"f.txt", lines(10, 140) + lines(1000, 30)}}});
  // Bob's total is 150 + 10 = 160 lines, which with Ann's 40 makes 200: shares of 80 and 20
  // percent.
  history.next({.author = kBob, .author_time = t + 2, .files = {{"g.txt", lines(0, 10)}}});
  history.import(repo);
  const Json metrics = metrics_of(repo, 30);
  const Json* ann = contributor(metrics, kAnn.email);
  const Json* bob = contributor(metrics, kBob.email);
  ASSERT_TRUE(ann && bob) << metrics.dump();
  EXPECT_EQ((*ann)["lines_added"], 30);
  EXPECT_EQ((*ann)["lines_removed"], 10);
  EXPECT_EQ((*ann)["participation_pct"].dump(), "20.0");
  EXPECT_EQ((*bob)["participation_pct"].dump(), "80.0");

  // Commits that change no line (an empty tree, then the same tree again) leave everyone at 0.0.
  TestRepo quiet;
  History empty;
  empty.next({.author = kAnn, .author_time = t});
  empty.next({.author = kBob, .author_time = t + 1});
  empty.import(quiet);
  const Json none = metrics_of(quiet, 30);
  // Commits without changes still make their authors contributors. Only the line share is 0.0, as
  // the total to divide by is zero.
  ASSERT_EQ(none["contributors"].size(), 2u);
  for (const auto& c : none["contributors"]) {
    EXPECT_EQ(c["participation_pct"].dump(), "0.0");
    EXPECT_EQ(c["files_touched"], Json::array());
  }
}

TEST(TeamMetrics, OwnersGapsAndTheRecordShape) {
  TestRepo repo;
  History history;
  const std::int64_t t = kNow - 2 * kDay;
  history.next({.author = kAnn, .author_time = t, .files = {{"shared.txt", "1\n"}, {"ann-only.txt", "a\n"}}});
  history.next({.author = kBob, .author_time = t + 1, .files = {{"shared.txt", "2\n"}}});
  history.next({.author = kAnn, .author_time = t + 2, .files = {{"shared.txt", "3\n"}, {"ann-only.txt", std::nullopt}}});
  history.import(repo);

  // Ann adds 2 lines, then replaces one and deletes one: 3 added, 2 removed. Bob replaces one
  // line. That is 5 and 2 of 7 changed lines. Ann owns shared.txt with two commits to one, and
  // ann-only.txt is a gap because nobody else touched it. Three commits within a week give a rate
  // of 3.0.
  const Json metrics = normalised(metrics_of(repo, 30));
  // Whole record: field order, the fixed zero fields, the deleted file credited like any other.
  EXPECT_EQ(metrics.dump(),
            Json::parse(R"({"contributors":[
              {"email":"ann@example.com","name":"Ann","commit_count":2,"lines_added":3,"lines_removed":2,
               "files_touched":["ann-only.txt","shared.txt"],"review_participation":0.0,"participation_pct":71.42857,
               "code_quality":0.0},
              {"email":"bob@example.com","name":"Bob","commit_count":1,"lines_added":1,"lines_removed":1,
               "files_touched":["shared.txt"],"review_participation":0.0,"participation_pct":28.57143,
               "code_quality":0.0}],
             "code_velocity":{"commits_per_week":3.0,"prs_per_week":0.0,"time_to_merge_hours":0.0},
             "quality_trends":{"complexity_trend":[],"test_coverage_trend":[],"bug_fix_rate":0.0},
             "knowledge_distribution":{"bus_factor":1,
               "file_ownership":{"ann-only.txt":"Ann","shared.txt":"Ann"},"knowledge_gaps":["ann-only.txt"]}})")
                .dump());
}

TEST(TeamMetrics, ParallelDiffsGiveTheSequentialAnswer) {
  TestRepo repo;
  History history;
  const std::vector<Person> people = {kAnn, kBob, kCy};
  // 20 files; each has one main author (three rounds in four) and one other, so every owner is unique.
  int previous = 0;
  for (int j = 0; j < 400; ++j) {
    const int file = j % 20;
    const int round = j / 20;
    // In every fourth round another person takes the file. The main author then has 15 of its 20
    // rounds, so no tie between owners can make the two runs differ.
    const Person& who = people[(round % 4 == 3 ? file + 1 : file) % 3];
    // Each round shifts the numbered lines by one, so a later version of a file differs from the
    // one before by one line removed and one added.
    Change change{.author = who, .author_time = kNow - 20 * kDay + j * 60,
                  .files = {{fmt::format("dir{}/f{}.txt", file % 3, file), lines(round, 5 + file)}}};
    if (j % 50 == 49) {  // now and then a merge of a short side line
      // The side commit is dated 30 seconds before the merge, between the merge and the commit
      // before it, so children stay newer than their parents.
      const int side = history.commit({.author = kCy, .author_time = kNow - 20 * kDay + j * 60 - 30,
                                       .parents = {previous}, .files = {{fmt::format("side{}.txt", j), "s\n"}}});
      change.parents = {previous, side};
    } else if (previous != 0) {
      change.parents = {previous};
    }
    // The chain continues from the merge or the ordinary commit, never from the side commit, which
    // is reached through the merge's second parent.
    previous = history.commit(change);
  }
  history.import(repo);
  // Both records are normalised first, because the open orders may differ between runs without
  // either being wrong.
  const Json one = normalised(metrics_of(repo, 30, kFixedClock, {.threads = 1}));
  const Json four = normalised(metrics_of(repo, 30, kFixedClock, {.threads = 4}));
  EXPECT_EQ(one["contributors"].size(), 3u);
  EXPECT_EQ(one.dump(), four.dump());

  // A clone that borrows every object from the original through its alternates reads the same on every worker.
  testing::TempDir shared;
  // With --shared the clone has no copies of the objects and finds them in the original, so repo
  // has to exist as long as the clone is read. No checkout is needed, as the metrics come from
  // commits.
  const auto cloned = testing::run_command({"git", "clone", "-q", "--shared", "--no-checkout", repo.path().string(),
                                            (shared / "clone").string()});
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  auto borrowed = get_team_metrics((shared / "clone").string(), 30, kFixedClock, {.threads = 4});
  ASSERT_TRUE(borrowed.has_value()) << borrowed.error().display();
  EXPECT_EQ(normalised(to_json(*borrowed)).dump(), one.dump());
}

// What libgit2's own tree-to-tree diff (no options) and its statistics count, commit by commit: lines per author
// e-mail, and the paths of the deltas.
struct Counted {
  // Lines added first, lines removed second.
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> lines;
  std::map<std::string, std::set<std::string>> files;
};

// An independent count to hold the metrics against. It takes in everything reachable from HEAD and
// knows no time window, so the history under test has to lie wholly inside the window asked for.
Counted counted_by_libgit2(const TestRepo& repo) {
  Counted out;
  auto opened = open_repo(repo.path().string());
  EXPECT_TRUE(opened.has_value());
  if (!opened) return out;
  git_repository* r = opened->get();
  auto walk = acquire(git_revwalk_new, r);
  EXPECT_EQ(git_revwalk_push_head(walk->get()), 0);
  git_oid id;
  while (git_revwalk_next(&id, walk->get()) == 0) {
    auto commit = acquire(git_commit_lookup, r, &id);
    auto tree = acquire(git_commit_tree, commit->get());
    // Stays null for a root commit, which makes the diff treat every file as added.
    TreePtr old_tree;
    if (git_commit_parentcount(commit->get()) > 0) {
      // Parent 0 is the first parent; the other parents of a merge are ignored.
      auto parent = acquire(git_commit_parent, commit->get(), 0u);
      old_tree = std::move(*acquire(git_commit_tree, parent->get()));
    }
    // No rename search is run on the diff, so a renamed file remains one deletion and one
    // addition.
    auto diff = acquire(git_diff_tree_to_tree, r, old_tree.get(), tree->get(), nullptr);
    git_diff_stats* stats = nullptr;
    EXPECT_EQ(git_diff_get_stats(&stats, diff->get()), 0);
    const std::string email = git_commit_author(commit->get())->email;
    out.lines[email].first += static_cast<std::uint32_t>(git_diff_stats_insertions(stats));
    out.lines[email].second += static_cast<std::uint32_t>(git_diff_stats_deletions(stats));
    git_diff_stats_free(stats);
    for (std::size_t i = 0; i < git_diff_num_deltas(diff->get()); ++i) {
      const git_diff_delta* delta = git_diff_get_delta(diff->get(), i);
      // Both paths are recorded; the set folds them into one when they are equal.
      out.files[email].insert(delta->old_file.path);
      out.files[email].insert(delta->new_file.path);
    }
  }
  return out;
}

TEST(TeamMetrics, CountsWhatATreeDiffCounts) {
  TestRepo repo;
  History history;
  const std::int64_t t = kNow - 5 * kDay;
  const std::string gitlink = "160000 1111111111111111111111111111111111111111";
  // Type changes (file to link, file to folder and back), a mode change, a binary file, a file without a final line
  // feed, a submodule, a rename without rename detection, a merge, and a file whose diff the attributes switch off.
  history.next({.author = kAnn, .author_time = t,
                .files = {{"a.txt", lines(0, 3)}, {"bin.dat", std::string("\0\1\2 binary\n", 11)},
                          {"dir/x.txt", lines(0, 4)}, {"noeol.txt", "no line feed"}, {"old.txt", lines(0, 6)},
                          {"nodiff.txt", lines(0, 9)}},
                .special = {{"sub", gitlink}}});
  // Kept because the side branch starts here, before the folder and the submodule are changed
  // again.
  const int second = history.next({.author = kBob, .author_time = t + 1,
                .files = {{"bin.dat", std::string("\0\3 other\n", 9)}, {"noeol.txt", "no line feed, changed"},
                          {"nodiff.txt", lines(1, 9)}},
                .special = {{"a.txt", "120000 target/of/link"},
                            {"dir/x.txt", "100755 " + lines(0, 4)},
                            {"sub", "160000 2222222222222222222222222222222222222222"}}});
  // Deleting "dir" removes all that is in it. old.txt and new.txt have the same six lines, but
  // without rename detection that is six removed and six added, and both paths count as touched.
  history.next({.author = kCy, .author_time = t + 2,
                .files = {{"dir", std::nullopt}, {"old.txt", std::nullopt}, {"new.txt", lines(0, 6)}}});
  const int fourth = history.next({.author = kAnn, .author_time = t + 3,
                .files = {{"dir", "now a file\n"}, {"sub", std::nullopt}}});
  const int side = history.commit({.author = kBob, .author_time = t + 4, .parents = {second},
                                   .files = {{"side.txt", lines(0, 2)}}});
  // The side line brings side.txt, which is new against the first parent. "dir" is deleted before
  // dir/back.txt is written; in the reverse order the deletion would take the new file away again.
  int previous = history.commit({.author = kCy, .author_time = t + 5, .parents = {fourth, side},
                                 .files = {{"side.txt", lines(0, 2)}, {"dir", std::nullopt},
                                           {"dir/back.txt", lines(0, 3)}}});
  // Enough ordinary commits for several workers.
  for (int i = 0; i < 100; ++i) {
    // The two authors take turns, and seven files are rewritten over and over with ranges of
    // changing length.
    previous = history.commit({.author = i % 2 == 0 ? kAnn : kBob, .author_time = t + 10 + i, .parents = {previous},
                               .files = {{fmt::format("f{}.txt", i % 7), lines(i, 3 + i % 5)}}});
  }
  history.import(repo);
  // Turning the diff off makes the file count as binary: its lines are not counted, but its path
  // is still among those touched.
  repo.write(".gitattributes", "nodiff.txt -diff\n");  // read from the work tree, as the diff reads it

  const Counted expected = counted_by_libgit2(repo);
  ASSERT_EQ(expected.lines.size(), 3u);
  // Checked with one worker and with four, so that both ways of running are held against the same
  // reference.
  for (unsigned threads : {1u, 4u}) {
    const Json metrics = metrics_of(repo, 30, kFixedClock, {.threads = threads});
    ASSERT_EQ(metrics["contributors"].size(), 3u) << threads;
    for (const auto& c : metrics["contributors"]) {
      const std::string email = c["email"].get<std::string>();
      EXPECT_EQ(c["lines_added"], expected.lines.at(email).first) << email << " " << threads;
      EXPECT_EQ(c["lines_removed"], expected.lines.at(email).second) << email << " " << threads;
      const auto files = c["files_touched"].get<std::vector<std::string>>();
      EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), expected.files.at(email)) << email << " " << threads;
    }
  }
}

// Loose objects deleted from a repository made with git: an unreadable tree is no failure, an unreadable file is.
TEST(TeamMetrics, MissingObjects) {
  // Git stores a loose object in a folder named after the first two hex digits of its id, in a
  // file named after the rest. This holds only while the objects are not packed, so repositories
  // used here are made with ordinary commits.
  const auto object_file = [](const TestRepo& repo, const std::string& id) {
    return repo.path() / ".git" / "objects" / id.substr(0, 2) / id.substr(2);
  };
  {
    TestRepo repo;
    repo.write("a.txt", lines(0, 3));
    repo.commit_all("first");
    repo.write("a.txt", lines(0, 4));
    repo.write("b.txt", lines(0, 2));
    repo.commit_all("second");
    // The first commit's tree is gone: it still counts, with nothing measured, and the second one's old side is then
    // no tree at all, so both of its files count as added.
    fs::remove(object_file(repo, trimmed(repo.git({"rev-parse", "HEAD~1^{tree}"}))));
    const Json metrics = metrics_of(repo, 30);
    ASSERT_EQ(metrics["contributors"].size(), 1u) << metrics.dump();
    EXPECT_EQ(metrics["contributors"][0]["commit_count"], 2);
    // With no old side the second commit adds the whole of a.txt and b.txt, 4 + 2 = 6 lines, and
    // the first adds none.
    EXPECT_EQ(metrics["contributors"][0]["lines_added"], 6);
    EXPECT_EQ(metrics["contributors"][0]["lines_removed"], 0);
  }
  {
    TestRepo repo;
    repo.write("a.txt", lines(0, 3));
    repo.commit_all("first");
    repo.write("a.txt", lines(0, 4));
    repo.commit_all("second");
    // The trees can still be read and show that a.txt changed, but its new content is needed to
    // count the lines. The whole call then fails, with no partial result.
    fs::remove(object_file(repo, trimmed(repo.git({"rev-parse", "HEAD:a.txt"}))));
    auto failed = get_team_metrics(repo.path().string(), 30, kFixedClock);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, GIT_ENOTFOUND) << failed.error().display();
  }
}

TEST(TeamMetrics, ThroughTheDispatcher) {
  TestRepo repo;
  // The command works with the real clock, so these commits have to be dated from the actual
  // present and not from kNow.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  History history;
  history.next({.author = kAnn, .author_time = now - 40 * kDay, .files = {{"old.txt", "old\n"}}});
  history.next({.author = kBob, .author_time = now - 2 * kDay, .files = {{"new.txt", "new\n"}}});
  history.import(repo);
  testing::OpenProject project(repo);

  auto metrics = project.call("get_team_metrics", Json{{"sinceDays", 30}});
  ASSERT_TRUE(metrics) << metrics.error();
  ASSERT_EQ((*metrics)["contributors"].size(), 1u);
  EXPECT_EQ((*metrics)["contributors"][0]["email"], kBob.email);
  EXPECT_EQ((*metrics)["contributors"][0]["files_touched"], Json({"new.txt"}));
  // One commit two days old: less than a week counts as a full week.
  EXPECT_EQ((*metrics)["code_velocity"]["commits_per_week"].dump(), "1.0");

  // A negative number, 2^32 (one more than 32 bits can hold), a string and null are all refused
  // while the arguments are read, before any history is walked.
  for (const Json& days : {Json(-1), Json(4294967296), Json("30"), Json(nullptr)}) {
    auto refused = project.call("get_team_metrics", Json{{"sinceDays", days}});
    ASSERT_FALSE(refused) << days;
    EXPECT_THAT(refused.error(), HasSubstr("invalid args `sinceDays` for command `get_team_metrics`")) << days;
  }
  // One less than 2^32 is a valid argument, so it passes that check and fails later, when the
  // start of the window would fall before 1970.
  auto huge = project.call("get_team_metrics", Json{{"sinceDays", 4294967295u}});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "System clock is before the Unix epoch");
}

}  // namespace
}  // namespace ruvo::git
