// Blame against `git blame --porcelain` of the same commit, line by line, on histories of several shapes: a rename,
// a merge, CRLF and non-UTF-8 lines, a file added in a merge, and uncommitted changes (the commit is blamed).
#include <gtest/gtest.h>

#include "git/history/blame_porcelain.hpp"
#include "open_project_fixture.hpp"
#include "base/text.hpp"

namespace ruvo::testing {
namespace {

TEST(BlameAgainstGit, EveryLineMatchesGitsPorcelain) {
  TestRepo repo;
  OpenProject project{repo};
  repo.write("a.txt", "one\ntwo\nthree\n");
  repo.write("crlf.txt", "x\r\ny\r\n");
  repo.write("latin.txt", "caf\xe9\nplain\n");
  repo.commit_all("root");
  repo.git({"mv", "a.txt", "b.txt"});
  // Rename and edit land in one commit. Ten of the fourteen bytes stay, above git's default
  // threshold of half, so "one" and "three" must still be traced to the root commit.
  repo.write("b.txt", "one\nTWO\nthree\n");
  repo.write("crlf.txt", "x\r\nY\r\n");
  repo.commit_all("rename");
  repo.git({"checkout", "-q", "-b", "side"});
  repo.write("b.txt", "one\nTWO\nthree\nfour\n");
  repo.write("added.txt", "from side\n");
  repo.commit_all("side");
  repo.git({"checkout", "-q", "main"});
  // main changes a file that side leaves alone, so the merge below has two real parents and no
  // conflict.
  repo.write("latin.txt", "caf\xe9\nplain\nna\xefve\n");
  repo.commit_all("main");
  repo.git({"merge", "-q", "--no-edit", "side"});
  repo.write("b.txt", "uncommitted\n");

  for (const std::string path : {"b.txt", "crlf.txt", "latin.txt", "added.txt"}) {
    const std::string porcelain_text = repo.git({"blame", "--porcelain", "HEAD", "--", path});
    auto porcelain = git::parse_blame_porcelain(porcelain_text);
    ASSERT_TRUE(porcelain) << porcelain.error();
    auto records = project.call("get_blame", Json{{"path", path}});
    ASSERT_TRUE(records) << path << ": " << records.error();
    // Has to stop the test on a mismatch, because the loop indexes both lists by the same i.
    ASSERT_EQ(records->size(), porcelain->lines.size()) << path;
    for (size_t i = 0; i < porcelain->lines.size(); ++i) {
      const auto& line = porcelain->lines[i];
      // A porcelain line holds an index into `commits`, where the details of each commit are kept.
      const auto& commit = porcelain->commits[line.commit];
      const auto& record = (*records)[i];
      // Git's raw bytes are brought into the records' form: invalid UTF-8 is replaced and one
      // final CR dropped, so "Y\r" is compared as "Y".
      std::string content = text::to_utf8_lossy(line.content);
      if (!content.empty() && content.back() == '\r') content.pop_back();
      EXPECT_EQ(record["line_number"], line.final_line) << path;
      EXPECT_EQ(record["commit_hash"], commit.id) << path << ":" << i + 1;
      EXPECT_EQ(record["content"], content) << path << ":" << i + 1;
      EXPECT_EQ(record["author"], commit.author) << path;
      // The porcelain address keeps its angle brackets and the record has none.
      EXPECT_EQ("<" + record["email"].get<std::string>() + ">", commit.author_mail) << path;
      EXPECT_EQ(record["timestamp"], commit.author_time) << path;
      EXPECT_GE(line.original_line, 1u) << path;
    }
  }
}

}  // namespace
}  // namespace ruvo::testing
