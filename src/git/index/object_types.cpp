#include "git/index/object_types.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "git/binary_fields.hpp"
#include "platform/file_io.hpp"

namespace ruvo::git {
namespace {

constexpr std::size_t kIndexHeader = 8;              // "\377tOc" and version 2
constexpr std::size_t kFanout = 256 * 4;
constexpr std::size_t kPackHeader = 12;              // "PACK", version, object count
constexpr int kMaxChain = 10000;                     // a longer chain is left to libgit2

}  // namespace

// A read-only mapping of a whole file. Pack files and their indexes are never rewritten in place (git and libgit2
// replace them by renaming), which is also how libgit2 itself maps them. (Outside the unnamed namespace:
// StoredObjectTypes::Pack holds two.)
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

struct StoredObjectTypes::Pack {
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

  // The entry's offset in the pack, when the index lists the id.
  std::optional<std::uint64_t> find(const unsigned char* id) const {
    const std::uint32_t low = id[0] == 0 ? 0 : be32(fanout() + 4 * (id[0] - 1));
    std::uint32_t high = be32(fanout() + 4 * id[0]);
    std::uint32_t first = low;
    while (first < high) {
      const std::uint32_t middle = first + (high - first) / 2;
      const int order = std::memcmp(ids() + std::size_t(middle) * kHashSize, id, kHashSize);
      if (order == 0) return offset_of(middle);
      if (order < 0) {
        first = middle + 1;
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

  // Follows delta entries from `offset` to a whole object and answers its type. The first delta's data must begin
  // with a readable header (the base and result sizes), which libgit2 inflates for the object's size.
  std::optional<git_object_t> type_at(std::uint64_t offset, z_stream& inflater) const {
    const std::uint64_t end = pack.size() - kHashSize;
    for (int step = 0; step < kMaxChain; ++step) {
      if (offset < kPackHeader || offset >= end) return std::nullopt;
      const unsigned char* data = pack.data();
      std::uint64_t at = offset;
      unsigned char c = data[at++];
      const int type = (c >> 4) & 7;
      int shift = 4;
      while (c & 0x80) {  // the rest of the size, which only a whole read needs
        if (at >= end || shift > 60) return std::nullopt;
        c = data[at++];
        shift += 7;
      }
      switch (type) {
        case GIT_OBJECT_COMMIT:
        case GIT_OBJECT_TREE:
        case GIT_OBJECT_BLOB:
        case GIT_OBJECT_TAG:
          return static_cast<git_object_t>(type);
        case GIT_OBJECT_OFS_DELTA: {
          // The base's distance back from this entry: big-endian groups of 7 bits, each continuation adding one.
          if (at >= end) return std::nullopt;
          c = data[at++];
          std::uint64_t distance = c & 0x7f;
          while (c & 0x80) {
            if (at >= end || distance > (std::uint64_t(1) << 56)) return std::nullopt;
            c = data[at++];
            distance = ((distance + 1) << 7) | (c & 0x7f);
          }
          if (distance == 0 || distance > offset) return std::nullopt;
          if (step == 0 && !delta_header_reads(at, end, inflater)) return std::nullopt;
          offset -= distance;
          break;
        }
        case GIT_OBJECT_REF_DELTA: {
          if (end - at < kHashSize) return std::nullopt;
          const auto base = find(data + at);
          if (!base) return std::nullopt;  // a base elsewhere: libgit2's to find
          if (step == 0 && !delta_header_reads(at + kHashSize, end, inflater)) return std::nullopt;
          offset = *base;
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // The compressed delta at `at` inflates to two complete size numbers (7 bits a byte, high bit: more) within its
  // first 16 bytes, the most libgit2 reads for them.
  bool delta_header_reads(std::uint64_t at, std::uint64_t end, z_stream& inflater) const {
    if (at >= end || inflateReset(&inflater) != Z_OK) return false;
    std::array<unsigned char, 16> out{};
    inflater.next_in = const_cast<unsigned char*>(pack.data() + at);
    inflater.avail_in = static_cast<uInt>(std::min<std::uint64_t>(end - at, 4096));
    inflater.next_out = out.data();
    inflater.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&inflater, Z_SYNC_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) return false;
    const std::size_t produced = out.size() - inflater.avail_out;
    int numbers = 0;
    for (std::size_t i = 0; i < produced && numbers < 2; ++i) {
      if ((out[i] & 0x80) == 0) ++numbers;
    }
    return numbers == 2;
  }
};

StoredObjectTypes::StoredObjectTypes(const std::string& objects_dir)
    : objects_fd_(::open(objects_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
      inflater_(std::make_unique<z_stream>()) {
  inflater_ready_ = inflateInit(inflater_.get()) == Z_OK;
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
    packs_.push_back(std::make_unique<Pack>(Pack{std::move(*index), std::move(*pack), count}));
  }
}

StoredObjectTypes::~StoredObjectTypes() {
  if (inflater_ready_) inflateEnd(inflater_.get());
}

std::optional<git_object_t> StoredObjectTypes::type_of(const git_oid& id) const {
  if (!inflater_ready_) return std::nullopt;
  // Packs first, as libgit2 asks its backends.
  for (const auto& pack : packs_) {
    if (const auto offset = pack->find(id.id)) return pack->type_at(*offset, *inflater_);
  }
  return loose_type(id);
}

// A loose object: zlib data beginning "<type> <size>" NUL.
std::optional<git_object_t> StoredObjectTypes::loose_type(const git_oid& id) const {
  std::array<char, GIT_OID_HEXSZ + 1> hex{};
  git_oid_tostr(hex.data(), hex.size(), &id);
  std::array<char, GIT_OID_HEXSZ + 2> path{};  // "xx/yyyy..." below the object folder
  std::memcpy(path.data(), hex.data(), 2);
  path[2] = '/';
  std::memcpy(path.data() + 3, hex.data() + 2, GIT_OID_HEXSZ - 2);
  if (objects_fd_.get() < 0) return std::nullopt;
  const platform::UniqueFd fd(::openat(objects_fd_.get(), path.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::array<unsigned char, 1024> compressed{};
  const ssize_t length = ::pread(fd.get(), compressed.data(), compressed.size(), 0);
  if (length <= 0 || inflateReset(inflater_.get()) != Z_OK) return std::nullopt;
  std::array<char, 64> out{};
  inflater_->next_in = compressed.data();
  inflater_->avail_in = static_cast<uInt>(length);
  inflater_->next_out = reinterpret_cast<unsigned char*>(out.data());
  inflater_->avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(inflater_.get(), Z_SYNC_FLUSH);
  if (rc != Z_OK && rc != Z_STREAM_END) return std::nullopt;
  const std::string_view header(out.data(), out.size() - inflater_->avail_out);
  const std::size_t nul = header.find('\0');
  const std::size_t space = header.find(' ');
  if (nul == std::string_view::npos || space == std::string_view::npos || space > nul) return std::nullopt;
  const std::string_view size = header.substr(space + 1, nul - space - 1);
  if (size.empty() || size.size() > 18 || size.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view type = header.substr(0, space);
  if (type == "blob") return GIT_OBJECT_BLOB;
  if (type == "tree") return GIT_OBJECT_TREE;
  if (type == "commit") return GIT_OBJECT_COMMIT;
  if (type == "tag") return GIT_OBJECT_TAG;
  return std::nullopt;
}

}  // namespace ruvo::git
