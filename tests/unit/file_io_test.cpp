// The platform file helpers against real files, folders, links and FIFOs, the descriptor owner's single close, and
// the large-page memory that large copies of files are read into.
#include "platform/file_io.hpp"
#include "platform/large_pages.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

// Small copies and copies in large pages (2 MiB and up, at and off a page boundary) hold exactly the file's bytes, and
// a copy moved from one owner to another is released once.
TEST(ReadExactlyIntoPages, HoldsTheKnownSizeOrNothingAtEverySize) {
  TempDir dir;
  for (const std::size_t size : {std::size_t{1}, std::size_t{4097}, std::size_t{2} << 20, (std::size_t{5} << 20) + 3}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 % 253);
    write_file(dir / "f", bytes);
    auto fd = open_file((dir / "f").string(), O_RDONLY);
    ASSERT_TRUE(fd);
    auto read = read_exactly_into_pages(fd->get(), size);
    ASSERT_TRUE(read) << size;
    EXPECT_EQ(read->size(), size);
    EXPECT_TRUE(read->view() == bytes) << size;
    read->data()[size - 1] = 'x';  // the copy is writable and private
    PageBytes moved = std::move(*read);
    EXPECT_EQ(moved.view().substr(0, size - 1), std::string_view(bytes).substr(0, size - 1));
    EXPECT_EQ(moved.view().back(), 'x');
    EXPECT_FALSE(read_exactly_into_pages(fd->get(), size + 1)) << size;  // the file is shorter than promised
    EXPECT_EQ(::lseek(fd->get(), 0, SEEK_CUR), 0);
  }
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

// Large-page memory: mappings and allocator blocks of every size hold what is written to them, large blocks are
// aligned to a large page, and containers built on the allocator grow, copy and shrink as with the standard one.
bool large_page_aligned(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer) % kLargePage == 0; }

TEST(LargePages, MappingsAndBlocksOfEverySizeHoldTheirBytes) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{4096}, kLargePage - 1, kLargePage, 3 * kLargePage + 5}) {
    void* mapped = map_large_pages(size);
    ASSERT_NE(mapped, nullptr) << size;
    if (size >= kLargePage) {
      EXPECT_TRUE(large_page_aligned(mapped)) << size;
    }
    auto* bytes = static_cast<unsigned char*>(mapped);
    EXPECT_EQ(bytes[0], 0);  // zeroed
    EXPECT_EQ(bytes[size - 1], 0);
    std::memset(bytes, 0xab, size);
    EXPECT_EQ(bytes[size - 1], 0xab);
    unmap_large_pages(mapped, size);

    LargePageAllocator<std::uint32_t> allocator;
    const std::size_t count = size / sizeof(std::uint32_t) + 1;
    std::uint32_t* block = allocator.allocate(count);
    if (count * sizeof(std::uint32_t) >= kLargePage) {
      EXPECT_TRUE(large_page_aligned(block)) << size;
    }
    for (std::size_t i = 0; i < count; ++i) block[i] = static_cast<std::uint32_t>(i);
    EXPECT_EQ(block[count - 1], count - 1);
    allocator.deallocate(block, count);
  }
  unmap_large_pages(nullptr, 10);  // nothing to release
  EXPECT_EQ(map_large_pages(0), nullptr);
}

TEST(LargePages, ContainersGrowAcrossTheLargePageSizeAndBack) {
  std::vector<std::uint64_t, LargePageAllocator<std::uint64_t>> numbers;
  for (std::uint64_t i = 0; i < 3 * kLargePage / sizeof(std::uint64_t); ++i) numbers.push_back(i * 3);
  EXPECT_TRUE(large_page_aligned(numbers.data()));
  auto copy = numbers;
  EXPECT_EQ(copy, numbers);
  numbers.resize(10);
  numbers.shrink_to_fit();
  EXPECT_EQ(numbers.back(), 27u);
  EXPECT_EQ(copy[copy.size() - 1], (copy.size() - 1) * 3);

  std::basic_string<char, std::char_traits<char>, LargePageAllocator<char>> text;
  for (int i = 0; i < 300000; ++i) text.append("path/");
  EXPECT_EQ(text.size(), 1500000u);
  text.append(kLargePage, 'x');
  EXPECT_EQ(std::string_view(text).substr(0, 10), "path/path/");
  EXPECT_EQ(text.back(), 'x');
}

}  // namespace
}  // namespace ruvo::platform
