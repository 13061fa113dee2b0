#pragma once
// Facts read straight from an on-disk index file (git's documented "DIRC" format, versions 2 to 4), for the
// shortcuts of status: the cached tree of the whole index, the entries with their stat data, and whether anything
// (conflicts, intent-to-add entries, a split or sparse index) makes the cached tree an incomplete picture.
#include <git2.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/large_pages.hpp"

namespace ruvo::git {

struct IndexFileEntry {
  std::uint32_t ctime_sec = 0;
  std::uint32_t ctime_nsec = 0;
  std::uint32_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;
  std::uint32_t dev = 0;
  std::uint32_t ino = 0;
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t size = 0;
  git_oid id{};
  std::uint16_t flags = 0;
  std::uint16_t extended_flags = 0;
  std::uint32_t name_offset = 0;  // into IndexFileFacts::names
  std::uint32_t name_length = 0;
  std::uint32_t file_offset = 0;  // where the entry starts in the file

  int stage() const { return (flags >> 12) & 3; }
};

// One extension block after the entries: its four-byte signature and where its data lies in the file.
struct IndexFileExtension {
  std::array<char, 4> signature{};
  std::uint32_t data_offset = 0;
  std::uint32_t size = 0;
};

struct IndexFileFacts {
  std::uint32_t version = 0;
  std::array<unsigned char, 20> checksum{};  // the file's trailing hash, as git_index_checksum reports it
  std::optional<git_oid> cache_tree_root;    // the tree of all entries, when the cache-tree extension has it valid
  bool has_conflicts = false;
  bool has_intent_to_add = false;
  bool has_required_extension = false;  // "link" (split index), "sdir" (sparse index) ...
  // Both are written once, megabytes at a time for a large index: held in large pages.
  std::vector<IndexFileEntry, platform::LargePageAllocator<IndexFileEntry>> entries;
  std::vector<IndexFileExtension> extensions;  // in file order
  std::basic_string<char, std::char_traits<char>, platform::LargePageAllocator<char>> names;  // every path, back to back

  std::string_view name(const IndexFileEntry& entry) const {
    return std::string_view(names).substr(entry.name_offset, entry.name_length);
  }
};

inline constexpr std::uint16_t kIndexSkipWorktree = 0x4000;  // extended flags
inline constexpr std::uint16_t kIndexIntentToAdd = 0x2000;

// None when the bytes are not a complete index of version 2, 3 or 4 (a truncated or foreign file).
std::optional<IndexFileFacts> parse_index_file(std::string_view bytes);

// Whether the trailing hash is the SHA-1 of everything before it, as git and libgit2 check it.
bool index_checksum_matches(std::string_view bytes);

// parse_index_file of bytes whose checksum matches: a read torn by a writer that rewrote the file in place meanwhile
// is none, never a mix of two versions (its trailer may still equal the one libgit2 loaded).
std::optional<IndexFileFacts> parse_verified_index_file(std::string_view bytes);

// The tree of the whole index when the entries are fully described by it: a valid cache-tree root, no conflicts,
// no intent-to-add entries, no required extensions.
std::optional<git_oid> complete_cache_tree(const IndexFileFacts& facts);

}  // namespace ruvo::git
