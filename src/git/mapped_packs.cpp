#include "git/mapped_packs.hpp"

#include <git2.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "git/binary_fields.hpp"
#include "platform/file_io.hpp"

namespace ruvo::git {
namespace {

constexpr std::size_t kIndexHeader = 8;  // "\377tOc" and version 2
constexpr std::size_t kFanout = 256 * 4;
constexpr std::size_t kPackHeader = 12;  // "PACK", version, object count
constexpr std::size_t kMaxChain = 10000;        // a longer chain is left to libgit2
constexpr std::size_t kBaseSlots = 256;
constexpr std::size_t kLargestKeptBase = 16 * 1024;  // the cache is for commits and small trees: 4 MiB at most
// zlib decodes on its fast path only while at least this much room is left for output: a buffer of an object's
// exact size keeps a small object on the slow path for all its bytes.
constexpr std::size_t kInflateSlack = 258;

// An entry's header: its type, the size of its inflated data, where that data begins and, for a delta, where its
// base is (an offset in the same pack, or an id to find).
struct EntryHeader {
  int type = 0;
  std::uint64_t size = 0;
  std::uint64_t data_at = 0;
  std::uint64_t base_offset = 0;
  const unsigned char* base_id = nullptr;
};

// Applies a git delta to `base`: the base's size and the result's, then copies from the base and inserts.
bool apply_delta(std::string_view base, std::string_view delta, std::string& out) {
  std::size_t at = 0;
  auto size_number = [&](std::uint64_t& value) {
    value = 0;
    for (int shift = 0; at < delta.size() && shift < 64; shift += 7) {
      const auto c = static_cast<unsigned char>(delta[at++]);
      value |= std::uint64_t(c & 0x7f) << shift;
      if ((c & 0x80) == 0) return true;
    }
    return false;
  };
  std::uint64_t base_size = 0, result_size = 0;
  if (!size_number(base_size) || !size_number(result_size) || base_size != base.size() ||
      result_size > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  out.clear();
  out.reserve(result_size);
  while (at < delta.size()) {
    const auto op = static_cast<unsigned char>(delta[at++]);
    if (op & 0x80) {
      std::uint64_t offset = 0, length = 0;
      for (int i = 0; i < 4; ++i) {
        if ((op & (1 << i)) == 0) continue;
        if (at >= delta.size()) return false;
        offset |= std::uint64_t(static_cast<unsigned char>(delta[at++])) << (8 * i);
      }
      for (int i = 0; i < 3; ++i) {
        if ((op & (0x10 << i)) == 0) continue;
        if (at >= delta.size()) return false;
        length |= std::uint64_t(static_cast<unsigned char>(delta[at++])) << (8 * i);
      }
      if (length == 0) length = 0x10000;
      if (offset > base.size() || length > base.size() - offset || length > result_size - out.size()) return false;
      out.append(base.substr(offset, length));
    } else if (op != 0) {
      if (op > delta.size() - at || op > result_size - out.size()) return false;
      out.append(delta.substr(at, op));
      at += op;
    } else {
      return false;  // reserved
    }
  }
  return out.size() == result_size;
}

}  // namespace

// A read-only mapping of a whole file. Pack files and their indexes are never rewritten in place (git and libgit2
// replace them by renaming), which is also how libgit2 itself maps them. (Outside the unnamed
// namespace: MappedPacks::Pack holds two.)
class PackFileMapping {
 public:
  static std::optional<PackFileMapping> open(const std::string& path) {
    auto fd = platform::open_file(path, O_RDONLY | O_NOFOLLOW);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
    void* data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd->get(), 0);
    if (data == MAP_FAILED) return std::nullopt;
    return PackFileMapping(static_cast<const unsigned char*>(data), static_cast<std::size_t>(st.st_size));
  }
  PackFileMapping(PackFileMapping&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
  PackFileMapping& operator=(PackFileMapping&&) = delete;
  ~PackFileMapping() {
    if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  PackFileMapping(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  const unsigned char* data_;
  std::size_t size_;
};

struct MappedPacks::Pack {
  PackFileMapping index;
  PackFileMapping pack;
  std::uint32_t count = 0;

  const unsigned char* fanout() const { return index.data() + kIndexHeader; }
  const unsigned char* ids() const { return fanout() + kFanout; }
  const unsigned char* offsets() const { return ids() + std::size_t(count) * (kHashSize + 4); }
  const unsigned char* large_offsets() const { return offsets() + std::size_t(count) * 4; }
  std::size_t large_offset_count() const {
    return (index.size() - 2 * kHashSize - (large_offsets() - index.data())) / 8;
  }
  std::uint64_t end() const { return pack.size() - kHashSize; }

  // The entry's offset in the pack, when the index lists the id. Ids are spread evenly, so the search starts where
  // the id's next bytes place it among its first byte's ids and widens from there: a few reads of the index instead
  // of a dozen scattered ones.
  std::optional<std::uint64_t> find(const unsigned char* id) const {
    std::uint32_t low = id[0] == 0 ? 0 : be32(fanout() + 4 * (id[0] - 1));
    std::uint32_t high = be32(fanout() + 4 * id[0]);
    if (low >= high || high > count) return std::nullopt;
    auto order_at = [&](std::uint32_t position) {
      return std::memcmp(ids() + std::size_t(position) * kHashSize, id, kHashSize);
    };
    const std::uint32_t guess = low + static_cast<std::uint32_t>((std::uint64_t{be32(id + 1)} * (high - low)) >> 32);
    const int at_guess = order_at(guess);
    if (at_guess == 0) return offset_of(guess);
    if (at_guess < 0) {
      low = guess + 1;
      for (std::uint64_t step = 1; step < high - guess; step *= 2) {
        const auto probe = static_cast<std::uint32_t>(guess + step);
        const int order = order_at(probe);
        if (order == 0) return offset_of(probe);
        if (order > 0) {
          high = probe;
          break;
        }
        low = probe + 1;
      }
    } else {
      high = guess;
      for (std::uint64_t step = 1; step <= guess - low; step *= 2) {
        const auto probe = static_cast<std::uint32_t>(guess - step);
        const int order = order_at(probe);
        if (order == 0) return offset_of(probe);
        if (order < 0) {
          low = probe + 1;
          break;
        }
        high = probe;
      }
    }
    while (low < high) {
      const std::uint32_t middle = low + (high - low) / 2;
      const int order = order_at(middle);
      if (order == 0) return offset_of(middle);
      if (order < 0) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    return std::nullopt;
  }

  std::optional<std::uint64_t> offset_of(std::uint32_t position) const {
    const std::uint32_t small = be32(offsets() + std::size_t(position) * 4);
    if ((small & 0x80000000u) == 0) return small;
    const std::size_t large = small & 0x7fffffffu;
    if (large >= large_offset_count()) return std::nullopt;
    const unsigned char* p = large_offsets() + large * 8;
    return (std::uint64_t(be32(p)) << 32) | be32(p + 4);
  }

  std::optional<EntryHeader> header_at(std::uint64_t offset) const {
    if (offset < kPackHeader || offset >= end()) return std::nullopt;
    const unsigned char* data = pack.data();
    EntryHeader header;
    std::uint64_t at = offset;
    unsigned char c = data[at++];
    header.type = (c >> 4) & 7;
    header.size = c & 0x0f;
    int shift = 4;
    while (c & 0x80) {
      if (at >= end() || shift > 57) return std::nullopt;
      c = data[at++];
      header.size |= std::uint64_t(c & 0x7f) << shift;
      shift += 7;
    }
    if (header.type == GIT_OBJECT_OFS_DELTA) {
      // The base's distance back from this entry: big-endian groups of 7 bits, each continuation adding one.
      if (at >= end()) return std::nullopt;
      c = data[at++];
      std::uint64_t distance = c & 0x7f;
      while (c & 0x80) {
        if (at >= end() || distance > (std::uint64_t(1) << 56)) return std::nullopt;
        c = data[at++];
        distance = ((distance + 1) << 7) | (c & 0x7f);
      }
      if (distance == 0 || distance > offset) return std::nullopt;
      header.base_offset = offset - distance;
    } else if (header.type == GIT_OBJECT_REF_DELTA) {
      if (end() - at < kHashSize) return std::nullopt;
      header.base_id = data + at;
      at += kHashSize;
    } else if (header.type < GIT_OBJECT_COMMIT || header.type > GIT_OBJECT_TAG) {
      return std::nullopt;
    }
    if (at >= end()) return std::nullopt;
    header.data_at = at;
    return header;
  }

  // The base entry of a delta in this pack; none for a base elsewhere (libgit2's to find).
  std::optional<std::uint64_t> base_of(const EntryHeader& header) const {
    if (header.type == GIT_OBJECT_OFS_DELTA) return header.base_offset;
    return find(header.base_id);
  }
};

struct MappedPacks::Base {
  std::size_t pack = std::numeric_limits<std::size_t>::max();
  std::uint64_t offset = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  std::string data;
};

MappedPacks::MappedPacks(std::shared_ptr<const Packs> maps)
    : maps_(std::move(maps)), inflater_(std::make_unique<z_stream>()) {
  inflater_ready_ = inflateInit(inflater_.get()) == Z_OK;
}

std::unique_ptr<MappedPacks> MappedPacks::sharing_maps() const {
  return std::unique_ptr<MappedPacks>(new MappedPacks(maps_));
}

MappedPacks::MappedPacks(const std::string& objects_dir) : MappedPacks(std::make_shared<const Packs>()) {
  auto packs = std::make_shared<Packs>();
  maps_ = packs;
  const std::string folder = objects_dir + "/pack";
  platform::DirPtr dir(::opendir(folder.c_str()));
  if (!dir) return;
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string_view name(item->d_name);
    if (!name.starts_with("pack-") || !name.ends_with(".idx")) continue;
    const std::string base = folder + "/" + std::string(name.substr(0, name.size() - 4));
    auto index = PackFileMapping::open(base + ".idx");
    auto pack = PackFileMapping::open(base + ".pack");
    if (!index || !pack) continue;
    // A version 2 index: header, fan-out, ids, checksums and offsets, large offsets, the pack's and its own hash.
    const unsigned char* idx = index->data();
    if (index->size() < kIndexHeader + kFanout + 2 * kHashSize || std::memcmp(idx, "\377tOc", 4) != 0 ||
        be32(idx + 4) != 2) {
      continue;
    }
    const unsigned char* fanout = idx + kIndexHeader;
    bool ordered = true;
    for (int i = 1; i < 256 && ordered; ++i) ordered = be32(fanout + 4 * (i - 1)) <= be32(fanout + 4 * i);
    const std::uint32_t count = be32(fanout + 4 * 255);
    const std::size_t fixed = kIndexHeader + kFanout + std::size_t(count) * (kHashSize + 8) + 2 * kHashSize;
    if (!ordered || index->size() < fixed || (index->size() - fixed) % 8 != 0) continue;
    // The pack: its header counts the same objects, and its trailing hash is the one the index records.
    const unsigned char* pk = pack->data();
    if (pack->size() < kPackHeader + kHashSize || std::memcmp(pk, "PACK", 4) != 0 ||
        (be32(pk + 4) != 2 && be32(pk + 4) != 3) || be32(pk + 8) != count ||
        std::memcmp(pk + pack->size() - kHashSize, idx + index->size() - 2 * kHashSize, kHashSize) != 0) {
      continue;
    }
    packs->push_back(std::make_unique<Pack>(Pack{std::move(*index), std::move(*pack), count}));
  }
}

MappedPacks::~MappedPacks() {
  if (inflater_ready_) inflateEnd(inflater_.get());
}

std::optional<MappedPacks::Entry> MappedPacks::find(const git_oid& id) const {
  const Packs& packs = *maps_;
  for (std::size_t i = 0; i < packs.size(); ++i) {
    if (const auto offset = packs[i]->find(id.id)) return Entry{i, *offset};
  }
  return std::nullopt;
}

std::optional<git_object_t> MappedPacks::type_at(const Entry& entry) const {
  if (!inflater_ready_) return std::nullopt;
  const Pack& pack = *(*maps_)[entry.pack];
  std::uint64_t offset = entry.offset;
  for (std::size_t step = 0; step < kMaxChain; ++step) {
    const auto header = pack.header_at(offset);
    if (!header) return std::nullopt;
    if (header->type != GIT_OBJECT_OFS_DELTA && header->type != GIT_OBJECT_REF_DELTA) {
      return static_cast<git_object_t>(header->type);
    }
    const auto base = pack.base_of(*header);
    if (!base) return std::nullopt;
    if (step == 0) {
      // The delta's data inflates to two complete size numbers (7 bits a byte, high bit: more) within its first
      // 16 bytes, the most libgit2 reads for them.
      if (inflateReset(inflater_.get()) != Z_OK) return std::nullopt;
      std::array<unsigned char, 16> out{};
      inflater_->next_in = const_cast<unsigned char*>(pack.pack.data() + header->data_at);
      inflater_->avail_in = static_cast<uInt>(std::min<std::uint64_t>(pack.end() - header->data_at, 4096));
      inflater_->next_out = out.data();
      inflater_->avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(inflater_.get(), Z_SYNC_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) return std::nullopt;
      const std::size_t produced = out.size() - inflater_->avail_out;
      int numbers = 0;
      for (std::size_t i = 0; i < produced && numbers < 2; ++i) {
        if ((out[i] & 0x80) == 0) ++numbers;
      }
      if (numbers != 2) return std::nullopt;
    }
    offset = *base;
  }
  return std::nullopt;
}

// Inflates the zlib data at `at` into `out`, which must come to exactly `size` bytes.
bool MappedPacks::inflate_at(const Pack& pack, std::uint64_t at, std::size_t size, std::string& out) const {
  if (inflateReset(inflater_.get()) != Z_OK) return false;
  out.resize(size + kInflateSlack);
  std::uint64_t available = pack.end() - at;
  inflater_->next_in = const_cast<unsigned char*>(pack.pack.data() + at);
  inflater_->next_out = reinterpret_cast<unsigned char*>(out.data());
  inflater_->avail_out = static_cast<uInt>(out.size());
  int rc = Z_OK;
  for (;;) {
    const auto chunk = static_cast<uInt>(std::min<std::uint64_t>(available, std::numeric_limits<uInt>::max()));
    inflater_->avail_in = chunk;
    rc = inflate(inflater_.get(), Z_FINISH);
    available -= chunk - inflater_->avail_in;
    if (rc != Z_BUF_ERROR || inflater_->avail_out == 0 || available == 0) break;
  }
  if (rc != Z_STREAM_END || inflater_->total_out != size) return false;
  out.resize(size);
  return true;
}

std::optional<git_object_t> MappedPacks::read_at(const Entry& entry, std::string& out) const {
  if (!inflater_ready_ || entry.pack >= maps_->size()) return std::nullopt;
  const Pack& pack = *(*maps_)[entry.pack];
  if (bases_.empty()) bases_.resize(kBaseSlots);
  auto slot_of = [&](std::uint64_t offset) -> Base& { return bases_[(offset ^ (offset >> 8)) % kBaseSlots]; };
  auto cached = [&](std::uint64_t offset) -> const Base* {
    const Base& base = slot_of(offset);
    return base.pack == entry.pack && base.offset == offset ? &base : nullptr;
  };

  // Down the chain to a whole object or a base kept from an earlier read.
  chain_.clear();
  std::uint64_t offset = entry.offset;
  git_object_t type = GIT_OBJECT_INVALID;
  bool from_cache = false;
  for (;;) {
    if (chain_.size() == kMaxChain) return std::nullopt;
    if (const Base* base = cached(offset)) {
      type = base->type;
      out = base->data;
      from_cache = true;
      break;
    }
    const auto header = pack.header_at(offset);
    if (!header) return std::nullopt;
    if (header->type != GIT_OBJECT_OFS_DELTA && header->type != GIT_OBJECT_REF_DELTA) {
      type = static_cast<git_object_t>(header->type);
      if (header->size > std::numeric_limits<std::uint32_t>::max() ||
          !inflate_at(pack, header->data_at, static_cast<std::size_t>(header->size), out)) {
        return std::nullopt;
      }
      break;
    }
    const auto base = pack.base_of(*header);
    if (!base) return std::nullopt;
    chain_.push_back(offset);
    offset = *base;
  }
  // Bases that others build on are kept; the answer itself is not (a walk reads each commit once).
  auto keep = [&](std::uint64_t at) {
    if (out.size() > kLargestKeptBase) return;
    Base& slot = slot_of(at);
    slot.pack = entry.pack;
    slot.offset = at;
    slot.type = type;
    slot.data = out;
  };
  if (!chain_.empty() && !from_cache) keep(offset);
  for (std::size_t i = chain_.size(); i-- > 0;) {
    const auto delta = pack.header_at(chain_[i]);
    if (!delta || delta->size > std::numeric_limits<std::uint32_t>::max() ||
        !inflate_at(pack, delta->data_at, static_cast<std::size_t>(delta->size), delta_) ||
        !apply_delta(out, delta_, scratch_)) {
      return std::nullopt;
    }
    out.swap(scratch_);
    if (i > 0) keep(chain_[i]);
  }
  return type;
}

}  // namespace ruvo::git
