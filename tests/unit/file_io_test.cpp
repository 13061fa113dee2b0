// The platform file helpers against real files, folders, links and FIFOs, and the descriptor owner's single close.
#include "platform/file_io.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "support/test_env.hpp"

namespace ruvo::platform {
namespace {

using ruvo::testing::TempDir;
using ruvo::testing::write_file;
namespace fs = std::filesystem;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(ReadWholeFile, ReadsEveryKindOfFileOrReportsTheSystemError) {
  TempDir dir;
  std::string large(3 * 1024 * 1024 + 17, '\0');  // many reads' worth, with NUL bytes inside
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
  write_file(dir / "large.bin", large);
  write_file(dir / "empty", "");
  fs::create_symlink(dir / "empty", dir / "link");
  fs::create_directory(dir / "folder");

  auto read = read_whole_file((dir / "large.bin").string());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, large);
  EXPECT_EQ(read_whole_file((dir / "empty").string()).value(), "");
  EXPECT_EQ(read_whole_file((dir / "link").string()).value(), "");  // followed unless asked otherwise

  struct Failure {
    std::string path;
    int extra_flags;
    int error;
  };
  const Failure failures[] = {
      {(dir / "missing").string(), 0, ENOENT},
      {(dir / "link").string(), O_NOFOLLOW, ELOOP},
      {(dir / "folder").string(), 0, EISDIR},
      {(dir / "large.bin").string() + std::string(1, '\0') + "x", 0, EINVAL},
  };
  for (const auto& failure : failures) {
    auto result = read_whole_file(failure.path, failure.extra_flags);
    ASSERT_FALSE(result) << failure.path;
    EXPECT_EQ(result.error().value(), failure.error) << failure.path;
  }
}

TEST(ReadWholeFile, ReadsAFifoUntilItsWriterCloses) {
  TempDir dir;
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sent(200000, 'f');  // more than a pipe holds at once
  std::thread writer([&] {
    auto fd = open_file(fifo, O_WRONLY);
    if (fd) (void)write_all(fd->get(), sent);
  });
  auto read = read_whole_file(fifo);
  writer.join();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, sent);
}

TEST(ReadExactly, ReadsTheKnownSizeOrNothing) {
  TempDir dir;
  write_file(dir / "f", "0123456789");
  auto fd = open_file((dir / "f").string(), O_RDONLY);
  ASSERT_TRUE(fd);
  EXPECT_EQ(read_exactly(fd->get(), 4).value(), "0123");
  EXPECT_EQ(read_exactly(fd->get(), 10).value(), "0123456789");
  EXPECT_FALSE(read_exactly(fd->get(), 11));  // the file is shorter than promised
  EXPECT_EQ(::lseek(fd->get(), 0, SEEK_CUR), 0);  // positioned reads leave the offset alone
}

TEST(UniqueFd, ClosesItsDescriptorExactlyOnce) {
  TempDir dir;
  write_file(dir / "a", "a");
  int number = -1;
  {
    auto opened = open_file((dir / "a").string(), O_RDONLY);
    ASSERT_TRUE(opened);
    number = opened->get();
    EXPECT_TRUE(::fcntl(number, F_GETFD) & FD_CLOEXEC);
    UniqueFd moved = std::move(*opened);
    EXPECT_FALSE(opened->valid());
    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(is_open(number));  // the moved-from owners closed nothing
    EXPECT_FALSE(assigned.close());
    EXPECT_FALSE(is_open(number));

    // The number is free again and is handed to the next open; the closed owner must not touch it.
    auto reused = open_file((dir / "a").string(), O_RDONLY);
    ASSERT_TRUE(reused);
    ASSERT_EQ(reused->get(), number);
    assigned.reset();
    EXPECT_TRUE(is_open(number));
  }
  EXPECT_FALSE(is_open(number));  // closed by its last owner

  auto released = open_file((dir / "a").string(), O_RDONLY);
  ASSERT_TRUE(released);
  const int kept = released->release();
  released.value().reset();
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
}

TEST(WriteAll, WritesEveryByteAndReportsFailures) {
  TempDir dir;
  const std::string path = (dir / "out").string();
  const std::string bytes(1 << 20, 'w');
  {
    auto fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd);
    EXPECT_FALSE(write_all(fd->get(), bytes));
    EXPECT_FALSE(fd->close());
  }
  EXPECT_EQ(read_whole_file(path).value(), bytes);
  auto read_only = open_file(path, O_RDONLY);
  ASSERT_TRUE(read_only);
  EXPECT_EQ(write_all(read_only->get(), "x").value(), EBADF);
}

}  // namespace
}  // namespace ruvo::platform
