// The history commands through the real dispatcher: graph decorations and paging, one commit's record, a file's
// text at a commit.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "history_fixture.hpp"
#include "open_project_fixture.hpp"

namespace ruvo::testing {
namespace {

// Calls get_commit_graph, show_commit and read_file_at_commit on an open project and compares the
// JSON answers or error texts. HistoryBuilder queues commits and refs until import() runs them
// through git, so ids can be asked for only after that. Callers page through the graph by offset
// or by afterHash, the hash of the last record they already hold. This text is the answer expected
// when the graph cannot continue from that hash.
constexpr const char* kHistoryChanged = "History changed while loading older commits; reload the graph and try again";

// Keeps the order of the page, so comparing the result checks sorting as well as membership.
std::vector<std::string> hashes(const Json& page) {
  std::vector<std::string> out;
  for (const auto& record : page) out.push_back(record["hash"].get<std::string>());
  return out;
}

TEST(HistoryCommands, DecorationsHeadAndTags) {
  TestRepo repo;
  HistoryBuilder history;
  // The second argument is the commit time, which sets the order expected below: 3000, 2000, 1500,
  // 1000, 900.
  const int root = history.commit({}, 1000);
  const int tip = history.commit({root}, 2000);
  const int side = history.commit({root}, 1500);
  const int lone = history.commit({}, 900);      // reached only by a tag
  const int detached = history.commit({tip}, 3000);  // reached only by the detached HEAD
  history.branch("main", tip);
  history.ref("refs/remotes/origin/main", tip);
  // Added before "stable" but expected after it, so tags are listed by name and not in order of
  // creation.
  history.tag("stable-rc", tip);
  history.annotated_tag("stable", tip);
  history.branch("Feature", side);
  history.branch("bugfix", side);
  history.tag("outside", lone);
  // Has to come before the git calls below, which need the imported refs and the ids behind the
  // marks.
  history.import(repo);
  // A symbolic ref to origin/main; the branch list expected for tip does not contain it.
  repo.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  // This tag and the annotated one after it lead to a tree. The walk must neither fail on them nor
  // list them among the tags of tip.
  repo.git({"tag", "tree-only", history.id(tip) + "^{tree}"});
  repo.git({"tag", "-a", "-m", "tree", "tree-annotated", history.id(tip) + "^{tree}"});
  repo.git({"pack-refs", "--all"});  // annotated tags peeled through packed-refs
  repo.git({"checkout", "-q", "--detach", history.id(detached)});

  OpenProject project(repo);
  auto page = project.call("get_commit_graph", Json::object());
  ASSERT_TRUE(page) << page.error();
  const std::vector<std::string> expected = {history.id(detached), history.id(tip), history.id(side),
                                             history.id(root), history.id(lone)};
  EXPECT_EQ(hashes(*page), expected);
  const Json& head = (*page)[0];
  EXPECT_EQ(head["is_head"], true);
  EXPECT_EQ(head["branches"].dump(), "[]");
  const Json& main = (*page)[1];
  // tip is the second mark, so its default message is "commit 2". The short hash is the first
  // eight characters.
  EXPECT_EQ(main.dump(),
            Json({{"hash", history.id(tip)},
                  {"short_hash", history.id(tip).substr(0, 8)},
                  {"message", "commit 2\n"},
                  {"author", "Ann Author"},
                  {"email", "ann@example.com"},
                  {"timestamp", 2000},
                  {"parents", {history.id(root)}},
                  {"branches", {"main", "origin/main"}},
                  {"tags", {"stable", "stable-rc"}},
                  {"is_head", false}})
                .dump());
  // The capital F sorts before the lowercase b, as in plain byte order.
  EXPECT_EQ((*page)[2]["branches"].dump(), R"(["Feature","bugfix"])");
  EXPECT_EQ((*page)[4]["tags"].dump(), R"(["outside"])");
  EXPECT_EQ((*page)[4]["parents"].dump(), "[]");
  // Comparing addresses demands that the first record is the head and that no other record claims
  // to be.
  for (const auto& record : *page) EXPECT_EQ(record["is_head"], &record == &(*page)[0]);
}

TEST(HistoryCommands, MergeParentsAndNonUtf8Fields) {
  TestRepo repo;
  HistoryBuilder history;
  const int root = history.commit({}, 1000);
  const int left = history.commit({root}, 1100);
  const int right = history.commit({root}, 1200);
  const int merge = history.commit({left, right}, 1300, {"Bad \xff name", "bad\xfe@example.com", "msg \xc3\x28\n"});
  history.branch("main", merge);
  history.import(repo);
  OpenProject project(repo);
  auto page = project.call("get_commit_graph", Json{{"limit", 1}});
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->size(), 1u);
  // Parents keep the order stored in the commit, left before right, although right is the newer
  // one.
  EXPECT_EQ((*page)[0]["parents"], Json({history.id(left), history.id(right)}));
  // A field with invalid UTF-8 is replaced as a whole: the name by "Unknown", the email and
  // message by empty text.
  EXPECT_EQ((*page)[0]["author"], "Unknown");
  EXPECT_EQ((*page)[0]["email"], "");
  EXPECT_EQ((*page)[0]["message"], "");
  EXPECT_EQ((*page)[0]["is_head"], true);
}

// A straight line of 1200 commits with marks 1 to 1200, so last_ - n is the commit n steps below
// the tip. The framework builds a new fixture for each test, so moving main in one does not
// disturb another.
class HistoryPaging : public ::testing::Test {
 protected:
  HistoryPaging() {
    int previous = history_.commit({}, 100000);
    first_ = previous;
    // Times rise by ten seconds per commit, which keeps each commit newer than its parent and the
    // expected order unambiguous.
    for (int i = 1; i < 1200; ++i) previous = history_.commit({previous}, 100000 + i * 10);
    last_ = previous;
    history_.branch("main", last_);
    history_.import(repo_);
  }
  commands::JsonResult graph(Json args) const { return project_.call("get_commit_graph", std::move(args)); }

  TestRepo repo_;
  HistoryBuilder history_;
  int first_ = 0;
  int last_ = 0;
  // Must be declared after repo_, which it is built from. Members are initialised before the
  // constructor body runs, so the project is opened on an empty repository and the history arrives
  // afterwards.
  OpenProject project_{repo_};
};

TEST_F(HistoryPaging, PagesJoinAndLimits) {
  auto first = graph(Json{{"offset", 0}, {"limit", 100}});
  ASSERT_TRUE(first) << first.error();
  // The offset of 7 must have no effect beside afterHash; if it were applied, the joined pages
  // would have a gap.
  auto second = graph(Json{{"afterHash", (*first)[99]["hash"]}, {"limit", 100}, {"offset", 7}});
  ASSERT_TRUE(second) << second.error();
  auto both = graph(Json{{"limit", 200}});
  ASSERT_TRUE(both);
  Json joined = *first;
  for (const auto& record : *second) joined.push_back(record);
  EXPECT_EQ(joined, *both);
  EXPECT_EQ((*both)[0]["hash"], history_.id(last_));

  auto capped = graph(Json{{"limit", 5000}});
  ASSERT_TRUE(capped);
  // A limit of 5000 is cut to 1000 although 1200 commits exist, and leaving the limit out gives
  // the same page.
  EXPECT_EQ(capped->size(), 1000u);
  auto by_default = graph(Json::object());
  ASSERT_TRUE(by_default);
  EXPECT_EQ(*by_default, *capped);
  auto tail = graph(Json{{"offset", 1150}});
  ASSERT_TRUE(tail);
  // Starting at 1150 leaves 1200 - 1150 = 50 commits, the last of them the root.
  ASSERT_EQ(tail->size(), 50u);
  EXPECT_EQ(tail->back()["hash"], history_.id(first_));

  struct Case {
    Json args;
    std::string answer;
  };
  // A limit of 0 gives an empty page even with an unusable afterHash. Running past the end is also
  // empty, whether by offset or by continuing after the root. A shortened hash, the same one
  // padded with zeros to 40 characters, an empty one and an unknown one are all refused.
  const std::vector<Case> cases = {
      {Json{{"limit", 0}, {"afterHash", "not a hash"}}, "[]"},
      {Json{{"offset", 1200}}, "[]"},
      {Json{{"offset", 99999}, {"limit", 3}}, "[]"},
      {Json{{"afterHash", history_.id(first_)}}, "[]"},
      {Json{{"afterHash", history_.id(last_).substr(0, 7)}}, kHistoryChanged},
      {Json{{"afterHash", fmt::format("{:0<40}", history_.id(last_).substr(0, 7))}}, kHistoryChanged},
      {Json{{"afterHash", ""}}, kHistoryChanged},
      {Json{{"afterHash", "0123456789012345678901234567890123456789"}}, kHistoryChanged},
      {Json{{"offset", -1}}, "invalid args `offset` for command `get_commit_graph`: invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    auto answer = graph(c.args);
    EXPECT_EQ(answer ? answer->dump() : answer.error(), c.answer) << c.args.dump();
  }
  std::string upper = history_.id(last_);
  // toupper is undefined for negative values, so the character is made unsigned first.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto upper_answer = graph(Json{{"afterHash", upper}});
  EXPECT_EQ(upper_answer ? upper_answer->dump() : upper_answer.error(), kHistoryChanged);
}

TEST_F(HistoryPaging, ResetDropsTheKeptWalk) {
  auto first = graph(Json{{"limit", 100}});
  ASSERT_TRUE(first) << first.error();
  auto next = graph(Json{{"afterHash", (*first)[99]["hash"]}, {"limit", 100}});
  ASSERT_TRUE(next) << next.error();
  // The first page covers last_ down to last_ - 99, so the next one starts at last_ - 100.
  EXPECT_EQ((*next)[0]["hash"], history_.id(last_ - 100));
  // The branch moves back below the page the page holds: its last commit is no longer reachable.
  repo_.git({"update-ref", "refs/heads/main", history_.id(last_ - 500)});
  auto after_reset = graph(Json{{"afterHash", (*next)[99]["hash"]}, {"limit", 100}});
  EXPECT_EQ(after_reset ? after_reset->dump() : after_reset.error(), kHistoryChanged);
  // Without afterHash the graph starts again from the new tip.
  auto fresh = graph(Json{{"limit", 1}});
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)[0]["hash"], history_.id(last_ - 500));
}

// With no commit yet, a plain request gives an empty list and not an error, but a hash to continue
// from is still refused.
TEST(HistoryCommands, NewRepositoryHasNoHistory) {
  TestRepo repo;
  OpenProject project(repo);
  auto page = project.call("get_commit_graph", Json{{"offset", 0}});
  EXPECT_EQ(page ? page->dump() : page.error(), "[]");
  auto after = project.call("get_commit_graph", Json{{"afterHash", std::string(40, 'a')}});
  EXPECT_EQ(after ? after->dump() : after.error(), kHistoryChanged);
}

class CommitView : public ::testing::Test {
 protected:
  CommitView() {
    repo_.write("src/main.rs", "fn main() {}\n");
    repo_.write("latin1.txt", std::string("caf\xe9 na\xefve\n"));
    // The explicit length keeps the NUL bytes; without it the string would end at the first one.
    repo_.write("nul.bin", std::string("a\0b\0", 4));
    head_ = repo_.commit_all("files");
  }
  commands::JsonResult read(const std::string& path, const std::string& hash) const {
    return project_.call("read_file_at_commit", Json{{"path", path}, {"commitHash", hash}});
  }
  TestRepo repo_;
  std::string head_;
  OpenProject project_{repo_};
};

// The commit is the one HEAD points to, yet branches stay empty and is_head is false, so those
// fields carry no meaning in this answer. The uppercase hash is accepted here, unlike in
// afterHash.
TEST_F(CommitView, ShowCommitIgnoresReferences) {
  std::string upper = head_;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto shown = project_.call("show_commit", Json{{"commitHash", upper}});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["hash"], head_);
  EXPECT_EQ((*shown)["short_hash"], head_.substr(0, 8));
  EXPECT_EQ((*shown)["message"], "files\n");
  EXPECT_EQ((*shown)["branches"].dump(), "[]");
  EXPECT_EQ((*shown)["tags"].dump(), "[]");
  EXPECT_EQ((*shown)["is_head"], false);
  EXPECT_EQ((*shown)["parents"].dump(), "[]");

  struct Case {
    std::string hash;
    std::string error;
  };
  // Seven digits are not looked up as a prefix: they are filled with 33 zeros to a full 40-digit
  // id, which then does not exist. One digit more than 40 is too long.
  const std::vector<Case> cases = {
      {head_.substr(0, 7), fmt::format("object not found - no match for id ({}{}); class=Odb (9); code=NotFound (-3)",
                                       head_.substr(0, 7), std::string(33, '0'))},
      {"", "unable to parse OID - too short; class=Invalid (3)"},
      {head_ + "0", "unable to parse OID - too long; class=Invalid (3)"},
      {"xyz", "unable to parse OID - contains invalid characters; class=Invalid (3)"},
  };
  for (const auto& c : cases) {
    auto answer = project_.call("show_commit", Json{{"commitHash", c.hash}});
    EXPECT_EQ(answer ? answer->dump() : answer.error(), c.error) << c.hash;
  }
}

TEST_F(CommitView, ReadFileAtCommit) {
  // The "./" and the doubled slash must be tidied away before the lookup in the tree.
  auto text = read("./src//main.rs", head_);
  EXPECT_EQ(text ? text->get<std::string>() : text.error(), "fn main() {}\n");
  auto latin1 = read("latin1.txt", head_);
  // Each invalid byte becomes one U+FFFD, so the rest of the text survives, whereas an invalid
  // author name is replaced entirely.
  EXPECT_EQ(latin1 ? latin1->get<std::string>() : latin1.error(), "caf\xef\xbf\xbd na\xef\xbf\xbdve\n");
  auto nul = read("nul.bin", head_);
  EXPECT_EQ(nul ? nul->get<std::string>() : nul.error(), std::string("a\0b\0", 4));

  struct Case {
    std::string path;
    std::string error;
  };
  // Path rules come before the lookup: "a/.GIT/x" is not in the commit, yet it gets the metadata
  // error, at any depth and in any letter case. Only the last two rows reach the tree, where one
  // name is absent and the other is a directory and not a file.
  const std::vector<Case> cases = {
      {"../x", "Path must stay inside the repository worktree"},
      {"/etc/passwd", "Path must stay inside the repository worktree"},
      {".git/config", "Git metadata paths cannot be changed through file operations"},
      {"a/.GIT/x", "Git metadata paths cannot be changed through file operations"},
      {".", "Repository path must name a file or directory"},
      {"", "Repository path must not be empty"},
      {"missing.txt", "the path 'missing.txt' does not exist in the given tree; class=Tree (14); code=NotFound (-3)"},
      {"src", fmt::format("the requested type does not match the type in the ODB; class=Invalid (3); code=NotFound (-3)")},
  };
  for (const auto& c : cases) {
    auto answer = read(c.path, head_);
    EXPECT_EQ(answer ? answer->dump() : answer.error(), c.error) << c.path;
  }
}

}  // namespace
}  // namespace ruvo::testing
