/*
 * Checks how a repository path becomes a rule in the root .gitignore, first as pure escaping and
 * then end to end through the ignore_untracked_path command. The fixture commits a tracked file
 * and a one-rule .gitignore; its tests compare the command's answer text and the exact bytes of
 * the file afterwards. Accepted requests append one anchored line unless it is already there,
 * while refused ones answer an error text and leave the file alone. The bare repository case calls
 * the git function directly.
 */
#include "git/index/ignore_rules.hpp"

#include <gtest/gtest.h>

#include "open_project_fixture.hpp"
#include "support/test_env.hpp"

namespace ruvo::testing {
namespace {

// The expected patterns carry neither a leading slash nor a directory's trailing slash; those
// appear only in the lines the command writes, such as /out/.
TEST(GitignorePattern, EscapesSpecialCharactersAndTrailingSpaces) {
  struct Case {
    std::string path;
    std::string pattern;
  };
  // Git drops unescaped spaces at the end of a rule, so "name  " needs both of its spaces escaped,
  // while the inner space of "my file.txt" stays plain. A leading # would start a comment and a
  // leading ! would negate the rule.
  const Case cases[] = {
      {"build.log", "build.log"},
      {"a[1]?.txt", "a\\[1\\]\\?.txt"},
      {"#notes", "\\#notes"},
      {"!keep", "\\!keep"},
      {"a\\b", "a\\\\b"},
      {"*.o", "\\*.o"},
      {"name  ", "name\\ \\ "},
      {"my file.txt", "my file.txt"},
      {"   ", "\\ \\ \\ "},
      {"dir/in side/x ", "dir/in side/x\\ "},
      {"héllo wörld", "héllo wörld"},
  };
  for (const auto& c : cases) {
    auto pattern = git::gitignore_pattern(c.path);
    ASSERT_TRUE(pattern.has_value()) << c.path;
    EXPECT_EQ(*pattern, c.pattern) << c.path;
  }
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
  // end after "a".
  for (const std::string& refused : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    auto pattern = git::gitignore_pattern(refused);
    ASSERT_FALSE(pattern.has_value());
    EXPECT_EQ(pattern.error().display(), "Paths containing line breaks cannot be represented in .gitignore");
  }
}

class IgnoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.write("tracked.txt", "t\n");
    repo_.write(".gitignore", "*.tmp\n");
    repo_.commit_all("base");
  }
  // Folds success and failure into one string, "ok" or the error text, so a single comparison
  // covers both.
  std::string ignore(const std::string& path, bool is_directory) {
    return outcome(project_.call("ignore_untracked_path", Json{{"path", path}, {"isDirectory", is_directory}}));
  }
  std::string ignore_file() const { return repo_.read(".gitignore"); }

  // Must be declared before project_, which is constructed from it. Both exist before SetUp runs,
  // so the project is opened before the base commit is made.
  TestRepo repo_;
  OpenProject project_{repo_};
};

TEST_F(IgnoreTest, AppendsOneAnchoredLinePerPath) {
  repo_.write("build.log", "x");
  repo_.write("out/a.o", "x");
  repo_.write("a[1]?.txt", "x");
  repo_.write("#notes", "x");
  repo_.write("!keep", "x");
  repo_.write("trail  ", "x");
  // Only the root .gitignore is refused as a target; one in a subfolder is ignored like an
  // ordinary file.
  repo_.write("sub/.gitignore", "x");

  EXPECT_EQ(ignore("build.log", false), "ok");
  EXPECT_EQ(ignore("out", true), "ok");
  EXPECT_EQ(ignore("a[1]?.txt", false), "ok");
  EXPECT_EQ(ignore("#notes", false), "ok");
  EXPECT_EQ(ignore("!keep", false), "ok");
  EXPECT_EQ(ignore("trail  ", false), "ok");
  EXPECT_EQ(ignore("sub/.gitignore", false), "ok");
  EXPECT_EQ(ignore("build.log", false), "ok");  // asked twice: one line
  // The repeat of a directory has to be recognised by its line with the trailing slash, /out/.
  EXPECT_EQ(ignore("out", true), "ok");
  EXPECT_EQ(ignore_file(),
            "*.tmp\n/build.log\n/out/\n/a\\[1\\]\\?.txt\n/\\#notes\n/\\!keep\n/trail\\ \\ \n/sub/.gitignore\n");
  // Every one of them is ignored now, and only them.
  EXPECT_EQ(repo_.git({"status", "--porcelain", "--untracked-files=all"}), " M .gitignore\n");
}

TEST_F(IgnoreTest, LineEndingsOfTheExistingFile) {
  repo_.write("a.txt", "x");
  repo_.write("b.txt", "x");

  repo_.write(".gitignore", "*.tmp");  // no final line feed
  // The missing line feed has to be supplied first, or the two rules would merge into *.tmp/a.txt.
  EXPECT_EQ(ignore("a.txt", false), "ok");
  EXPECT_EQ(ignore_file(), "*.tmp\n/a.txt\n");

  // A missing file and an empty one must both end up with just the new line, without a blank line
  // before it.
  fs::remove(repo_.path() / ".gitignore");
  EXPECT_EQ(ignore("b.txt", false), "ok");
  EXPECT_EQ(ignore_file(), "/b.txt\n");
  repo_.write(".gitignore", "");
  EXPECT_EQ(ignore("a.txt", false), "ok");
  EXPECT_EQ(ignore_file(), "/a.txt\n");
}

TEST_F(IgnoreTest, ALineAlreadyPresentIsNotWrittenAgain) {
  repo_.write("a.txt", "x");
  // Present with a CR line end: the path is ignored already and nothing is added.
  repo_.write(".gitignore", "*.tmp\r\n/a.txt\r\n");
  // An ignored path answers ok here because its own line is present; one ignored only through a
  // wider rule, like scratch.tmp in the refusal cases, is an error.
  EXPECT_EQ(ignore("a.txt", false), "ok");
  EXPECT_EQ(ignore_file(), "*.tmp\r\n/a.txt\r\n");
  // Present but overridden by a later rule: the path is untracked, and still no second copy is written.
  repo_.write(".gitignore", "/a.txt\n!/a.txt\n");
  // The last matching rule wins in git, so !/a.txt makes the path untracked again.
  EXPECT_EQ(ignore("a.txt", false), "ok");
  EXPECT_EQ(ignore_file(), "/a.txt\n!/a.txt\n");
}

TEST_F(IgnoreTest, RefusalsLeaveTheFileUnchanged) {
  repo_.write("scratch.tmp", "ignored");
  repo_.write("all-ignored/x.tmp", "ignored");
  repo_.write("file.txt", "x");
  repo_.write("folder/f.txt", "x");
  fs::create_directory_symlink("folder", repo_.path() / "folderlink");
  fs::create_directory(repo_.path() / "real");
  fs::create_directory_symlink("real", repo_.path() / "linked");
  repo_.write("line\nbreak", "x");
  const std::string before = ignore_file();

  struct Case {
    std::string path;
    bool is_directory;
    std::string error;
  };
  // The order of the checks shows in some cases: linked/new.txt does not exist, yet the symlinked
  // parent is reported rather than a missing file. The folder all-ignored holds nothing but a .tmp
  // file, so *.tmp leaves no untracked content in it.
  const Case cases[] = {
      {".gitignore", false, "The repository .gitignore cannot be added to its own ignore rules"},
      {"./.GitIgnore", false, "The repository .gitignore cannot be added to its own ignore rules"},
      {"../x", false, "Path must stay inside the repository worktree"},
      {".git/config", false, "Git metadata paths cannot be changed through file operations"},
      {"linked/new.txt", false, "File operations cannot traverse a symlinked directory"},
      {"gone.txt", false, "No such file or directory (os error 2)"},
      {"folderlink", true, "Cannot ignore a directory through a symbolic link"},
      {"file.txt", true, "The selected path changed; refresh the changes list and retry"},
      {"folder", false, "The selected path changed; refresh the changes list and retry"},
      {"tracked.txt", false, "Only untracked, non-ignored paths can be added to .gitignore"},
      {"scratch.tmp", false, "Only untracked, non-ignored paths can be added to .gitignore"},
      {"all-ignored", true, "Only untracked, non-ignored paths can be added to .gitignore"},
      {"line\nbreak", false, "Paths containing line breaks cannot be represented in .gitignore"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ignore(c.path, c.is_directory), c.error) << c.path;
    EXPECT_EQ(ignore_file(), before) << c.path;
  }
  // A line naming a tracked path does not make the request succeed.
  repo_.write(".gitignore", "*.tmp\n/tracked.txt\n");
  EXPECT_EQ(ignore("tracked.txt", false), "Only untracked, non-ignored paths can be added to .gitignore");
  // Puts the original rules back so that the last request does not depend on the line for
  // tracked.txt.
  repo_.write(".gitignore", before);
  // A link named folderlink is accepted as a file.
  EXPECT_EQ(ignore("folderlink", false), "ok");
}

TEST_F(IgnoreTest, TheIgnoreFileMustBeARegularFile) {
  repo_.write("a.txt", "x");
  repo_.write("elsewhere", "*.tmp\n");
  fs::remove(repo_.path() / ".gitignore");
  fs::create_symlink("elsewhere", repo_.path() / ".gitignore");
  EXPECT_EQ(ignore("a.txt", false), "Repository .gitignore must be a regular file, not a symlink or directory");
  // The link's target keeps its content, which shows that nothing was written through the link.
  EXPECT_EQ(repo_.read("elsewhere"), "*.tmp\n");

  fs::remove(repo_.path() / ".gitignore");
  fs::create_directory(repo_.path() / ".gitignore");
  EXPECT_EQ(ignore("a.txt", false), "Repository .gitignore must be a regular file, not a symlink or directory");

  fs::remove(repo_.path() / ".gitignore");
  // The bytes 0xff and 0xfe never occur in valid UTF-8, so the existing rules cannot be read as
  // text.
  repo_.write(".gitignore", "\xff\xfe\n");
  EXPECT_EQ(ignore("a.txt", false), "stream did not contain valid UTF-8");
}

TEST(IgnoreBareRepository, IsRefused) {
  TempDir bare;
  run_command({"git", "init", "-q", "--bare", bare.path().string()});
  // No a.txt exists here, so the refusal for a bare repository has to come before any complaint
  // about a missing path.
  auto ignored = git::ignore_untracked_path(bare.path().string(), "a.txt", false);
  ASSERT_FALSE(ignored.has_value());
  EXPECT_EQ(ignored.error().display(), "Cannot edit ignore rules in a bare repository");
}

}  // namespace
}  // namespace ruvo::testing
