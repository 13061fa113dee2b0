// Record files a hostile repository controls (a prepared message, the submodule list, a commit-graph chain, attribute
// files) are read only as regular files of a bounded size: a FIFO nobody writes, a device or a huge sparse file is
// answered at once and never read whole. A hang here shows as the test's own time-out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "git/history/commit_graph_file.hpp"
#include "git/linked/submodules.hpp"
#include "git/operation_state.hpp"
#include "git/record_files.hpp"
#include "platform/file_io.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

namespace fs = std::filesystem;
using ruvo::testing::TempDir;
using ruvo::testing::TestRepo;

// A sparse file of `size` bytes: no disk and no memory behind it.
void make_sparse(const fs::path& path, off_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

void make_fifo(const fs::path& path) {
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
}

constexpr off_t kTwoGiB = off_t{2} * 1024 * 1024 * 1024;

TEST(RecordFiles, OnlyRegularFilesWithinTheBoundAreRead) {
  TempDir dir;
  ruvo::testing::write_file(dir / "plain", "text\n");
  make_fifo(dir / "fifo");
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink("plain", dir / "link");
  make_sparse(dir / "huge", kTwoGiB);
  ruvo::testing::write_file(dir / "eleven", "12345678901");
  struct Case {
    const char* name;
    int flags;
    int error;  // 0: read
  };
  for (const Case c : {Case{"plain", 0, 0}, Case{"link", 0, 0}, Case{"link", O_NOFOLLOW, ELOOP},
                       Case{"fifo", 0, EINVAL}, Case{"zero", 0, EINVAL}, Case{"huge", 0, EFBIG},
                       Case{"eleven", 0, EFBIG}, Case{"missing", 0, ENOENT}}) {
    SCOPED_TRACE(c.name);
    const auto read = platform::read_record_file((dir / c.name).string(), 10, c.flags);
    if (c.error == 0) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(*read, "text\n");
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().value(), c.error);
    }
  }
}

TEST(RecordFiles, PreparedMessageThatIsAFifoOrHugeIsRefusedAtOnce) {
  TestRepo repo;
  repo.write("f.txt", "base\n");
  repo.commit_all("root");
  repo.git({"checkout", "-q", "-b", "topic"});
  repo.write("f.txt", "topic\n");
  repo.commit_all("topic");
  repo.git({"checkout", "-q", "main"});
  repo.write("f.txt", "main\n");
  repo.commit_all("main");
  repo.try_git({"merge", "topic"});
  const fs::path message = repo.path() / ".git" / "MERGE_MSG";
  ASSERT_TRUE(fs::exists(message));

  make_fifo(message);
  auto state = operation_state(repo.workdir());
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().message, "MERGE_MSG is not a regular file");
  // git's own view of the same repository answers too.
  EXPECT_EQ(repo.try_git({"status", "--porcelain"}).status, 0);

  fs::remove(message);
  make_sparse(message, kTwoGiB);
  state = operation_state(repo.workdir());
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().message, fmt::format("MERGE_MSG is larger than {} bytes", kRecordFileLimit));
}

TEST(RecordFiles, SubmoduleListThatIsAFifoOrHugeIsRefusedAtOnce) {
  TestRepo repo;
  repo.write("f.txt", "base\n");
  repo.commit_all("root");
  make_fifo(repo.path() / ".gitmodules");
  auto listed = list_submodules(repo.path().string());
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message, ".gitmodules is not a regular file");

  fs::remove(repo.path() / ".gitmodules");
  make_sparse(repo.path() / ".gitmodules", kTwoGiB);
  listed = list_submodules(repo.path().string());
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message, fmt::format(".gitmodules is larger than {} bytes", kRecordFileLimit));
}

TEST(RecordFiles, CommitGraphChainOfADeviceOrAFifoIsNotUsed) {
  TestRepo repo;
  repo.write("f.txt", "base\n");
  repo.commit_all("root");
  repo.git({"commit-graph", "write", "--reachable", "--split"});
  const fs::path objects = repo.path() / ".git" / "objects";
  const fs::path chain = objects / "info" / "commit-graphs" / "commit-graph-chain";
  ASSERT_TRUE(fs::exists(chain));
  ASSERT_NE(CommitGraphFile::open(objects.string() + "/"), nullptr);
  const std::string layer = ruvo::testing::trimmed(repo.read(".git/objects/info/commit-graphs/commit-graph-chain"));

  // The layer a well-formed chain names is a FIFO.
  make_fifo(objects / "info" / "commit-graphs" / ("graph-" + layer + ".graph"));
  EXPECT_EQ(CommitGraphFile::open(objects.string() + "/"), nullptr);

  // The chain itself is a device, a FIFO, or too large.
  fs::remove(chain);
  fs::create_symlink("/dev/zero", chain);
  EXPECT_EQ(CommitGraphFile::open(objects.string() + "/"), nullptr);
  // git's own walk answers beside it.
  EXPECT_EQ(repo.try_git({"log", "--oneline"}).status, 0);
  make_fifo(chain);
  EXPECT_EQ(CommitGraphFile::open(objects.string() + "/"), nullptr);
  fs::remove(chain);
  make_sparse(chain, kTwoGiB);
  EXPECT_EQ(CommitGraphFile::open(objects.string() + "/"), nullptr);
}

}  // namespace
}  // namespace ruvo::git
