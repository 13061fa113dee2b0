#pragma once
// The process's allocator settings, and giving free memory back to the system once a command has answered, so that
// a long-lived program rests near its working size (bench/README.md, "The working diff's memory at rest").
#include <cstddef>

namespace ruvo::runtime {

// Sets the process's allocator limits; call first in main, before any thread starts. A user's own MALLOC_ARENA_MAX
// or GLIBC_TUNABLES stays in force.
// - Four arenas. glibc gives each thread that meets a locked arena a new one, up to eight per processor, and keeps
//   what each arena once held: the blocking pool's threads left a long-lived program at about twice its working size
//   after a few large calls (134 against 76 MB after twenty clean statuses of a 100,000-file tree); four keep it near
//   the single-arena size (87 MB) without making every thread share one lock.
// - glibc's own thresholds and fast bins. Its trim and mapping thresholds rise with the largest block freed, so a
//   buffer used again and again (zlib's windows for each object written, a diff piece's text) stays in the heap.
//   Fixed ones (trim 128 KiB, mapping 32 MiB) gave each freed top back at once, to be faulted in again on the next
//   use: a working diff took 60 % more page faults and about a fifth more processor time, where page faults are dear
//   (a virtual machine's), and what they saved was only memory at rest.
void set_allocator_limits();

// Free memory the allocator may keep between commands before it is given back.
inline constexpr std::size_t kRestFreeBytes = 1024 * 1024;

// Whether free memory should go back to the system after a command: the allocator holds at least kRestFreeBytes
// free, and the process's anonymous resident memory is at least that much above its lowest since memory was last
// given back (`resident_low`). Memory once given back still counts as free to the allocator, so its free figure
// alone would trim after every command of a process whose heap was once large. A resident figure of 0 (unknown)
// leaves the decision to the free figure.
bool give_back_due(std::size_t free_bytes, std::size_t resident_anonymous, std::size_t resident_low);

// Call once a command's answer has been handed over and freed. A command's memory is freed all through the arenas
// (several threads, a status of 100,000 files left 18 MB free in the main heap under a 10-byte answer); when
// give_back_due says so, malloc_trim returns every free page. Answers whether it gave memory back. It runs after the
// answer, so it delays none (a few milliseconds at most).
bool give_back_memory_after_command();

// The process's anonymous resident memory in bytes (resident less file-backed pages, /proc/self/statm); 0 when it
// cannot be read.
std::size_t resident_anonymous_bytes();

}  // namespace ruvo::runtime
