/*
 * Maps git's commit-graph files and answers questions about commits by position straight from the
 * mapped bytes. open() takes the single file or walks the chain, and add_layer() checks a file's
 * header, chunk table and chunk sizes before its commits join count_. Lookups by position then go
 * through layer_of(), which turns a position in the whole chain into a row of one file. They index
 * rows on the strength of the sizes checked while opening, so those checks must stay ahead of any
 * read.
 */
#include "git/history/commit_graph_file.hpp"

#include <git2.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "git/binary_fields.hpp"
#include "git/record_files.hpp"
#include "platform/file_io.hpp"

namespace ruvo::git {

namespace {

constexpr std::size_t kIdSize = 20;
// A CDAT row is 36 bytes: the tree's id (20), two parent words (4 each), then 8 bytes packing the
// level and the commit time.
constexpr std::size_t kDataRow = kIdSize + 16;
constexpr std::size_t kChecksumSize = 20;

std::uint32_t chunk_id(const char (&name)[5]) {
  return be32(reinterpret_cast<const unsigned char*>(name));
}

}  // namespace

// The Layer is added before its content is checked, so a failure can leave a half-filled one
// behind. open() then drops the whole graph and the destructor unmaps it; count_ grows only on
// success.
bool CommitGraphFile::add_layer(const std::string& path, unsigned bases) {
  auto fd = platform::open_file(path, O_RDONLY | O_NONBLOCK);  // a FIFO must not stall the walk
  if (!fd) return false;
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size < 8 + 12 + kChecksumSize) return false;
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd->get(), 0);
  if (map == MAP_FAILED) return false;
  Layer& layer = layers_.emplace_back();
  // Taken from the open descriptor, so it describes the file that gets mapped even if the path has
  // since been given to another.
  layer.file = FileIdentity::of(path, st);
  layer.map = static_cast<const unsigned char*>(map);
  layer.size = size;
  layer.first = count_;
  const unsigned char* p = layer.map;

  // Header: signature, version 1, SHA-1 ids, chunk count, the number of base files below this one.
  if (std::memcmp(p, "CGPH", 4) != 0 || p[4] != 1 || p[5] != 1 || p[7] != bases) return false;
  const std::size_t chunks = p[6];
  // The table has one row more than there are chunks, and that row's offset ends the last chunk: 3
  // chunks take 4 rows, so the table ends at byte 8 + 48 = 56.
  const std::size_t table_end = 8 + (chunks + 1) * 12;
  if (table_end > size - kChecksumSize) return false;
  std::size_t fanout_size = 0, ids_size = 0, data_size = 0, edges_size = 0, offsets_size = 0, large_size = 0;
  for (std::size_t i = 0; i < chunks; ++i) {
    const unsigned char* row = p + 8 + i * 12;
    const std::uint64_t begin = be64(row + 4);
    const std::uint64_t end = be64(row + 16);
    // With begin <= end <= the start of the checksum, the pointer and length taken below stay
    // inside the mapping.
    if (begin < table_end || end < begin || end > size - kChecksumSize) return false;
    const std::uint32_t id = be32(row);
    const unsigned char* at = p + begin;
    const auto length = static_cast<std::size_t>(end - begin);
    if (id == chunk_id("OIDF")) {
      layer.fanout = at, fanout_size = length;
    } else if (id == chunk_id("OIDL")) {
      layer.ids = at, ids_size = length;
    } else if (id == chunk_id("CDAT")) {
      layer.data = at, data_size = length;
    } else if (id == chunk_id("EDGE")) {
      layer.edges = at, edges_size = length;
    } else if (id == chunk_id("GDA2")) {
      layer.date_offsets = at, offsets_size = length;
    } else if (id == chunk_id("GDO2")) {
      layer.large_offsets = at, large_size = length;
    }
  }
  if (layer.fanout == nullptr || layer.ids == nullptr || layer.data == nullptr || fanout_size != 256 * 4) return false;
  std::uint32_t previous = 0;
  // Entry i counts the commits whose id starts with a byte of at most i, so the values may not
  // fall. The last one is the commit count, which keeps the ranges find() takes from here within
  // the ids.
  for (int i = 0; i < 256; ++i) {
    const std::uint32_t value = be32(layer.fanout + i * 4);
    if (value < previous) return false;
    previous = value;
  }
  layer.count = previous;
  // The 64-bit sum cannot wrap, and staying under kNoParent keeps real positions apart from that
  // marker and clear of the high bit. Sizes must match exactly: 1000 commits need 20000 bytes of
  // ids and 36000 of rows.
  if (std::uint64_t{count_} + layer.count >= kNoParent || ids_size != std::size_t{layer.count} * kIdSize ||
      data_size != std::size_t{layer.count} * kDataRow || edges_size % 4 != 0) {
    return false;
  }
  layer.edge_count = edges_size / 4;
  // Corrected dates of the wrong size are left unused, as are large offsets that are no whole number of entries.
  if (offsets_size != std::size_t{layer.count} * 4) layer.date_offsets = nullptr;
  if (large_size % 8 != 0) layer.large_offsets = nullptr;
  layer.large_offset_count = layer.large_offsets != nullptr ? large_size / 8 : 0;
  count_ += layer.count;
  return true;
}

CommitGraphFile::FileIdentity CommitGraphFile::FileIdentity::of(std::string path, const struct stat& st) {
  return {std::move(path), st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool CommitGraphFile::FileIdentity::still_there() const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode && st.st_size == size &&
         st.st_mtim.tv_sec == modified.tv_sec && st.st_mtim.tv_nsec == modified.tv_nsec &&
         st.st_ctim.tv_sec == changed.tv_sec && st.st_ctim.tv_nsec == changed.tv_nsec;
}

bool CommitGraphFile::unchanged() const {
  if (chain_file_ && (::access(single_path_.c_str(), F_OK) == 0 || !chain_file_->still_there())) return false;
  return std::all_of(layers_.begin(), layers_.end(), [](const Layer& layer) { return layer.file.still_there(); });
}

std::unique_ptr<CommitGraphFile> CommitGraphFile::open(const std::string& objects_dir) {
  std::unique_ptr<CommitGraphFile> graph(new CommitGraphFile());
  // git reads the single file when there is one, and the chain only otherwise.
  const std::string single = objects_dir + "info/commit-graph";
  graph->single_path_ = single;
  if (::access(single.c_str(), F_OK) == 0) {
    if (!graph->add_layer(single, 0)) return nullptr;
    graph->use_corrected_dates();
    return graph;
  }
  const std::string folder = objects_dir + "info/commit-graphs/";
  // Taken before the chain is read: a chain replaced in between then reads as changed on the next look.
  const std::string chain_path = folder + "commit-graph-chain";
  struct stat chain_st {};
  if (::stat(chain_path.c_str(), &chain_st) != 0) return nullptr;
  graph->chain_file_ = FileIdentity::of(chain_path, chain_st);
  auto chain = platform::read_record_file(chain_path, kRecordFileLimit);
  if (!chain) return nullptr;
  std::string_view lines(*chain);
  unsigned bases = 0;
  // Lines come base first, so bases is both the number of layers already added and the value the
  // next header must state. That header field is one byte, so a chain of more than 256 files is
  // refused.
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    const std::string_view hash = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    if (hash.empty()) continue;
    // The hash becomes part of a file name, so anything but 40 lower-case hex digits, a slash or a
    // dot included, ends the reading here.
    const bool hex = hash.size() == 40 && hash.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    if (!hex || !graph->add_layer(folder + "graph-" + std::string(hash) + ".graph", bases)) return nullptr;
    ++bases;
  }
  if (graph->layers_.empty()) return nullptr;
  graph->use_corrected_dates();
  return graph;
}

// As git does: corrected dates only when every file of a chain has them, a layer's dates building on its bases'.
void CommitGraphFile::use_corrected_dates() {
  // Must run after the last add_layer(): entry() reads date_offsets without a null check on the
  // strength of this flag.
  corrected_dates_ = std::all_of(layers_.begin(), layers_.end(), [](const Layer& layer) {
    return layer.date_offsets != nullptr;
  });
}

CommitGraphFile::~CommitGraphFile() {
  for (const Layer& layer : layers_) {
    if (layer.map != nullptr) ::munmap(const_cast<unsigned char*>(layer.map), layer.size);
  }
}

// Searches from the top layer down and rewrites position in place, so callers use it afterwards as
// a row of the returned layer. With layers of 100 and 20 commits, 105 gives the second layer and
// row 5, while 99 falls through to the base.
const CommitGraphFile::Layer& CommitGraphFile::layer_of(std::uint32_t& position) const {
  for (std::size_t i = layers_.size(); i-- > 1;) {
    if (position >= layers_[i].first) {
      position -= layers_[i].first;
      return layers_[i];
    }
  }
  return layers_[0];
}

// The fan-out narrows the search to ids with the same first byte. For first byte 2, with 10 in
// entry 1 and 14 in entry 2, rows 10 to 13 are searched; an empty range moves on to the next
// layer.
std::optional<std::uint32_t> CommitGraphFile::find(const git_oid& id) const {
  const unsigned first = id.id[0];
  for (const Layer& layer : layers_) {
    std::uint32_t low = first == 0 ? 0 : be32(layer.fanout + (first - 1) * 4);
    std::uint32_t high = be32(layer.fanout + first * 4);
    while (low < high) {
      const std::uint32_t mid = low + (high - low) / 2;
      const int order = std::memcmp(layer.ids + std::size_t{mid} * kIdSize, id.id, kIdSize);
      if (order == 0) return layer.first + mid;
      if (order < 0) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
  }
  return std::nullopt;
}

void CommitGraphFile::id_at(std::uint32_t position, git_oid& out) const {
  const Layer& layer = layer_of(position);
  std::memcpy(out.id, layer.ids + std::size_t{position} * kIdSize, kIdSize);
}

std::optional<CommitGraphFile::Entry> CommitGraphFile::entry(std::uint32_t position) const {
  const Layer& layer = layer_of(position);
  const unsigned char* row = layer.data + std::size_t{position} * kDataRow + kIdSize + 8;
  const std::uint32_t high = be32(row);
  const std::uint32_t low = be32(row + 4);
  // The upper 30 bits of high are the level and its lowest two are bits 32 and 33 of the time: a
  // high of 21 means level 5 and a time of 2^32 + low.
  const std::uint64_t time = (std::uint64_t{high & 3u} << 32) | low;
  if (!corrected_dates_) return Entry{static_cast<std::int64_t>(time), high >> 2};
  // The stored number is how far the corrected date lies past the commit time, 0 when the two are
  // equal.
  std::uint64_t offset = be32(layer.date_offsets + std::size_t{position} * 4);
  if ((offset & 0x80000000u) != 0) {
    const std::size_t at = offset & 0x7fffffffu;
    if (at >= layer.large_offset_count) return std::nullopt;
    const unsigned char* large = layer.large_offsets + at * 8;
    offset = (std::uint64_t{be32(large)} << 32) | be32(large + 4);
  }
  // Kept below the walk's mark for commits outside the file (the highest value).
  if (offset >= std::numeric_limits<std::uint64_t>::max() - time) return std::nullopt;
  return Entry{static_cast<std::int64_t>(time), time + offset};
}

// Parent positions count through the whole chain, so they are checked against count_ and not the
// layer's count: a parent may sit in a lower file. On false, out may already hold some parents.
bool CommitGraphFile::parents(std::uint32_t position, std::vector<std::uint32_t>& out) const {
  out.clear();
  const Layer& layer = layer_of(position);
  const unsigned char* row = layer.data + std::size_t{position} * kDataRow + kIdSize;
  const std::uint32_t first = be32(row);
  const std::uint32_t second = be32(row + 4);
  if (first == kNoParent) return second == kNoParent;
  if (first >= count_) return false;
  out.push_back(first);
  if (second == kNoParent) return true;
  // With the high bit clear this is a plain position; with it set, the other bits index EDGE, so
  // 0x80000005 starts at entry 5.
  if ((second & 0x80000000u) == 0) {
    if (second >= count_) return false;
    out.push_back(second);
    return true;
  }
  // An octopus: the second and later parents are listed in EDGE, the last one marked by the high bit.
  for (std::size_t at = second & 0x7fffffffu;; ++at) {
    if (layer.edges == nullptr || at >= layer.edge_count) return false;
    const std::uint32_t value = be32(layer.edges + at * 4);
    const std::uint32_t parent = value & 0x7fffffffu;
    if (parent >= count_) return false;
    out.push_back(parent);
    if ((value & 0x80000000u) != 0) return true;
    if (out.size() > 0xffff) return false;
  }
}

}  // namespace ruvo::git
