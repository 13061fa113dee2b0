/*
 * Maps memory aligned to 2 MiB by asking for one large page extra and unmapping the ends that
 * stick out. The caller must unmap with the size it asked for, since the mapped length is derived
 * from it again.
 */
#include "platform/large_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace ruvo::platform {
namespace {

// Rounds up to whole large pages, 3 MiB to 4 MiB for example; smaller sizes stay as they are.
std::size_t mapped_length(std::size_t size) {
  if (size < kLargePage) return size;
  return (size + kLargePage - 1) & ~(kLargePage - 1);
}

}  // namespace

void* map_large_pages(std::size_t size) noexcept {
  if (size == 0) return nullptr;
  if (size < kLargePage) {
    void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
  }
  // Keeps the rounding and the extra page below from wrapping around.
  if (size > SIZE_MAX - 2 * kLargePage) return nullptr;
  const std::size_t length = mapped_length(size);
  // One large page more than needed, so that an aligned stretch lies inside; the slack goes back at once.
  const std::size_t span = length + kLargePage;
  void* pages = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(pages);
  // With length 4 MiB and start at 5 MiB, the span ends at 11: aligned is 6, and 5-6 and 10-11 are
  // unmapped.
  const std::uintptr_t aligned = (start + kLargePage - 1) & ~std::uintptr_t{kLargePage - 1};
  if (aligned > start) ::munmap(pages, aligned - start);
  const std::uintptr_t end = start + span;
  if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  advise_large_pages(reinterpret_cast<void*>(aligned), length);
  return reinterpret_cast<void*>(aligned);
}

void advise_large_pages(void* pages, std::size_t size) noexcept {
  const auto start = reinterpret_cast<std::uintptr_t>(pages);
  // Rounds the start up and the end down: 3-9 MiB is advised as 4-8.
  const std::uintptr_t first = (start + kLargePage - 1) & ~std::uintptr_t{kLargePage - 1};
  const std::uintptr_t last = (start + size) & ~std::uintptr_t{kLargePage - 1};
  if (pages == nullptr || last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // advice only
}

void unmap_large_pages(void* pages, std::size_t size) noexcept {
  if (pages != nullptr && size != 0) ::munmap(pages, mapped_length(size));
}

}  // namespace ruvo::platform
