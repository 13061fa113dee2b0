// The engine error's display and the engine handle's open, close and current path.
#include <git2.h>

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <string>

#include "git/git_manager.hpp"
#include "git/io_error.hpp"
#include "git/libgit2_setup.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

namespace fs = std::filesystem;

// The message comes first, then the class if it has a name, then the code if it has one. For {-24,
// 22} both are added, for {-2, 3} only the class, and for {-1, 35} neither. The generic code -1
// and class 0 are never shown, and numbers without a name are dropped and not printed bare.
TEST(GitErrorDisplay, AddsKnownClassAndCodeNames) {
  struct Case {
    int code;
    int klass;
    const char* expected;
  };
  const Case cases[] = {
      {-3, 6, "m; class=Repository (6); code=NotFound (-3)"},
      {-1, 0, "m"},
      {-2, 3, "m; class=Invalid (3)"},
      {-1, 1, "m; class=NoMemory (1)"},
      {-1, 34, "m; class=Http (34)"},
      {-1, 35, "m"},
      {-1, -1, "m"},
      {-4, 0, "m; code=Exists (-4)"},
      {-24, 22, "m; class=Merge (22); code=MergeConflict (-24)"},
      {-25, 0, "m"},
      {-30, 26, "m; class=Callback (26)"},
      {-31, 0, "m"},
      {-32, 0, "m"},
      {-33, 0, "m; code=HashsumMismatch (-33)"},
      {-36, 2, "m; class=Os (2); code=Owner (-36)"},
      {-37, 12, "m; class=Net (12); code=Timeout (-37)"},
      {-38, 0, "m"},
      {0, 0, "m"},
  };
  for (const auto& c : cases) EXPECT_EQ((GitError{"m", c.code, c.klass}).display(), c.expected) << c.code << "/" << c.klass;
}

TEST(GitErrorDisplay, OwnSentencesAndIoErrorsShowAlone) {
  EXPECT_EQ(GitError::plain("Task join error: boom").display(), "Task join error: boom");
  // The number in the text is the errno value, 2 for ENOENT. Code -1 and class 0 are the pair for
  // which display() adds nothing, so the sentence stands alone.
  const GitError io = io_error_to_git_error(std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(io.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(io.code, -1);
  EXPECT_EQ(io.klass, 0);
  EXPECT_EQ(io_error_to_git_error(EACCES).display(), "Permission denied (os error 13)");
}

TEST(GitErrorFromLibgit2, ReadsAndClearsTheThreadsLastError) {
  // libgit2 must be initialised before any other call to it, and this test uses it directly,
  // without a GitManager.
  ensure_libgit2_initialised();
  git_repository* repo = nullptr;
  const int rc = git_repository_open(&repo, "/no/such/repository");
  ASSERT_LT(rc, 0);
  const GitError error = GitError::from_libgit2(rc);
  EXPECT_EQ(error.code, rc);
  // A class above 0 shows that the details came from libgit2's stored error and not just from the
  // return code.
  EXPECT_GT(error.klass, 0);
  EXPECT_EQ(git_error_last(), nullptr);  // cleared, so a later call cannot pick it up again
  // Relies on the error having been cleared above. With nothing stored, a fixed sentence takes the
  // place of the message, there is no class to show, and only the code is named.
  const GitError unknown = GitError::from_libgit2(-7);
  EXPECT_EQ(unknown.display(), "an unknown git error occurred; code=User (-7)");
}

// GoogleTest builds a new fixture for each test, so every test starts with a manager that has no
// repository open.
class OpenRepository : public ::testing::Test {
 protected:
  GitManager manager;
};

TEST_F(OpenRepository, NoneBeforeOpenAndAfterClose) {
  EXPECT_EQ(manager.current_repo_path(), std::nullopt);
  testing::TestRepo repo;
  ASSERT_TRUE(manager.open_repository(repo.path().string()).has_value());
  EXPECT_EQ(manager.current_repo_path(), repo.workdir());
  manager.close_repository();
  EXPECT_EQ(manager.current_repo_path(), std::nullopt);
  manager.close_repository();  // closing twice is harmless
  EXPECT_EQ(manager.current_repo_path(), std::nullopt);
}

TEST_F(OpenRepository, SubfolderOpensTheTopOfTheWorkTree) {
  testing::TestRepo repo;
  // The folders hold no .git of their own, so opening has to walk up two levels to find the
  // repository.
  fs::create_directories(repo.path() / "deep/er");
  ASSERT_TRUE(manager.open_repository((repo.path() / "deep/er").string()).has_value());
  const auto path = manager.current_repo_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, repo.workdir());
  EXPECT_TRUE(path->ends_with("/"));
}

// Three different failures are tried in turn: a bare repository, a folder without a repository,
// and a path with a nul byte. After each one the first repository must still be the current one,
// so a failed open may not close or replace it.
TEST_F(OpenRepository, RefusalsKeepThePreviousRepository) {
  testing::TestRepo first;
  ASSERT_TRUE(manager.open_repository(first.path().string()).has_value());

  testing::TempDir bare;
  testing::run_command({"git", "init", "-q", "--bare", bare.path().string()});
  auto refused = manager.open_repository(bare.path().string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Bare repositories have no working tree to open in Ruvo Vevudo. Open a checkout or create a linked "
            "worktree first.");
  EXPECT_EQ(manager.current_repo_path(), first.workdir());

  testing::TempDir nowhere;
  auto missing = manager.open_repository(nowhere.path().string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "could not find repository from '" + nowhere.path().string() + "'; class=Repository (6); code=NotFound (-3)");
  EXPECT_EQ(manager.current_repo_path(), first.workdir());

  // The nul is added as a one-character string, because a literal would end at it. Cut off at the
  // nul, this path would name the first repository and open without an error, so the refusal shows
  // that the byte is noticed.
  auto nul = manager.open_repository(first.path().string() + std::string(1, '\0') + "x");
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().display(), "data contained a nul byte that could not be represented as a string");
  EXPECT_EQ(manager.current_repo_path(), first.workdir());
}

TEST_F(OpenRepository, RepositoryOfAnotherUserIsRefusedWithTheSentence) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the repository to another user";
  testing::TestRepo repo;
  fs::create_directories(repo.path() / "sub");
  testing::run_command({"chown", "-R", "65534:65534", repo.path().string()});
  // Opened from the top and from a subfolder: the sentence has to name the path that was asked
  // for, not the top of the work tree.
  for (const auto& opened : {repo.path(), repo.path() / "sub"}) {
    auto refused = manager.open_repository(opened.string());
    ASSERT_FALSE(refused.has_value()) << opened;
    EXPECT_EQ(refused.error().display(),
              "Repository at " + opened.string() + " is owned by another user; add it to safe.directory to open it");
  }
  testing::run_command({"chown", "-R", "0:0", repo.path().string()});
}

TEST_F(OpenRepository, LinkedWorktreeOfABareRepositoryOpens) {
  testing::TestRepo source;
  source.write("a.txt", "a");
  // Gives the bare clone a commit for the linked work tree to check out.
  source.commit_all("first");
  testing::TempDir holder;
  const fs::path bare = holder / "bare.git";
  const fs::path linked = holder / "linked";
  ASSERT_EQ(testing::run_command({"git", "clone", "-q", "--bare", source.path().string(), bare.string()}).status, 0);
  ASSERT_EQ(testing::run_command({"git", "-C", bare.string(), "worktree", "add", "-q", linked.string()}).status, 0);

  ASSERT_TRUE(manager.open_repository((linked).string()).has_value());
  // The expected path is made canonical because the temporary folder may be reached through a
  // symbolic link, and it ends in a slash like the other work tree paths.
  EXPECT_EQ(manager.current_repo_path(), fs::canonical(linked).string() + "/");
}

TEST_F(OpenRepository, DiscoveryCrossesFileSystemBoundaries) {
  testing::TestRepo repo;
  const fs::path mounted = repo.path() / "volume";
  fs::create_directories(mounted);
  // A small file system of its own inside the work tree; needs the right to mount (tests run as root).
  if (::mount("ruvo-test", mounted.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  // Unmounts on every way out of the test, a failed ASSERT included. It is declared after repo and
  // so destroyed before it, which takes the mount away before the repository's own cleanup.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mounted};
  // Created after the mount, so that it lies on the new file system; made earlier, it would be
  // hidden underneath.
  fs::create_directories(mounted / "inside");

  // The search starts on the tmpfs and finds the .git folder on the file system above it, a
  // boundary at which git itself stops by default.
  ASSERT_TRUE(manager.open_repository((mounted / "inside").string()).has_value());
  EXPECT_EQ(manager.current_repo_path(), repo.workdir());
}

}  // namespace
}  // namespace ruvo::git
