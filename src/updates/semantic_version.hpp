#pragma once
// Semantic versions (SemVer 2.0.0), parsed strictly: three dot-separated numbers without leading zeros, an optional
// "-" pre-release part and an optional "+" build part; no "v", no white space.
//
// Ordering: major, minor, patch by value; a pre-release ranks below the same version without one, its identifiers
// compared left to right (numeric ones by value and below alphanumeric ones, alphanumeric ones in ASCII order, a
// longer list above a prefix of it). When everything else is equal the build part decides too: none ranks below
// some, and build identifiers compare like pre-release ones (numeric ones by value, then by length).
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ruvo::updates {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
};

// The parser's sentence on failure ("unexpected character 'v' while parsing major version number").
Result<SemanticVersion> parse_semantic_version(std::string_view text);

std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace ruvo::updates
