// HEAD's reflog through the real dispatcher: newest first, positions that count every entry, the examined limit and
// entries that cannot be shown.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <fstream>

#include "open_project_fixture.hpp"

namespace ruvo::testing {
namespace {

// Each test fills HEAD's log in a scratch repository, by a real commit and mostly also by
// hand-made lines, then checks the JSON that get_reflog answers. The fixture's line shapes an
// entry and append stores it, while indexes and range reduce an answer and its expectation to
// comparable lists of positions. The commit has to come before append, so that its own entry stays
// the oldest. The all-zero id stands for no commit: the old side of a first commit, or the new
// side of an entry to be hidden.
const std::string kZeroId(40, '0');

class Reflog : public ::testing::Test {
 protected:
  commands::JsonResult reflog(Json args = Json::object()) const { return project_.call("get_reflog", args); }
  // Appends entries to .git/logs/HEAD as git writes them; the last one appended is the newest.
  void append(const std::vector<std::string>& lines) const {
    // Append mode keeps the entries git wrote before; the stream closes on return, so the lines
    // are on disk before the next call reads them.
    std::ofstream out(repo_.path() / ".git/logs/HEAD", std::ios::app | std::ios::binary);
    for (const auto& line : lines) out << line << '\n';
  }
  // n marks an entry twice: 1199 gives the time 1600001199 and the message "move 1199". In git's
  // log format the tab ends the identity and time and starts the message.
  static std::string line(const std::string& old_id, const std::string& new_id, const std::string& who, int n) {
    return fmt::format("{} {} {} {} +0000\tmove {}", old_id, new_id, who, 1600000000 + n, n);
  }
  // Declared before project_, which is built from it and so must also go first on destruction.
  TestRepo repo_;
  OpenProject project_{repo_};
};

std::vector<std::uint64_t> indexes(const Json& entries) {
  std::vector<std::uint64_t> out;
  for (const auto& entry : entries) out.push_back(entry["index"].get<std::uint64_t>());
  return out;
}

std::vector<std::uint64_t> range(std::uint64_t count) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(i);
  return out;
}

TEST_F(Reflog, NewRepositoryThenOneCommit) {
  auto empty = reflog();
  // A HEAD without any commit answers an empty list, not an error.
  EXPECT_EQ(empty ? empty->dump() : empty.error(), "[]");

  repo_.write("a.txt", "a\n");
  const std::string head = repo_.commit_all("first");
  auto one = reflog();
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->dump(), Json::array({Json{{"index", 0},
                                           {"new_oid", head},
                                           {"old_oid", kZeroId},
                                           {"message", "commit (initial): first"},
                                           {"committer", "Test User"},
                                           {"email", "test@example.com"},
                                           {"timestamp", 1704164645}}})
                             .dump());
}

TEST_F(Reflog, LimitsCountExaminedEntries) {
  repo_.write("a.txt", "a\n");
  const std::string head = repo_.commit_all("first");
  std::vector<std::string> lines;
  // The commit's entry plus n = 1 to 1199 make 1200, more than the largest answer of 1000.
  for (int n = 1; n < 1200; ++n) lines.push_back(line(head, head, "Mo Mover <mo@example.com>", n));
  append(lines);  // 1200 entries in all

  auto standard = reflog();
  ASSERT_TRUE(standard) << standard.error();
  EXPECT_EQ(indexes(*standard), range(100));
  EXPECT_EQ((*standard)[0]["message"], "move 1199");
  EXPECT_EQ((*standard)[0]["timestamp"], 1600001199);
  // Position 0 is move 1199, so position 99 is 1199 - 99 = 1100.
  EXPECT_EQ((*standard)[99]["message"], "move 1100");

  struct Case {
    Json limit;
    std::uint64_t count;
  };
  // 5000 is cut to 1000, 0 gives an empty list, and null counts as no limit given, hence 100.
  for (const auto& c : {Case{5000, 1000}, Case{1000, 1000}, Case{3, 3}, Case{0, 0}, Case{nullptr, 100}}) {
    auto entries = reflog(Json{{"limit", c.limit}});
    ASSERT_TRUE(entries) << entries.error();
    EXPECT_EQ(indexes(*entries), range(c.count)) << c.limit.dump();
  }
  auto negative = reflog(Json{{"limit", -1}});
  EXPECT_FALSE(negative) << "a negative limit is not a count";
}

TEST_F(Reflog, HiddenEntriesKeepTheirPositions) {
  repo_.write("a.txt", "a\n");
  const std::string head = repo_.commit_all("first");
  // Newest first, move 2 is at 0, move 1 with its zero new id at 1 and the commit at 2; the middle
  // one is left out without renumbering the commit.
  append({line(head, kZeroId, "Mo Mover <mo@example.com>", 1), line(head, head, "Mo Mover <mo@example.com>", 2)});
  auto entries = reflog(Json{{"limit", 3}});
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(indexes(*entries), (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ((*entries)[0]["message"], "move 2");
  EXPECT_EQ((*entries)[1]["message"], "commit (initial): first");
  // The hidden entry uses up one of the two examined, so one comes back and the commit is not
  // reached to make up for it.
  auto two = reflog(Json{{"limit", 2}});
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(indexes(*two), (std::vector<std::uint64_t>{0}));
}

TEST_F(Reflog, TextThatIsNotUtf8FallsBack) {
  repo_.write("a.txt", "a\n");
  repo_.git({"add", "-A"});
  repo_.git({"-c", "user.name=Ren\xe9", "-c", "user.email=r\xe9@example.com", "commit", "-q", "-m", "caf\xe9"});
  const std::string head = trimmed(repo_.git({"rev-parse", "HEAD"}));
  // The stray byte lands at the end of the message, so only that field falls back, to empty, while
  // name and email survive.
  append({line(head, head, "Mo Mover <mo@example.com>", 1) + "\xff"});
  auto entries = reflog();
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0]["committer"], "Mo Mover");
  EXPECT_EQ((*entries)[0]["email"], "mo@example.com");
  EXPECT_EQ((*entries)[0]["message"], "");
  EXPECT_EQ((*entries)[1]["committer"], "Unknown");
  EXPECT_EQ((*entries)[1]["email"], "");
  EXPECT_EQ((*entries)[1]["message"], "");
  EXPECT_EQ((*entries)[1]["new_oid"], head);
}

}  // namespace
}  // namespace ruvo::testing
