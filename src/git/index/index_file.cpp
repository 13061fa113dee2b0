#include "git/index/index_file.hpp"

#include <git2.h>

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "git/binary_fields.hpp"

namespace ruvo::git {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kFixedEntrySize = 62;  // stat data, mode, ids, object id and flags
constexpr std::uint16_t kStageMask = 0x3000;

// The first record of the cache-tree extension describes the root: "" NUL, "<entries> <subtrees>\n", and the tree
// id when <entries> is not negative (a negative count marks it invalid).
std::optional<git_oid> root_of_cache_tree(const unsigned char* data, std::size_t size) {
  if (size == 0 || data[0] != '\0') return std::nullopt;
  const char* text = reinterpret_cast<const char*>(data) + 1;
  const char* end = reinterpret_cast<const char*>(data) + size;
  long entries = 0;
  auto parsed = std::from_chars(text, end, entries);
  if (parsed.ec != std::errc() || entries < 0) return std::nullopt;
  const char* newline = static_cast<const char*>(std::memchr(parsed.ptr, '\n', end - parsed.ptr));
  if (newline == nullptr || end - (newline + 1) < static_cast<std::ptrdiff_t>(kHashSize)) return std::nullopt;
  git_oid id;
  std::memcpy(id.id, newline + 1, kHashSize);
  return id;
}

}  // namespace

bool index_checksum_matches(std::string_view bytes) {
  if (bytes.size() < kHashSize) return false;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  const std::size_t end = bytes.size() - kHashSize;
  return EVP_Digest(bytes.data(), end, digest.data(), &length, EVP_sha1(), nullptr) == 1 && length == kHashSize &&
         std::memcmp(digest.data(), bytes.data() + end, kHashSize) == 0;
}

std::optional<IndexFileFacts> parse_verified_index_file(std::string_view bytes) {
  if (!index_checksum_matches(bytes)) return std::nullopt;
  return parse_index_file(bytes);
}

std::optional<IndexFileFacts> parse_index_file(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < kHeaderSize + kHashSize || std::memcmp(data, "DIRC", 4) != 0) return std::nullopt;
  const std::uint32_t version = be32(data + 4);
  if (version < 2 || version > 4) return std::nullopt;
  const std::uint32_t count = be32(data + 8);
  const std::size_t end = bytes.size() - kHashSize;

  IndexFileFacts facts;
  facts.version = version;
  std::memcpy(facts.checksum.data(), data + end, kHashSize);
  facts.entries.reserve(count);
  // Every name of versions 2 and 3 is stored whole after its entry's fixed part, so what is left of the file bounds
  // their total: one allocation instead of a string doubling (and copying) its way up to megabytes.
  if (version < 4 && end - kHeaderSize > std::size_t{count} * kFixedEntrySize) {
    facts.names.reserve(end - kHeaderSize - std::size_t{count} * kFixedEntrySize);
  }
  std::string previous;  // version 4 names are stored relative to the previous one
  std::size_t at = kHeaderSize;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (end - at < kFixedEntrySize) return std::nullopt;
    const unsigned char* raw = data + at;
    IndexFileEntry entry;
    entry.file_offset = static_cast<std::uint32_t>(at);
    entry.ctime_sec = be32(raw);
    entry.ctime_nsec = be32(raw + 4);
    entry.mtime_sec = be32(raw + 8);
    entry.mtime_nsec = be32(raw + 12);
    entry.dev = be32(raw + 16);
    entry.ino = be32(raw + 20);
    entry.mode = be32(raw + 24);
    entry.uid = be32(raw + 28);
    entry.gid = be32(raw + 32);
    entry.size = be32(raw + 36);
    std::memcpy(entry.id.id, raw + 40, kHashSize);
    entry.flags = be16(raw + 60);
    if (entry.flags & kStageMask) facts.has_conflicts = true;
    std::size_t fixed = kFixedEntrySize;
    if (version >= 3 && (entry.flags & kExtendedFlag)) {
      if (end - at < fixed + 2) return std::nullopt;
      entry.extended_flags = be16(raw + 62);
      if (entry.extended_flags & kIndexIntentToAdd) facts.has_intent_to_add = true;
      fixed += 2;
    }
    std::size_t name = at + fixed;
    std::size_t drop = 0;
    if (version == 4) {
      // A varint (bytes to drop from the end of the previous name), then the NUL-terminated rest.
      if (name >= end) return std::nullopt;
      unsigned char c = data[name++];
      drop = c & 0x7f;
      while (c & 0x80) {
        if (name >= end || drop > previous.size()) return std::nullopt;
        c = data[name++];
        drop = ((drop + 1) << 7) | (c & 0x7f);
      }
      if (drop > previous.size()) return std::nullopt;
    }
    if (name >= end) return std::nullopt;
    const void* nul = std::memchr(data + name, '\0', end - name);
    if (nul == nullptr) return std::nullopt;
    const std::size_t name_end = static_cast<const unsigned char*>(nul) - data;
    const std::string_view stored(reinterpret_cast<const char*>(data) + name, name_end - name);
    entry.name_offset = static_cast<std::uint32_t>(facts.names.size());
    if (version == 4) {
      previous.resize(previous.size() - drop);
      previous.append(stored);
      facts.names.append(previous);
      entry.name_length = static_cast<std::uint32_t>(previous.size());
      at = name_end + 1;
    } else {
      facts.names.append(stored);
      entry.name_length = static_cast<std::uint32_t>(stored.size());
      // Versions 2 and 3 pad each entry with 1 to 8 NUL bytes to a multiple of 8.
      at += (fixed + stored.size() + 8) & ~std::size_t(7);
    }
    if (at > end) return std::nullopt;
    facts.entries.push_back(entry);
  }

  while (at < end) {
    if (end - at < 8) return std::nullopt;
    const unsigned char* signature = data + at;
    const std::uint32_t size = be32(data + at + 4);
    if (end - at - 8 < size) return std::nullopt;
    // Extensions whose signature does not start with a capital letter must be understood to read the index.
    if (signature[0] < 'A' || signature[0] > 'Z') facts.has_required_extension = true;
    IndexFileExtension& extension = facts.extensions.emplace_back();
    std::memcpy(extension.signature.data(), signature, 4);
    extension.data_offset = static_cast<std::uint32_t>(at + 8);
    extension.size = size;
    if (std::memcmp(signature, "TREE", 4) == 0) facts.cache_tree_root = root_of_cache_tree(data + at + 8, size);
    at += 8 + size;
  }
  return facts;
}

std::optional<git_oid> complete_cache_tree(const IndexFileFacts& facts) {
  if (facts.has_conflicts || facts.has_intent_to_add || facts.has_required_extension) return std::nullopt;
  return facts.cache_tree_root;
}

}  // namespace ruvo::git
