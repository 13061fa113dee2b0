#pragma once
// Fields of git's binary files (the index, pack indexes, the commit-graph): object ids of the SHA-1 format and
// big-endian integers.
#include <cstddef>
#include <cstdint>

namespace ruvo::git {

inline constexpr std::size_t kHashSize = 20;
// An index entry's flag for a second flags field (index version 3 and later).
inline constexpr std::uint16_t kExtendedFlag = 0x4000;

inline std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
inline std::uint64_t be64(const unsigned char* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

}  // namespace ruvo::git
