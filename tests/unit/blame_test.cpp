// Blame through the real dispatcher: line splitting, blaming as of an older commit, the path checks and the
// library's refusals, and names that are not UTF-8 or that git would show otherwise (a mailmap, a commit encoding).
#include <gtest/gtest.h>

#include <functional>

#include <fmt/core.h>

#include "git/history/blame.hpp"
#include "git/history/blame_porcelain.hpp"
#include "history_fixture.hpp"
#include "open_project_fixture.hpp"
#include "base/text.hpp"

namespace ruvo::testing {
namespace {

constexpr std::int64_t kTestTime = 1704164645;  // GIT_AUTHOR_DATE of the test environment

// One column of the records, in line order. Values that aren't strings are given as their JSON
// text, so that a wrong type shows up as a failed comparison.
std::vector<std::string> field(const Json& records, const char* name) {
  std::vector<std::string> out;
  for (const auto& record : records) out.push_back(record[name].is_string() ? record[name].get<std::string>()
                                                                            : record[name].dump());
  return out;
}

class Blame : public ::testing::Test {
 protected:
  commands::JsonResult blame(const std::string& path) const { return project_.call("get_blame", Json{{"path", path}}); }
  // Sends commitHash even when it is empty. That isn't the same as leaving it out: an empty hash
  // is refused as too short, while the overload without it blames HEAD.
  commands::JsonResult blame(const std::string& path, const std::string& hash) const {
    return project_.call("get_blame", Json{{"path", path}, {"commitHash", hash}});
  }
  TestRepo repo_;
  // Declared after repo_ because it is built from it; members are initialised in the order of
  // their declaration.
  OpenProject project_{repo_};
};

TEST_F(Blame, LinesOfEveryShapeNameTheirCommits) {
  repo_.write("story.txt", "first\nsecond\n");
  const std::string root = repo_.commit_all("root");
  struct Case {
    std::string path;
    std::string content;
    std::vector<std::string> lines;
  };
  // LF ends a line and a single CR before it is dropped; any other CR is content, so "a\rb\r\r\n"
  // gives "a\rb\r". A final LF adds no empty line, and an empty file gives no records.
  const std::vector<Case> cases = {
      {"crlf.txt", "one\r\ntwo\r\n\r\n", {"one", "two", ""}},
      {"no_final_lf.txt", "a\nb", {"a", "b"}},
      {"final_lf.txt", "a\nb\n", {"a", "b"}},
      {"lone_cr.txt", "a\rb\r\r\n", {"a\rb\r"}},
      {"empty.txt", "", {}},
      {"dir/nested.txt", "x\n\ny\n", {"x", "", "y"}},
  };
  // These files first appear in the second commit, so each of their lines must name it; only
  // story.txt has lines from both commits.
  for (const auto& c : cases) repo_.write(c.path, c.content);
  repo_.write("story.txt", "first\nSECOND\nthird\n");
  const std::string second = repo_.commit_all("second");

  for (const auto& c : cases) {
    auto records = blame(c.path);
    ASSERT_TRUE(records) << c.path << ": " << records.error();
    EXPECT_EQ(field(*records, "content"), c.lines) << c.path;
    for (size_t i = 0; i < records->size(); ++i) {
      const auto& record = (*records)[i];
      EXPECT_EQ(record["line_number"], i + 1) << c.path;
      EXPECT_EQ(record["commit_hash"], second) << c.path;
    }
  }

  // The leading "./" must be removed before the lookup, as the tree knows the file as story.txt.
  auto story = blame("./story.txt");
  ASSERT_TRUE(story) << story.error();
  // Comparing whole dumps also catches a field too many or too few, which the checks on single
  // columns would miss.
  EXPECT_EQ(story->dump(),
            Json::array({
                Json{{"line_number", 1}, {"content", "first"}, {"commit_hash", root}, {"author", "Test User"},
                     {"email", "test@example.com"}, {"timestamp", kTestTime}},
                Json{{"line_number", 2}, {"content", "SECOND"}, {"commit_hash", second}, {"author", "Test User"},
                     {"email", "test@example.com"}, {"timestamp", kTestTime}},
                Json{{"line_number", 3}, {"content", "third"}, {"commit_hash", second}, {"author", "Test User"},
                     {"email", "test@example.com"}, {"timestamp", kTestTime}},
            })
                .dump());
}

TEST_F(Blame, AnOlderCommitIsBlamedAsItWas) {
  repo_.write("story.txt", "a\nb\n");
  repo_.write("old_only.txt", "gone later\n");
  const std::string first = repo_.commit_all("first");
  // "a" is untouched, "b" is replaced and "c" is new, which gives first, second, second when HEAD
  // is blamed.
  repo_.write("story.txt", "a\nB\nc\n");
  repo_.write("new_only.txt", "new\n");
  repo_.git({"rm", "-q", "old_only.txt"});
  const std::string second = repo_.commit_all("second");

  auto old = blame("story.txt", first);
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(field(*old, "content"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(field(*old, "commit_hash"), (std::vector<std::string>{first, first}));
  auto now = blame("story.txt");
  ASSERT_TRUE(now) << now.error();
  EXPECT_EQ(field(*now, "commit_hash"), (std::vector<std::string>{first, second, second}));
  // Object ids are read without regard to case, so the upper-case hash must give the very same
  // records.
  std::string upper = first;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto by_upper = blame("story.txt", upper);
  EXPECT_EQ(by_upper ? by_upper->dump() : by_upper.error(), old->dump());
  // The file is gone from both HEAD and the work tree, so these lines can only come from the older
  // commit's tree.
  auto kept = blame("old_only.txt", first);
  EXPECT_EQ(kept ? field(*kept, "content") : std::vector<std::string>{kept.error()},
            std::vector<std::string>{"gone later"});

  struct Case {
    std::string path;
    std::string hash;
    std::string error;
  };
  // A short hash is not expanded: 7 digits are filled up with 33 zeros to 40 and looked up as a
  // full id. The leading space replaces a digit, which keeps the length at 40 so that the
  // character is what fails. The later rows use a valid commit, so the path alone causes the
  // error.
  const std::vector<Case> cases = {
      {"story.txt", first.substr(0, 7),
       fmt::format("object not found - no match for id ({}{}); class=Odb (9); code=NotFound (-3)", first.substr(0, 7),
                   std::string(33, '0'))},
      {"story.txt", "", "unable to parse OID - too short; class=Invalid (3)"},
      {"story.txt", first + "0", "unable to parse OID - too long; class=Invalid (3)"},
      {"story.txt", " " + first.substr(1), "unable to parse OID - contains invalid characters; class=Invalid (3)"},
      {"new_only.txt", first, "the path 'new_only.txt' does not exist in the given tree; class=Tree (14); code=NotFound (-3)"},
      {"old_only.txt", second, "the path 'old_only.txt' does not exist in the given tree; class=Tree (14); code=NotFound (-3)"},
      {"src/../README.md", second, "Path must stay inside the repository worktree"},
      {"/etc/passwd", second, "Path must stay inside the repository worktree"},
      {".git/HEAD", second, "Git metadata paths cannot be changed through file operations"},
      {"", second, "Repository path must not be empty"},
      {".", second, "Repository path must name a file or directory"},
  };
  for (const auto& c : cases) {
    auto answer = blame(c.path, c.hash);
    EXPECT_EQ(answer ? answer->dump() : answer.error(), c.error) << c.path << " at " << c.hash;
  }
}

TEST_F(Blame, ADirectoryGivesTheLibrarysErrorAndNoRecords) {
  repo_.write("dir/file.txt", "x\n");
  const std::string head = repo_.commit_all("dir");
  // With or without a commit, and with a trailing slash, the path reaches the library as 'dir', so
  // the three answers share one message.
  for (const auto& answer : {blame("dir"), blame("dir", head), blame("dir/")}) {
    EXPECT_EQ(answer ? answer->dump() : answer.error(),
              "object at path 'dir' is not of the asked-for type 3; class=Object (11); code=InvalidSpec (-12)");
  }
}

TEST_F(Blame, UnbornHeadGivesTheLibrarysError) {
  // Nothing has been committed, so HEAD points to a branch that doesn't exist yet. The error is
  // about that reference and not about the missing file, so HEAD is resolved first.
  auto answer = blame("story.txt");
  EXPECT_EQ(answer ? answer->dump() : answer.error(),
            "reference 'refs/heads/main' not found; class=Reference (4)");
}

TEST_F(Blame, NamesThatAreNotUtf8FallBack) {
  HistoryBuilder history;
  // A lone \xe9 byte is Latin-1 and not valid UTF-8. It stands in both name and address so that
  // both fallbacks show: "Unknown" for the name, an empty string for the address.
  const int mark = history.commit({}, 1700000000, {.author = "Ren\xe9", .email = "r\xe9@example.com"});
  history.branch("main", mark);
  history.import(repo_);
  auto records = blame("f.txt", history.id(mark));
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0]["author"], "Unknown");
  EXPECT_EQ((*records)[0]["email"], "");
  EXPECT_EQ((*records)[0]["timestamp"], 1700000000);
  EXPECT_EQ((*records)[0]["content"], fmt::format("content {}", mark));
}

// git's own blame output maps names through a mailmap and re-encodes names of commits with an encoding header; the
// records keep the author as the commit stores it.
TEST(BlameAuthors, StayTheCommitsOwnWhateverGitWouldShow) {
  struct Case {
    const char* name;
    // Exactly one commit, because the checks below expect one record and one porcelain commit.
    std::function<void(const TestRepo&)> make;  // leaves HEAD at the one commit of f.txt
    std::string author;
    std::string email;
    std::int64_t timestamp;
  };
  auto commit_file = [](const TestRepo& repo) {
    repo.write("f.txt", "line\n");
    repo.commit_all("add f");
  };
  // A commit object written by hand: its author bytes and headers exactly as given.
  auto commit_object = [](const std::string& author, const std::string& headers) {
    // Captures by value, since the returned function is stored in the table and runs after the
    // arguments are gone.
    return [author, headers](const TestRepo& repo) {
      repo.write("f.txt", "line\n");
      repo.git({"add", "f.txt"});
      const std::string tree = text::trim(repo.git({"write-tree"}));
      const std::string signature = author + " <rene@example.com> 1700000000 +0000";
      // `headers` is either empty or ends with its own LF. In both cases the LF after it leaves
      // the blank line that separates a commit's headers from its message.
      repo.write(".git/commit-object", fmt::format("tree {}\nauthor {}\ncommitter {}\n{}\ncaf\xe9\n", tree,
                                                   signature, signature, headers));
      // hash-object only stores the commit; main has to be moved to it by update-ref before HEAD
      // leads there.
      const std::string id = text::trim(repo.git({"hash-object", "-t", "commit", "-w", ".git/commit-object"}));
      repo.git({"update-ref", "refs/heads/main", id});
    };
  };
  const std::vector<Case> cases = {
      {".mailmap in the work tree",
       [&](const TestRepo& repo) {
         // This entry matches on name and address together, the one in the next case on the
         // address alone.
         repo.write(".mailmap", "Mapped Name <mapped@example.com> Test User <test@example.com>\n");
         commit_file(repo);
       },
       "Test User", "test@example.com", kTestTime},
      {"mailmap.file configured",
       [&](const TestRepo& repo) {
         // Kept inside .git, the file isn't committed, so it takes effect through the
         // configuration only.
         repo.write(".git/people", "Mapped Name <mapped@example.com> <test@example.com>\n");
         repo.git({"config", "mailmap.file", (repo.path() / ".git/people").string()});
         commit_file(repo);
       },
       "Test User", "test@example.com", kTestTime},
      {"Latin-1 name under an encoding header", commit_object("Ren\xe9 Auteur", "encoding ISO-8859-1\n"), "Unknown",
       "rene@example.com", 1700000000},
      // git keeps the characters libgit2 trims from a name's ends.
      {"name ending in a full stop", commit_object("Ren Auteur.", ""), "Ren Auteur", "rene@example.com", 1700000000},
  };
  for (const auto& c : cases) {
    TestRepo repo;
    OpenProject project{repo};
    c.make(repo);
    auto records = project.call("get_blame", Json{{"path", "f.txt"}});
    ASSERT_TRUE(records) << c.name << ": " << records.error();
    ASSERT_EQ(records->size(), 1u) << c.name;
    EXPECT_EQ((*records)[0]["author"], c.author) << c.name;
    // The Latin-1 case keeps its address although its name falls back to "Unknown", so the two
    // fall back separately.
    EXPECT_EQ((*records)[0]["email"], c.email) << c.name;
    EXPECT_EQ((*records)[0]["timestamp"], c.timestamp) << c.name;

    // git itself shows someone else here, so taking its names would change the answer.
    auto porcelain = git::parse_blame_porcelain(repo.git({"blame", "--porcelain", "HEAD", "--", "f.txt"}));
    ASSERT_TRUE(porcelain) << porcelain.error();
    ASSERT_EQ(porcelain->commits.size(), 1u) << c.name;
    EXPECT_NE(porcelain->commits[0].author, c.author) << c.name;
  }
}

}  // namespace
}  // namespace ruvo::testing
