/*
 * Runs the stage_files and unstage_files commands on a real repository through an open project and
 * checks the result with the git command line, so the code under test does not vouch for itself.
 * The fixture commits a small base tree; a test then changes the work tree or index, makes a call
 * and compares its outcome, "ok" or the error text, along with the staged changes. Refusal tests
 * also compare the raw index bytes before and after, because a call that fails on one path must
 * not stage the others. The bare repository test calls git::stage_files directly.
 */
#include "git/index/staging.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include <fmt/core.h>

#include "open_project_fixture.hpp"
#include "support/test_env.hpp"

namespace ruvo::testing {
namespace {

// Gives one line per path that differs between HEAD and the index, such as "D\toutside.txt\n", in
// path order. An empty string means nothing is staged.
std::string staged_changes(const TestRepo& repo) { return repo.git({"diff", "--cached", "--name-status"}); }

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.write("dir/tracked.txt", "one\n");
    repo_.write("dir/gone.txt", "bye\n");
    repo_.write("dir/sub/keep.txt", "keep\n");
    repo_.write(".gitignore", "*.log\n");
    repo_.write("outside.txt", "out\n");
    repo_.commit_all("base");
  }
  Json paths(std::initializer_list<std::string> list) { return Json{{"paths", list}}; }

  TestRepo repo_;
  // Declared after repo_ because it is built from it and must be destroyed first. It is opened
  // before SetUp commits the base files, so calls have to see changes made after opening.
  OpenProject project_{repo_};
};

TEST_F(StagingTest, DirectoryStagesNewChangedAndDeletedFilesButNotIgnoredOnes) {
  repo_.write("dir/tracked.txt", "two\n");
  fs::remove(repo_.path() / "dir/gone.txt");
  repo_.write("dir/new.txt", "new\n");
  repo_.write("dir/sub/deep/new2.txt", "new2\n");
  repo_.write("dir/debug.log", "ignored\n");
  repo_.write("outside.txt", "changed\n");

  EXPECT_EQ(outcome(project_.call("stage_files", paths({"dir/"}))), "ok");
  EXPECT_EQ(staged_changes(repo_), "D\tdir/gone.txt\nA\tdir/new.txt\nA\tdir/sub/deep/new2.txt\nM\tdir/tracked.txt\n");
  // The blank first column says the index still equals HEAD; the M in the second says the change
  // is in the work tree alone.
  EXPECT_EQ(repo_.git({"status", "--porcelain", "--", "outside.txt"}), " M outside.txt\n");
}

TEST_F(StagingTest, DirectoryWithWildcardNameStagesOnlyItsOwnFiles) {
  // Read as a pattern, [id] matches the single letter i or d. The file d and the folder i are
  // there to be caught if the name is ever treated as a wildcard.
  repo_.write("[id]/page.tsx", "page\n");
  repo_.write("d", "root d\n");
  repo_.write("i/other.tsx", "other\n");

  EXPECT_EQ(outcome(project_.call("stage_files", paths({"[id]"}))), "ok");
  EXPECT_EQ(staged_changes(repo_), "A\t[id]/page.tsx\n");
}

// A folder holding a repository of its own is what git warns of as an embedded repository: staging it (or a folder
// above it) is refused with what to do instead, and nothing is staged. One the index already holds as a submodule
// stages its new commit.
TEST_F(StagingTest, ANestedRepositoryIsStagedOnlyAsTheSubmoduleItAlreadyIs) {
  repo_.write("vendor/readme.txt", "readme\n");
  const std::string nested = (repo_.path() / "vendor/lib").string();
  // Commits new text in the nested repository and returns the commit id; the cut to 40 characters
  // drops the line break after it. The identity is passed on the command line, so the commit does
  // not depend on configuration.
  const auto commit_nested = [&](const std::string& text) {
    repo_.write("vendor/lib/code.txt", text);
    run_command({"git", "-C", nested, "add", "code.txt"});
    run_command({"git", "-C", nested, "-c", "user.name=N", "-c", "user.email=n@example.com", "commit", "-qm", "n"});
    return run_command({"git", "-C", nested, "rev-parse", "HEAD"}).out.substr(0, 40);
  };
  run_command({"git", "init", "-q", nested});
  const std::string first = commit_nested("code\n");

  const std::string refusal =
      "vendor/lib holds a repository of its own, so staging it would record only a link to its commit, which nobody "
      "who clones this repository could fetch. Add it as a submodule (with the URL of its repository) to track it "
      "that way, or remove its .git to stage its files.";
  // The folder above, the repository itself and its name with a slash must give the same refusal,
  // naming vendor/lib each time. Nothing is staged in any round, not even vendor/readme.txt, so
  // the next one starts from the same index.
  for (const char* path : {"vendor/", "vendor/lib", "vendor/lib/"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(outcome(project_.call("stage_files", paths({path}))), refusal);
    EXPECT_EQ(staged_changes(repo_), "");
  }

  // Writes a link entry, mode 160000, straight into the index, which makes vendor/lib a known
  // submodule without a .gitmodules file. The commit after it moves the nested HEAD, so the entry
  // has to change from first to second.
  repo_.git({"update-index", "--add", "--cacheinfo", "160000," + first + ",vendor/lib"});
  const std::string second = commit_nested("changed\n");
  EXPECT_EQ(outcome(project_.call("stage_files", paths({"vendor/"}))), "ok");
  EXPECT_EQ(repo_.git({"ls-files", "-s", "--", "vendor/lib"}), fmt::format("160000 {} 0\tvendor/lib\n", second));
}

// A new file's blob is written once as a loose object; content already stored (packed or loose) is only freshened
// by touching its file, as `git add` does, and never written again.
TEST_F(StagingTest, BlobsAreWrittenOnceAndStoredOnesOnlyFreshened) {
  repo_.write("packed.txt", "packed content\n");
  repo_.commit_all("packed");
  // Moves the committed objects into one pack and removes their loose copies, so that "packed
  // content" is found in the pack alone. The assertion on packed_id below confirms this starting
  // point.
  repo_.git({"repack", "-adq"});
  repo_.git({"prune-packed"});
  repo_.write("loose-source.txt", "loose content\n");
  // With -w the blob is written as a loose object, which stays behind when the source file is
  // removed.
  const std::string loose_id = trimmed(repo_.git({"hash-object", "-w", "loose-source.txt"}));
  fs::remove(repo_.path() / "loose-source.txt");
  repo_.write("copy-of-packed.txt", "packed content\n");
  repo_.write("copy-of-loose.txt", "loose content\n");
  repo_.write("new.txt", "new content\n");
  repo_.write("twin.txt", "new content\n");
  // Without -w these calls just compute ids. Writing here would store the new blob ahead of the
  // call that is meant to write it.
  const std::string packed_id = trimmed(repo_.git({"hash-object", "copy-of-packed.txt"}));
  const std::string new_id = trimmed(repo_.git({"hash-object", "new.txt"}));
  // A loose object's folder is the first two digits of its id and its file name is the rest:
  // ab12... lies in objects/ab/12....
  auto object_file = [&](const std::string& id) { return repo_.path() / ".git/objects" / id.substr(0, 2) / id.substr(2); };
  fs::path pack;
  for (const auto& entry : fs::directory_iterator(repo_.path() / ".git/objects/pack")) {
    if (entry.path().extension() == ".pack") pack = entry.path();
  }
  ASSERT_FALSE(pack.empty());
  ASSERT_FALSE(fs::exists(object_file(packed_id)));
  // A year back leaves no doubt about clock resolution: any touch during the call gives a clearly
  // later time.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  fs::last_write_time(pack, long_ago);
  fs::last_write_time(object_file(loose_id), long_ago);
  // The inode tells a touch from a rewrite. Replacing the object through a new file would change
  // it, while setting its time does not.
  struct stat loose_before {};
  ASSERT_EQ(::stat(object_file(loose_id).c_str(), &loose_before), 0);

  EXPECT_EQ(outcome(project_.call("stage_files", paths({"copy-of-packed.txt", "copy-of-loose.txt", "new.txt", "twin.txt"}))),
            "ok");
  // Entries are listed in path order, not in the order requested. new.txt and twin.txt have equal
  // content and so share one id.
  EXPECT_EQ(repo_.git({"ls-files", "-s", "--", "copy-of-packed.txt", "copy-of-loose.txt", "new.txt", "twin.txt"}),
            fmt::format("100644 {} 0\tcopy-of-loose.txt\n100644 {} 0\tcopy-of-packed.txt\n100644 {} 0\tnew.txt\n"
                        "100644 {} 0\ttwin.txt\n",
                        loose_id, packed_id, new_id, new_id));
  EXPECT_FALSE(fs::exists(object_file(packed_id))) << "a packed blob was written again";
  EXPECT_GT(fs::last_write_time(pack), long_ago) << "the pack holding the blob was not freshened";
  struct stat loose_after {};
  ASSERT_EQ(::stat(object_file(loose_id).c_str(), &loose_after), 0);
  EXPECT_EQ(loose_after.st_ino, loose_before.st_ino) << "a loose blob was written again";
  EXPECT_GT(fs::last_write_time(object_file(loose_id)), long_ago) << "the loose blob was not freshened";
  EXPECT_EQ(repo_.git({"cat-file", "-p", new_id}), "new content\n");
  EXPECT_EQ(repo_.git({"fsck", "--no-dangling"}), "");
}

TEST_F(StagingTest, DeletionsAndMissingPaths) {
  fs::remove(repo_.path() / "outside.txt");
  // A path known to neither the index nor the work tree is passed over without an error, and the
  // deletion beside it is still staged.
  EXPECT_EQ(outcome(project_.call("stage_files", paths({"outside.txt", "never-existed.txt"}))), "ok");
  EXPECT_EQ(staged_changes(repo_), "D\toutside.txt\n");
}

TEST_F(StagingTest, StagingAConflictedPathResolvesItWithTheWorkTreeContent) {
  repo_.git({"checkout", "-q", "-b", "side"});
  repo_.write("dir/tracked.txt", "side\n");
  repo_.write("outside.txt", "side\n");
  repo_.commit_all("side");
  repo_.git({"checkout", "-q", "main"});
  repo_.write("dir/tracked.txt", "main\n");
  repo_.write("outside.txt", "main\n");
  repo_.commit_all("main");
  // The merge stops with conflicts in both files, hence try_git. One is then resolved through its
  // folder and the other by name.
  repo_.try_git({"merge", "-q", "side"});
  repo_.write("dir/tracked.txt", "resolved\n");
  repo_.write("outside.txt", "resolved too\n");

  EXPECT_EQ(outcome(project_.call("stage_files", paths({"dir", "outside.txt"}))), "ok");
  EXPECT_EQ(repo_.git({"ls-files", "--unmerged"}), "");
  // The :path form reads stage 0, an entry that exists for a conflicted path only once it is
  // resolved.
  EXPECT_EQ(repo_.git({"show", ":dir/tracked.txt"}), "resolved\n");
  EXPECT_EQ(repo_.git({"show", ":outside.txt"}), "resolved too\n");
}

TEST_F(StagingTest, SymbolicLinksAreStagedAsLinks) {
  fs::create_directory_symlink("dir", repo_.path() / "dirlink");
  fs::create_symlink("outside.txt", repo_.path() / "filelink");

  // The slash after filelink must not make the call follow the link or look for a folder.
  EXPECT_EQ(outcome(project_.call("stage_files", paths({"dirlink", "filelink/"}))), "ok");
  const std::string listed = repo_.git({"ls-files", "-s", "--", "dirlink", "filelink"});
  EXPECT_NE(listed.find("120000 "), std::string::npos);
  // The blob of a link is its target text without a line break, here the three bytes "dir", and
  // not anything from the folder it points to.
  EXPECT_EQ(repo_.git({"cat-file", "-p", ":dirlink"}), "dir");
  EXPECT_EQ(repo_.git({"cat-file", "-p", ":filelink"}), "outside.txt");
}

TEST_F(StagingTest, AnyFailingPathLeavesTheIndexFileUntouched) {
  fs::create_directory(repo_.path() / "real");
  fs::create_directory_symlink("real", repo_.path() / "linked");
  repo_.write("a.txt", "a\n");
  repo_.write("b.txt", "b\n");
  struct Case {
    std::string third;
    std::string error;
  };
  // The bad path comes third, after two that could be staged, so each case shows whether work on
  // the earlier paths is held back until all have passed. The last two are spellings that leave no
  // file name: "/" has nothing after the slash and "./" means the worktree itself.
  const Case cases[] = {
      {"linked/file.txt", "File operations cannot traverse a symlinked directory"},
      {"../escape.txt", "Path must stay inside the repository worktree"},
      {".git/config", "Git metadata paths cannot be changed through file operations"},
      {"/", "Repository path must not be empty"},
      {"./", "Repository path must name a file or directory"},
  };
  for (const auto& c : cases) {
    // New content each round, so a write of the first two paths would show in the index bytes.
    repo_.write("a.txt", c.third);
    const std::string before = read_file(repo_.path() / ".git/index");
    struct stat file_before {};
    ASSERT_EQ(::stat((repo_.path() / ".git/index").c_str(), &file_before), 0);
    EXPECT_EQ(outcome(project_.call("stage_files", paths({"a.txt", "b.txt", c.third}))), c.error) << c.third;
    // Comparing inside EXPECT_TRUE keeps the binary index out of the failure output.
    EXPECT_TRUE(read_file(repo_.path() / ".git/index") == before) << "index rewritten for " << c.third;
    // The same file, its time kept, and nothing of the private index left beside it.
    struct stat file_after {};
    ASSERT_EQ(::stat((repo_.path() / ".git/index").c_str(), &file_after), 0);
    // An equal inode rules out an index that was replaced by a copy with the same bytes.
    EXPECT_EQ(file_after.st_ino, file_before.st_ino) << c.third;
    // A count above one would mean that a second name is still hard-linked to the index file.
    EXPECT_EQ(file_after.st_nlink, 1u) << c.third;
    EXPECT_EQ(file_after.st_mtim.tv_nsec, file_before.st_mtim.tv_nsec) << c.third;
    for (const auto& entry : fs::directory_iterator(repo_.path() / ".git")) {
      EXPECT_EQ(entry.path().filename().string().find("index.ruvo"), std::string::npos) << entry.path();
    }
  }
}

// Folders found real for one path are remembered for the next; a link to one of them must still be refused.
TEST_F(StagingTest, ALinkToAFolderStagedEarlierInTheCallIsRefused) {
  repo_.write("real/sub/a.txt", "a\n");
  fs::create_directory_symlink("real", repo_.path() / "linked");
  const std::string before = read_file(repo_.path() / ".git/index");
  // The order matters: real/sub has to be accepted first, so that linked/sub leads to a folder
  // already met in this call.
  EXPECT_EQ(outcome(project_.call("stage_files", paths({"real/sub/a.txt", "linked/sub/a.txt"}))),
            "File operations cannot traverse a symlinked directory");
  EXPECT_TRUE(read_file(repo_.path() / ".git/index") == before);
}

TEST_F(StagingTest, EmptyListAndBareRepository) {
  EXPECT_EQ(outcome(project_.call("stage_files", paths({}))), "ok");
  EXPECT_EQ(staged_changes(repo_), "");

  TempDir bare;
  run_command({"git", "init", "-q", "--bare", bare.path().string()});
  // Leaves out the route argument and so uses the default one. A bare repository has no work tree
  // to stage from, so this is an error even though the path names no file.
  auto staged = git::stage_files(bare.path().string(), {"a.txt"});
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().display(), "Cannot stage in a bare repository");
}

TEST_F(StagingTest, UnstagePutsHeadVersionsBack) {
  repo_.write("new.txt", "new\n");
  repo_.write("dir/tracked.txt", "two\n");
  repo_.git({"add", "new.txt", "dir/tracked.txt"});
  // Removes the entry but keeps the file on disk. With the add above, the call meets all three
  // kinds of staged change: added, modified and deleted.
  repo_.git({"rm", "-q", "--cached", "outside.txt"});

  EXPECT_EQ(outcome(project_.call("unstage_files", paths({"new.txt", "dir/tracked.txt", "outside.txt"}))), "ok");
  EXPECT_EQ(staged_changes(repo_), "");
  // new.txt has no version in HEAD, so its entry is dropped and it is untracked again. outside.txt
  // is not listed because its restored entry matches the file on disk.
  EXPECT_EQ(repo_.git({"status", "--porcelain"}), " M dir/tracked.txt\n?? new.txt\n");
  EXPECT_EQ(repo_.read("dir/tracked.txt"), "two\n");
}

TEST_F(StagingTest, UnstageRefusesConflictsAndDirectoriesWithoutWriting) {
  repo_.git({"checkout", "-q", "-b", "side"});
  repo_.write("outside.txt", "side\n");
  repo_.commit_all("side");
  repo_.git({"checkout", "-q", "main"});
  repo_.write("outside.txt", "main\n");
  repo_.commit_all("main");
  repo_.try_git({"merge", "-q", "side"});
  repo_.write("dir/tracked.txt", "two\n");
  // Gives the first path of each round a staged change that could be undone, so a partial write
  // would show in the index bytes.
  repo_.git({"add", "dir/tracked.txt"});

  struct Case {
    std::string path;
    std::string error;
  };
  // The message repeats the path as the caller wrote it, while the conflict is recorded under
  // outside.txt, so the check has to see through the leading "./". dir/sub shows that a folder is
  // recognised without a trailing slash.
  const Case cases[] = {
      {"./outside.txt", "Cannot unstage conflicted path './outside.txt'; resolve the conflict explicitly"},
      {"dir/", "Cannot unstage directory 'dir/'; select its files individually"},
      {"dir/sub", "Cannot unstage directory 'dir/sub'; select its files individually"},
  };
  for (const auto& c : cases) {
    const std::string before = read_file(repo_.path() / ".git/index");
    EXPECT_EQ(outcome(project_.call("unstage_files", paths({"dir/tracked.txt", c.path}))), c.error) << c.path;
    EXPECT_TRUE(read_file(repo_.path() / ".git/index") == before) << "index rewritten for " << c.path;
  }
}

// With no commit yet there is no HEAD version to put back, so unstaging means removing the entry.
// The fixture is not used because its SetUp commits.
TEST(UnstageOnUnbornBranch, PathLeavesTheIndex) {
  TestRepo repo;
  repo.write("first.txt", "1\n");
  repo.write("second.txt", "2\n");
  repo.git({"add", "first.txt", "second.txt"});
  OpenProject project(repo);

  EXPECT_EQ(outcome(project.call("unstage_files", Json{{"paths", {"first.txt"}}})), "ok");
  EXPECT_EQ(repo.git({"ls-files"}), "second.txt\n");
}

TEST_F(StagingTest, RefusalsBeforeAnyWork) {
  // Both argument errors are raised while a project is open, so they come from the arguments and
  // not from a missing repository.
  EXPECT_EQ(outcome(project_.call("stage_files", Json::object())),
            "invalid args `paths` for command `stage_files`: command stage_files missing required key paths");
  EXPECT_EQ(outcome(project_.call("unstage_files", Json{{"paths", {1}}})),
            "invalid args `paths` for command `unstage_files`: invalid type: integer `1`, expected a string");
  // After closing, the arguments are well formed, which leaves the lack of a repository as the
  // reason for refusal.
  project_.close();
  for (const char* name : {"stage_files", "unstage_files"}) {
    EXPECT_EQ(outcome(project_.call(name, paths({"outside.txt"}))), "No repository is open") << name;
  }
}

}  // namespace
}  // namespace ruvo::testing
