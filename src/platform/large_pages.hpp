#pragma once
// Memory of 2 MiB and more asked for in transparent huge pages. A large block that is filled once (a copy of the
// index file, the entries parsed from it) otherwise costs one page fault per 4 KiB, which on a virtual machine is
// dearer than writing the bytes; a few huge pages cost a few faults. The kernel falls back to small pages by itself
// when it has no huge page to give.
#include <cstddef>
#include <memory>
#include <new>

namespace ruvo::platform {

inline constexpr std::size_t kLargePage = std::size_t{2} << 20;

// A private, zeroed, writable mapping of at least `size` bytes, aligned to kLargePage when `size` is at least that;
// nullptr when the system refuses. Released with unmap_large_pages and the same size.
void* map_large_pages(std::size_t size) noexcept;
void unmap_large_pages(void* pages, std::size_t size) noexcept;

// Asks for huge pages for the whole large pages within [pages, pages + size), before they are first touched.
void advise_large_pages(void* pages, std::size_t size) noexcept;

// The standard allocator, with blocks of kLargePage and more aligned to it and advised into huge pages. Failures
// are the standard allocator's own (std::bad_alloc).
template <typename T>
struct LargePageAllocator {
  using value_type = T;

  LargePageAllocator() noexcept = default;
  template <typename U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    // A count past max_size is refused by the standard allocator as well.
    if (!large(count) || count > std::allocator_traits<std::allocator<T>>::max_size(std::allocator<T>())) {
      return std::allocator<T>().allocate(count);
    }
    void* block = ::operator new(count * sizeof(T), std::align_val_t{kLargePage});
    advise_large_pages(block, count * sizeof(T));
    return static_cast<T*>(block);
  }

  void deallocate(T* pointer, std::size_t count) noexcept {
    if (!large(count) || count > std::allocator_traits<std::allocator<T>>::max_size(std::allocator<T>())) {
      std::allocator<T>().deallocate(pointer, count);
    } else {
      ::operator delete(pointer, count * sizeof(T), std::align_val_t{kLargePage});
    }
  }

  template <typename U>
  bool operator==(const LargePageAllocator<U>&) const noexcept {
    return true;
  }

 private:
  static bool large(std::size_t count) { return count >= kLargePage / sizeof(T); }
};

}  // namespace ruvo::platform
