#include "runtime/allocator.hpp"
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Minor page faults of the calling thread so far.
long thread_minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// A pool thread that fills and frees a large buffer again and again, as zlib's windows are for every object written
// and a diff piece's text is for every piece: after the first rounds the buffer stays in its arena. Thresholds that
// give a freed top back at once had every round fault the whole buffer in again (4,500 faults here instead of 514).
TEST(AllocatorRest, ABufferUsedAgainAndAgainIsNotFaultedInEachTime) {
  if (!settings_apply()) GTEST_SKIP() << "the allocator's settings are not the program's here";
  set_allocator_limits();
  constexpr int kRounds = 20;
  constexpr std::size_t kPages = kMiB / 4096;
  long faults = 0;
  std::thread worker([&] {
    const long before = thread_minor_faults();
    for (int round = 0; round < kRounds; ++round) {
      void* buffer = std::malloc(kMiB);
      std::memset(buffer, round, kMiB);
      asm volatile("" : : "r"(buffer) : "memory");  // the stores stay: the buffer is used
      std::free(buffer);
    }
    faults = thread_minor_faults() - before;
  });
  worker.join();
  EXPECT_LT(faults, static_cast<long>(4 * kPages)) << "one buffer of " << kPages << " pages, " << kRounds << " rounds";
}

// Large blocks freed between live ones stay resident in the heap until they are given back after the command; a
// second call finds nothing new to give back.
TEST(AllocatorRest, MemoryFreedByACommandGoesBackAfterIt) {
  if (!settings_apply()) GTEST_SKIP() << "the allocator's settings are not the program's here";
  set_allocator_limits();
  (void)give_back_memory_after_command();
  // Below glibc's lowest mapping threshold, so that they come from the heap whatever larger blocks did before.
  constexpr std::size_t kBlock = 64 * 1024;
  std::vector<void*> blocks(512);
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
