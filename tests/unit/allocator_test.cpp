#include "runtime/allocator.hpp"
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "support/peak_memory.hpp"

namespace ruvo::runtime {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// The allocator's settings are the program's only when nothing in the environment overrides them.
bool settings_apply() {
  return testing::kPeakMemoryIsMeaningful && std::getenv("MALLOC_ARENA_MAX") == nullptr &&
         std::getenv("GLIBC_TUNABLES") == nullptr;
}

TEST(AllocatorRest, GiveBackRuleNeedsFreeMemoryAndGrowthSinceTheLastGiveBack) {
  struct Case {
    const char* what;
    std::size_t free_bytes, resident, resident_low;
    bool due;
  };
  const std::size_t x = kRestFreeBytes;
  const Case cases[] = {
      {"little free memory, however much the process grew", x - 1, 100 * kMiB, 10 * kMiB, false},
      {"free memory, grown by the whole amount", x, 10 * kMiB + x, 10 * kMiB, true},
      {"free memory, grown by less", 50 * kMiB, 10 * kMiB + x - 1, 10 * kMiB, false},
      {"free memory, resident below its low", 50 * kMiB, 8 * kMiB, 10 * kMiB, false},
      {"free memory, nothing given back yet", x, 3 * kMiB, 0, true},
      {"free memory, resident size unknown", x, 0, 10 * kMiB, true},
      {"no free memory, resident size unknown", 0, 0, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(give_back_due(c.free_bytes, c.resident, c.resident_low), c.due) << c.what;
}

// A pool thread's arena after its work: what it freed at the top of its heap goes back as the top forms. glibc's own
// rule kept it (malloc_trim cannot shrink a thread's top, and after one large buffer the top may keep twice its size:
// 6 MB here, and 1-4 MB per thread after a working diff).
TEST(AllocatorRest, WhatAThreadFreedAtTheTopOfItsArenaDoesNotStayResident) {
  if (!settings_apply()) GTEST_SKIP() << "the allocator's settings are not the program's here";
  set_allocator_limits();
  const std::size_t before = resident_anonymous_bytes();
  std::promise<void> freed;
  std::promise<void> finish;
  std::thread worker([&] {
    void* buffer = std::malloc(4 * kMiB);
    std::memset(buffer, 1, 4 * kMiB);
    std::free(buffer);
    std::vector<void*> blocks(100);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const std::size_t size = 60000 + (i % 7) * 1000;
      blocks[i] = std::malloc(size);
      std::memset(blocks[i], 1, size);
    }
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
    freed.set_value();
    finish.get_future().wait();  // lives on, as a pool thread does
  });
  freed.get_future().wait();
  (void)malloc_trim(0);
  const std::size_t after = resident_anonymous_bytes();
  finish.set_value();
  worker.join();
  EXPECT_LT(after, before + 2 * kMiB) << "resident before " << before << ", after " << after;
}

// Large blocks freed between live ones stay resident in the heap until they are given back after the command; a
// second call finds nothing new to give back.
TEST(AllocatorRest, MemoryFreedByACommandGoesBackAfterIt) {
  if (!settings_apply()) GTEST_SKIP() << "the allocator's settings are not the program's here";
  set_allocator_limits();
  (void)give_back_memory_after_command();
  constexpr std::size_t kBlock = 512 * 1024;
  std::vector<void*> blocks(64);
  for (auto& block : blocks) {
    block = std::malloc(kBlock);
    std::memset(block, 1, kBlock);
  }
  // Every other block: each freed one lies between two live ones, so none joins another or the heap's top.
  for (std::size_t i = 0; i < blocks.size(); i += 2) std::free(blocks[i]);
  const std::size_t held = resident_anonymous_bytes();
  ASSERT_GE(mallinfo2().fordblks, 16 * kMiB);

  EXPECT_TRUE(give_back_memory_after_command());
  const std::size_t after = resident_anonymous_bytes();
  EXPECT_GE(held, after + 12 * kMiB) << "resident before " << held << ", after " << after;
  EXPECT_FALSE(give_back_memory_after_command());
  for (std::size_t i = 1; i < blocks.size(); i += 2) std::free(blocks[i]);
}

}  // namespace
}  // namespace ruvo::runtime
