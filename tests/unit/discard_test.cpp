/*
 * Runs the discard_changes command against a real temporary repository and checks both the answer
 * and what is left on disk and in the index. SetUp commits three files, then a test disturbs the
 * worktree or index with git and plain file operations and sends a path list through discard().
 * The reply is reduced to "ok" or an error text by outcome(), and status() shows staged, unstaged
 * and untracked effects in one string. The bare repository case calls git::discard_changes
 * directly instead of going through the project.
 */
#include "git/index/discard.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "open_project_fixture.hpp"
#include "support/test_env.hpp"

namespace ruvo::testing {
namespace {

class DiscardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.write("tracked.txt", "v1\n");
    repo_.write("other.txt", "other\n");
    repo_.write("dir/inner.txt", "inner\n");
    repo_.commit_all("base");
  }
  commands::JsonResult discard(std::initializer_list<std::string> list) {
    return project_.call("discard_changes", Json{{"paths", list}});
  }
  // Listing all untracked files names the files inside an untracked folder one by one, so losing
  // one of them changes the text.
  std::string status() const { return repo_.git({"status", "--porcelain", "--untracked-files=all"}); }

  // project_ is built from repo_, so repo_ has to be declared first; it is then also destroyed
  // last.
  TestRepo repo_;
  OpenProject project_{repo_};
};

TEST_F(DiscardTest, TrackedFilesReturnToTheirStagedVersion) {
  repo_.write("tracked.txt", "v2\n");
  repo_.git({"add", "tracked.txt"});
  // Three versions now exist: v1 committed, v2 staged, v3 on disk. Getting v2 back shows that the
  // index is the source, not the last commit.
  repo_.write("tracked.txt", "v3\n");
  fs::remove(repo_.path() / "other.txt");

  EXPECT_EQ(outcome(discard({"tracked.txt", "other.txt"})), "ok");
  EXPECT_EQ(repo_.read("tracked.txt"), "v2\n");
  EXPECT_EQ(repo_.read("other.txt"), "other\n");
  // The M in the first column is the staged v2, and the blank second column means disk and index
  // agree. other.txt is not listed because it was restored in full.
  EXPECT_EQ(status(), "M  tracked.txt\n");
}

TEST_F(DiscardTest, UntrackedFilesAreDeletedAndAbsentPathsAccepted) {
  repo_.write("new.txt", "new\n");
  repo_.git({"rm", "-q", "--cached", "other.txt"});  // removed from the index, still on disk

  EXPECT_EQ(outcome(discard({"new.txt", "other.txt", "never/was/here.txt"})), "ok");
  EXPECT_FALSE(fs::exists(repo_.path() / "new.txt"));
  EXPECT_FALSE(fs::exists(repo_.path() / "other.txt"));
  // The staged deletion survives the discard. Had the file stayed on disk, a second line would
  // list it as untracked.
  EXPECT_EQ(status(), "D  other.txt\n");
}

TEST_F(DiscardTest, WildcardNamesAreRestoredAlone) {
  // Read as a glob, [id].tsx matches i.tsx and d.tsx but not itself, so a pattern match would
  // restore the two wrong files.
  for (const char* name : {"[id].tsx", "i.tsx", "d.tsx"}) repo_.write(name, "committed\n");
  repo_.commit_all("pages");
  for (const char* name : {"[id].tsx", "i.tsx", "d.tsx"}) repo_.write(name, "edited\n");

  EXPECT_EQ(outcome(discard({"[id].tsx"})), "ok");
  EXPECT_EQ(repo_.read("[id].tsx"), "committed\n");
  EXPECT_EQ(repo_.read("i.tsx"), "edited\n");
  EXPECT_EQ(repo_.read("d.tsx"), "edited\n");
}

TEST_F(DiscardTest, UntrackedLinkToAFolderIsRemovedAsALink) {
  fs::create_directory(repo_.path() / "target");
  repo_.write("target/keep.txt", "keep\n");
  repo_.commit_all("target");
  fs::create_directory_symlink("target", repo_.path() / "link");

  EXPECT_EQ(outcome(discard({"link"})), "ok");
  // is_symlink looks at the link itself, so this would also notice a link left dangling.
  EXPECT_FALSE(fs::is_symlink(repo_.path() / "link"));
  EXPECT_EQ(repo_.read("target/keep.txt"), "keep\n");
}

TEST_F(DiscardTest, RefusalsComeBeforeAnyChange) {
  // A conflict on other.txt.
  repo_.git({"checkout", "-q", "-b", "side"});
  repo_.write("other.txt", "side\n");
  repo_.commit_all("side");
  repo_.git({"checkout", "-q", "main"});
  repo_.write("other.txt", "main\n");
  repo_.commit_all("main");
  // The merge stops on the conflict and exits with a failure status, hence try_git.
  repo_.try_git({"merge", "-q", "side"});
  fs::create_directory(repo_.path() / "real");
  fs::create_directory_symlink("real", repo_.path() / "linked");
  repo_.write("untracked-dir/file.txt", "u\n");
  // This edit and scratch.txt below are valid to discard and come first in the lists, so work done
  // before a refusal would show.
  repo_.write("tracked.txt", "changed\n");
  repo_.write("scratch.txt", "scratch\n");
  const std::string before = status();

  struct Case {
    std::string last;
    std::string error;
  };
  const Case cases[] = {
      {"other.txt", "Cannot discard conflicted path 'other.txt'; resolve the conflict explicitly"},
      {"./other.txt", "Cannot discard conflicted path 'other.txt'; resolve the conflict explicitly"},
      {"untracked-dir/", "Refusing to recursively discard directory 'untracked-dir'; select its untracked files individually"},
      {"dir", "Refusing to recursively discard directory 'dir'; select its untracked files individually"},
      {"linked/x.txt", "File operations cannot traverse a symlinked directory"},
      {"../outside", "Path must stay inside the repository worktree"},
      {".git/HEAD", "Git metadata paths cannot be changed through file operations"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(discard({"tracked.txt", "scratch.txt", c.last})), c.error) << c.last;
    EXPECT_EQ(status(), before) << c.last;
    // The status line is the same for any unstaged edit, so the content is compared as well.
    EXPECT_EQ(repo_.read("tracked.txt"), "changed\n") << c.last;
  }

  // Every path is validated before the repository is looked at; then the checks run path by path, in order.
  struct Order {
    std::initializer_list<std::string> paths;
    std::string error;
  };
  // In the first row "../x" comes last yet wins, since it fails validation. The next two rows hold
  // the same two paths in both orders, and the first path decides the error.
  const Order orders[] = {
      {{"dir", "other.txt", "../x"}, "Path must stay inside the repository worktree"},
      {{"dir", "other.txt"}, "Refusing to recursively discard directory 'dir'; select its untracked files individually"},
      {{"other.txt", "dir"}, "Cannot discard conflicted path 'other.txt'; resolve the conflict explicitly"},
      {{"linked/x.txt", "other.txt"}, "File operations cannot traverse a symlinked directory"},
  };
  for (const auto& o : orders) {
    EXPECT_EQ(outcome(project_.call("discard_changes", Json{{"paths", o.paths}})), o.error) << o.error;
    EXPECT_EQ(status(), before) << o.error;
  }
}

TEST_F(DiscardTest, TrackedFileReplacedOnDiskNeverReachesBeyondItself) {
  TempDir outside;
  const fs::path target = outside.path() / "target.txt";
  {
    std::ofstream(target) << "outside\n";
  }

  // A tracked file turned into a link is restored as a file; the link's target is not written.
  fs::remove(repo_.path() / "tracked.txt");
  fs::create_symlink(target, repo_.path() / "tracked.txt");
  EXPECT_EQ(outcome(discard({"tracked.txt"})), "ok");
  EXPECT_FALSE(fs::is_symlink(repo_.path() / "tracked.txt"));
  EXPECT_EQ(repo_.read("tracked.txt"), "v1\n");
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "outside\n");

  // A tracked file hard-linked to a file elsewhere is restored under its own name only.
  const fs::path shared = outside.path() / "shared.txt";
  {
    std::ofstream(shared) << "shared\n";
  }
  fs::remove(repo_.path() / "dir/inner.txt");
  // Both names now share one inode, so rewriting the file in place would also change shared.txt.
  // The restore has to put a new file under the name.
  fs::create_hard_link(shared, repo_.path() / "dir/inner.txt");
  EXPECT_EQ(outcome(discard({"dir/inner.txt"})), "ok");
  EXPECT_EQ(repo_.read("dir/inner.txt"), "inner\n");
  std::ifstream shared_in(shared);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(shared_in), {}), "shared\n");

  // A tracked file turned into a folder is refused: restoring it would delete the folder's untracked files.
  fs::remove(repo_.path() / "other.txt");
  repo_.write("other.txt/precious.txt", "precious\n");
  EXPECT_EQ(outcome(discard({"other.txt"})),
            "Refusing to recursively discard directory 'other.txt'; select its untracked files individually");
  EXPECT_EQ(repo_.read("other.txt/precious.txt"), "precious\n");
}

TEST_F(DiscardTest, EmptyListBareRepositoryAndNoProject) {
  EXPECT_EQ(outcome(discard({})), "ok");

  TempDir bare;
  run_command({"git", "init", "-q", "--bare", bare.path().string()});
  // The path list is empty, yet the call fails: a bare repository is refused even with nothing to
  // discard.
  auto discarded = git::discard_changes(bare.path().string(), {});
  ASSERT_FALSE(discarded.has_value());
  EXPECT_EQ(discarded.error().display(), "Cannot discard in a bare repository");

  // A missing `paths` key is an argument error, unlike the empty list above, which is accepted.
  EXPECT_EQ(outcome(project_.call("discard_changes", Json::object())),
            "invalid args `paths` for command `discard_changes`: command discard_changes missing required key paths");
  project_.close();
  EXPECT_EQ(outcome(discard({"tracked.txt"})), "No repository is open");
}

}  // namespace
}  // namespace ruvo::testing
