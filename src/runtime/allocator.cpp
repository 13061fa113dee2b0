/*
 * Weighs glibc's free-byte count and the growth of resident memory to decide on a heap trim.
 * Growth is measured from a shared low mark. Smaller readings lower the mark, and each trim sets
 * it anew.
 */
#include "runtime/allocator.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace ruvo::runtime {
namespace {

std::mutex give_back_mutex;
std::size_t resident_low = 0;  // the lowest anonymous resident size since memory was last given back; give_back_mutex

}  // namespace

std::size_t resident_anonymous_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return 0;
  unsigned long size = 0, resident = 0, shared = 0;
  const int read = std::fscanf(statm, "%lu %lu %lu", &size, &resident, &shared);
  std::fclose(statm);
  // A larger shared count would wrap the unsigned subtraction below.
  if (read != 3 || shared > resident) return 0;
  return (resident - shared) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void set_allocator_limits() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr || std::getenv("GLIBC_TUNABLES") != nullptr) return;
  (void)mallopt(M_ARENA_MAX, 4);
}

bool give_back_due(std::size_t free_bytes, std::size_t resident_anonymous, std::size_t resident_low) {
  if (free_bytes < kRestFreeBytes) return false;
  // With a low of 10 MiB, 11 MiB resident is enough and 10.5 MiB is not.
  return resident_anonymous == 0 || resident_anonymous >= resident_low + kRestFreeBytes;
}

bool give_back_memory_after_command() {
  std::lock_guard lock(give_back_mutex);
  const struct mallinfo2 held = mallinfo2();
  const std::size_t resident = resident_anonymous_bytes();
  const bool due = give_back_due(held.fordblks, resident, resident_low);
  if (due) {
    (void)malloc_trim(0);
    // Read again after the trim, so pages it could not return do not count as growth.
    resident_low = resident_anonymous_bytes();
  } else if (resident < resident_low) {
    resident_low = resident;
  }
  return due;
}

}  // namespace ruvo::runtime
