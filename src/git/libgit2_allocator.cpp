/*
 * Supplies the table of allocation functions that libgit2 calls, backed by the C heap, with two
 * special cases. A release first checks the address against the loaded segments of the object
 * containing libgit2, which are looked up once and then shared. Requests for new memory made
 * through the reallocating functions are compared with a small shared table of sizes, and a match
 * is answered with null. That table starts empty and is filled by refuse_whole_reads_of, so a size
 * is refused only after it has been recorded there.
 */
#include "git/libgit2_allocator.hpp"

#include <git2.h>
#include <git2/sys/alloc.h>
#include <link.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "git/record_files.hpp"

namespace ruvo::git {
namespace {

struct Segment {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

// The loaded segments of the object holding libgit2's code, found once.
struct Image {
  std::array<Segment, 16> segments{};
  std::size_t count = 0;
};

// Callback for dl_iterate_phdr: zero moves on to the next loaded object, one ends the walk.
// Segments are gathered in a local Image, so an object without git_libgit2_init leaves the
// caller's result untouched.
int find_image(dl_phdr_info* info, size_t, void* data) {
  auto* image = static_cast<Image*>(data);
  const auto probe = reinterpret_cast<std::uintptr_t>(&git_libgit2_init);
  Image found;
  bool holds_libgit2 = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    // p_memsz rather than p_filesz, so zero-initialised data, which takes no room in the file, is
    // covered too.
    const Segment segment{info->dlpi_addr + header.p_vaddr, info->dlpi_addr + header.p_vaddr + header.p_memsz};
    if (probe >= segment.begin && probe < segment.end) holds_libgit2 = true;
    if (found.count < found.segments.size()) found.segments[found.count++] = segment;
  }
  if (!holds_libgit2) return 0;
  *image = found;
  return 1;
}

const Image& libgit2_image() {
  static const Image image = [] {
    Image found;
    dl_iterate_phdr(find_image, &found);
    return found;
  }();
  return image;
}

bool product_overflows(size_t a, size_t b, size_t* out) { return __builtin_mul_overflow(a, b, out); }

void* allocate(size_t n, const char*, int) { return std::malloc(n); }

void* allocate_zeroed(size_t nelem, size_t elsize, const char*, int) { return std::calloc(nelem, elsize); }

char* duplicate(const char* str, const char*, int) { return ::strdup(str); }

char* duplicate_at_most(const char* str, size_t n, const char*, int) { return ::strndup(str, n); }

char* duplicate_part(const char* str, size_t n, const char*, int) {
  // With this length n + 1 would wrap to zero and the copy would overrun the block.
  if (n == SIZE_MAX) return nullptr;
  auto* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, str, n);
  copy[n] = '\0';
  return copy;
}

// The sizes of oversized attribute and ignore files met, as libgit2's string buffer asks for them (one byte more for
// the terminator, rounded up to eight), zero where none is kept yet.
std::array<std::atomic<std::uint64_t>, 16> refused_sizes{};
// Counts on without reset; modulo 16 it picks the slot, so the seventeenth size replaces the
// first.
std::atomic<std::size_t> next_refused{0};

// Only a fresh buffer (null ptr) requested from str.c can match. The size must also exceed the
// limit, so the zeros in unused slots never match.
bool is_refused_read(const void* ptr, size_t size, const char* file) {
  if (ptr != nullptr || size <= kPatternFileLimit || file == nullptr) return false;
  const std::string_view source(file);
  if (!source.ends_with("/str.c") && source != "str.c") return false;
  return std::ranges::any_of(refused_sizes, [&](const auto& refused) { return refused.load() == size; });
}

void* reallocate(void* ptr, size_t size, const char* file, int) {
  if (is_refused_read(ptr, size, file)) return nullptr;
  // libgit2's own allocator frees and answers null for a size of zero; realloc(ptr, 0) may not.
  if (size == 0) {
    if (ptr != nullptr && !is_in_libgit2_image(ptr)) std::free(ptr);
    return nullptr;
  }
  return std::realloc(ptr, size);
}

void* reallocate_array(void* ptr, size_t nelem, size_t elsize, const char* file, int line) {
  size_t size = 0;
  // Fails before ptr is touched, so the caller still owns the old block.
  if (product_overflows(nelem, elsize, &size)) return nullptr;
  return reallocate(ptr, size, file, line);
}

void* allocate_array(size_t nelem, size_t elsize, const char* file, int line) {
  return reallocate_array(nullptr, nelem, elsize, file, line);
}

void release(void* ptr) {
  if (ptr == nullptr || is_in_libgit2_image(ptr)) return;
  std::free(ptr);
}

}  // namespace

void refuse_whole_reads_of(std::uint64_t file_size) {
  // The upper bound keeps the rounding below from wrapping.
  if (file_size <= kPatternFileLimit || file_size > SIZE_MAX - 8) return;
  // For example, 1001 bytes need 1002 with the terminator, which rounds up to 1008.
  const std::uint64_t requested = (file_size + 1 + 7) & ~std::uint64_t{7};
  // A size already kept takes no second slot, so meeting one file repeatedly does not push out the
  // others.
  if (std::ranges::any_of(refused_sizes, [&](const auto& refused) { return refused.load() == requested; })) return;
  refused_sizes[next_refused++ % refused_sizes.size()].store(requested);
}

bool is_in_libgit2_image(const void* ptr) {
  const auto address = reinterpret_cast<std::uintptr_t>(ptr);
  const Image& image = libgit2_image();
  for (std::size_t i = 0; i < image.count; ++i) {
    if (address >= image.segments[i].begin && address < image.segments[i].end) return true;
  }
  return false;
}

void install_libgit2_allocator() {
  static git_allocator allocator{.gmalloc = allocate,
                                 .gcalloc = allocate_zeroed,
                                 .gstrdup = duplicate,
                                 .gstrndup = duplicate_at_most,
                                 .gsubstrdup = duplicate_part,
                                 .grealloc = reallocate,
                                 .greallocarray = reallocate_array,
                                 .gmallocarray = allocate_array,
                                 .gfree = release};
  (void)libgit2_image();  // found before any free can ask
  git_libgit2_opts(GIT_OPT_SET_ALLOCATOR, &allocator);
}

}  // namespace ruvo::git
