/*
 * Maps a commit-graph file into memory and answers lookups straight from its bytes. Opening checks
 * the header, chunk table, fan-out and chunk sizes once, so that later reads can index the mapping
 * without repeating those checks. A commit id is first turned into a position, and that position
 * then selects the row for its time, level and parents. Parent positions are file content that
 * opening does not check, so they are range-checked as they are read.
 */
#include "git/commit_graph_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/file_io.hpp"

namespace ruvo::git {

namespace {

constexpr std::size_t kIdSize = 20;
constexpr std::size_t kDataRow = kIdSize + 16;
constexpr std::size_t kChecksumSize = 20;

// Assembles the value byte by byte, so the pointer needs no alignment and the host's byte order
// does not matter.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
std::uint64_t be64(const unsigned char* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

std::uint32_t chunk_id(const char (&name)[5]) {
  return be32(reinterpret_cast<const unsigned char*>(name));
}

}  // namespace

std::unique_ptr<CommitGraphFile> CommitGraphFile::open(const std::string& objects_dir) {
  auto fd = platform::open_file(objects_dir + "info/commit-graph", O_RDONLY);
  if (!fd) return nullptr;
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const auto size = static_cast<std::size_t>(st.st_size);
  // The minimum is 8 + 12 + 20 = 40 bytes, which keeps the header reads in bounds and `size -
  // kChecksumSize` from wrapping below zero.
  if (size < 8 + 12 + kChecksumSize) return nullptr;
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd->get(), 0);
  if (map == MAP_FAILED) return nullptr;
  // From here the object owns the mapping, so each early return unmaps it through the destructor.
  std::unique_ptr<CommitGraphFile> file(new CommitGraphFile());
  file->map_ = static_cast<const unsigned char*>(map);
  file->size_ = size;
  const unsigned char* p = file->map_;

  // Header: signature, version 1, SHA-1 ids, chunk count, no base graphs (a chain's layer is not read alone).
  if (std::memcmp(p, "CGPH", 4) != 0 || p[4] != 1 || p[5] != 1 || p[7] != 0) return nullptr;
  const std::size_t chunks = p[6];
  // The table has one row more than there are chunks, and the last row only marks where the final
  // chunk ends. Three chunks give 8 + 4 * 12 = 56.
  const std::size_t table_end = 8 + (chunks + 1) * 12;
  if (table_end > size - kChecksumSize) return nullptr;
  std::size_t fanout_size = 0, ids_size = 0, data_size = 0, edges_size = 0;
  for (std::size_t i = 0; i < chunks; ++i) {
    const unsigned char* row = p + 8 + i * 12;
    const std::uint64_t begin = be64(row + 4);
    // A chunk ends where the next row's offset begins: 12 bytes to that row, plus 4 past its id.
    const std::uint64_t end = be64(row + 16);
    if (begin < table_end || end < begin || end > size - kChecksumSize) return nullptr;
    const std::uint32_t id = be32(row);
    const unsigned char* at = p + begin;
    const auto length = static_cast<std::size_t>(end - begin);
    if (id == chunk_id("OIDF")) {
      file->fanout_ = at, fanout_size = length;
    } else if (id == chunk_id("OIDL")) {
      file->ids_ = at, ids_size = length;
    } else if (id == chunk_id("CDAT")) {
      file->data_ = at, data_size = length;
    } else if (id == chunk_id("EDGE")) {
      file->edges_ = at, edges_size = length;
    }
  }
  if (file->fanout_ == nullptr || file->ids_ == nullptr || file->data_ == nullptr || fanout_size != 256 * 4) {
    return nullptr;
  }
  // Non-decreasing values ending in the commit count keep the ranges that find() takes from this
  // table inside the id list.
  std::uint32_t previous = 0;
  for (int i = 0; i < 256; ++i) {
    const std::uint32_t value = be32(file->fanout_ + i * 4);
    if (value < previous) return nullptr;
    previous = value;
  }
  file->count_ = previous;
  if (file->count_ >= kNoParent || ids_size != std::size_t{file->count_} * kIdSize ||
      data_size != std::size_t{file->count_} * kDataRow || edges_size % 4 != 0) {
    return nullptr;
  }
  file->edge_count_ = edges_size / 4;
  return file;
}

CommitGraphFile::~CommitGraphFile() {
  if (map_ != nullptr) ::munmap(const_cast<unsigned char*>(map_), size_);
}

std::optional<std::uint32_t> CommitGraphFile::find(const git_oid& id) const {
  // Fan-out entry n counts the ids whose first byte is at most n, so first byte 5 searches from
  // entry 4 up to, but excluding, entry 5.
  const unsigned first = id.id[0];
  std::uint32_t low = first == 0 ? 0 : be32(fanout_ + (first - 1) * 4);
  std::uint32_t high = be32(fanout_ + first * 4);
  while (low < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    const int order = std::memcmp(ids_ + std::size_t{mid} * kIdSize, id.id, kIdSize);
    if (order == 0) return mid;
    if (order < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return std::nullopt;
}

void CommitGraphFile::id_at(std::uint32_t position, git_oid& out) const {
  std::memcpy(out.id, ids_ + std::size_t{position} * kIdSize, kIdSize);
}

// `position` must be below count(); it is not checked here.
CommitGraphFile::Entry CommitGraphFile::entry(std::uint32_t position) const {
  const unsigned char* row = data_ + std::size_t{position} * kDataRow + kIdSize + 8;
  const std::uint32_t high = be32(row);
  const std::uint32_t low = be32(row + 4);
  // The low two bits of the first word extend the time to 34 bits, and the rest is the level: 13
  // gives level 3 and adds 2^32 to the time.
  return {static_cast<std::int64_t>((std::uint64_t{high & 3u} << 32) | low), high >> 2};
}

// On false, `out` may already hold some parents.
bool CommitGraphFile::parents(std::uint32_t position, std::vector<std::uint32_t>& out) const {
  out.clear();
  const unsigned char* row = data_ + std::size_t{position} * kDataRow + kIdSize;
  const std::uint32_t first = be32(row);
  const std::uint32_t second = be32(row + 4);
  if (first == kNoParent) return second == kNoParent;
  if (first >= count_) return false;
  out.push_back(first);
  if (second == kNoParent) return true;
  if ((second & 0x80000000u) == 0) {
    if (second >= count_) return false;
    out.push_back(second);
    return true;
  }
  // An octopus: the second and later parents are listed in EDGE, the last one marked by the high bit.
  for (std::size_t at = second & 0x7fffffffu;; ++at) {
    if (edges_ == nullptr || at >= edge_count_) return false;
    const std::uint32_t value = be32(edges_ + at * 4);
    const std::uint32_t parent = value & 0x7fffffffu;
    if (parent >= count_) return false;
    out.push_back(parent);
    if ((value & 0x80000000u) != 0) return true;
    if (out.size() > 0xffff) return false;
  }
}

}  // namespace ruvo::git
