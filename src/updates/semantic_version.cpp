/*
 * Parses version text into numbers and identifier lists, and defines a total order over the
 * result. VersionParser walks the text once with a single cursor, and each helper either moves
 * past what it accepted or returns an error that names the part being read. Comparison works on
 * the parsed parts, from the three numbers down to the build metadata, and stops at the first
 * difference. Identifiers stay as text throughout, so their numeric values have no upper limit.
 */
#include "updates/semantic_version.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace ruvo::updates {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

std::string describe_char(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return "end of input";
  return fmt::format("character '{}'", text[pos]);
}

// Works on a view, so the text must outlive the parser. The version it returns owns copies of its
// identifiers. The cursor only moves forward, which makes an instance good for one parse.
class VersionParser {
 public:
  explicit VersionParser(std::string_view text) : text_(text) {}

  Result<SemanticVersion> parse() {
    if (text_.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
    SemanticVersion version;
    RUVO_ASSIGN_OR_RETURN(major, number("major"));
    version.major = *major;
    RUVO_RETURN_IF_ERROR(expect_dot("major"));
    RUVO_ASSIGN_OR_RETURN(minor, number("minor"));
    version.minor = *minor;
    RUVO_RETURN_IF_ERROR(expect_dot("minor"));
    RUVO_ASSIGN_OR_RETURN(patch, number("patch"));
    version.patch = *patch;
    // Only the first hyphen after the patch number is a separator. Later ones belong to
    // identifiers, so "1.0.0-a-b" has the single pre-release identifier "a-b".
    if (pos_ < text_.size() && text_[pos_] == '-') {
      ++pos_;
      RUVO_ASSIGN_OR_RETURN(ids, identifiers("pre-release identifier", true));
      version.pre_release = std::move(*ids);
    }
    // Looked for after the pre-release part, whose identifiers can't contain '+'. In "1.0.0+a-b"
    // the hyphen is therefore part of the build identifier.
    if (pos_ < text_.size() && text_[pos_] == '+') {
      ++pos_;
      RUVO_ASSIGN_OR_RETURN(ids, identifiers("build metadata", false));
      version.build = std::move(*ids);
    }
    if (pos_ != text_.size()) {
      return std::unexpected(fmt::format("unexpected {} after patch version number", describe_char(text_, pos_)));
    }
    return version;
  }

 private:
  Result<std::uint64_t> number(std::string_view what) {
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      const std::uint64_t digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying, because unsigned overflow would wrap silently. With value
      // 1844674407370955161, the digit 5 still fits and gives the 64-bit maximum, while 6 is
      // refused.
      if (value > (UINT64_MAX - digit) / 10) {
        return std::unexpected(fmt::format("value of {} version number exceeds u64::MAX", what));
      }
      value = value * 10 + digit;
      ++pos_;
    }
    if (pos_ == start) {
      return std::unexpected(
          fmt::format("unexpected {} while parsing {} version number", describe_char(text_, pos_), what));
    }
    // A lone "0" passes and "01" doesn't. The check needs the full digit run, so it waits until
    // the loop is done.
    if (pos_ - start > 1 && text_[start] == '0') {
      return std::unexpected(fmt::format("invalid leading zero in {} version number", what));
    }
    return value;
  }

  Result<void> expect_dot(std::string_view after) {
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      return {};
    }
    return std::unexpected(
        fmt::format("unexpected {} after {} version number", describe_char(text_, pos_), after));
  }

  // Reads one or more dot-separated identifiers. An empty one is an error, which covers "1.0.0-",
  // "1.0.0-a..b" and a trailing dot.
  Result<std::vector<std::string>> identifiers(std::string_view what, bool numeric_without_leading_zero) {
    std::vector<std::string> list;
    while (true) {
      const std::size_t start = pos_;
      while (pos_ < text_.size() && is_identifier_char(text_[pos_])) ++pos_;
      const std::string_view id = text_.substr(start, pos_ - start);
      if (id.empty()) return std::unexpected(fmt::format("empty identifier segment in {}", what));
      // "1.0.0-01" is refused, but "1.0.0-0a" is fine because it isn't purely numeric. Build
      // metadata passes false, so "1.0.0+01" is accepted.
      if (numeric_without_leading_zero && id.size() > 1 && id[0] == '0' && all_digits(id)) {
        return std::unexpected(fmt::format("invalid leading zero in {}", what));
      }
      list.emplace_back(id);
      if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        continue;
      }
      return list;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Numeric text compared by value without converting: leading zeros ignored, then length, then digits.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  // Once leading zeros are gone, the longer text is the larger number: "10" beats "9" on length
  // alone, though plain text order would say otherwise. With equal lengths, text order and numeric
  // order agree. The strip keeps a last zero, so "000" becomes "0".
  const std::string_view sa = strip(a);
  const std::string_view sb = strip(b);
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  if (auto c = sa.compare(sb); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

// Numeric identifiers rank below the others. With length_breaks_ties, equal values such as "7" and
// "007" still differ, and the longer one ranks higher; this keeps distinct build identifiers from
// comparing equal.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b, bool length_breaks_ties) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  if (na && nb) {
    if (auto c = compare_numeric(a, b); c != 0) return c;
    return length_breaks_ties ? a.size() <=> b.size() : std::strong_ordering::equal;
  }
  if (na) return std::strong_ordering::less;
  if (nb) return std::strong_ordering::greater;
  if (auto c = a.compare(b); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                   bool length_breaks_ties) {
  const std::size_t shared = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (auto c = compare_identifier(a[i], b[i], length_breaks_ties); c != 0) return c;
  }
  // All shared positions are equal here, so the longer list wins: "alpha" ranks below "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) { return VersionParser(text).parse(); }

// Example of the resulting order: 1.0.0-alpha, 1.0.0, 1.0.0+1, 1.0.0+2. Since build metadata
// counts, a caller that requires "greater" treats 1.0.0+2 as newer than 1.0.0+1.
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release ranks below the release itself.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // No tie break by length is needed, because the parser has already refused leading zeros in
  // numeric pre-release identifiers.
  if (auto c = compare_lists(a.pre_release, b.pre_release, false); c != 0) return c;
  // Build metadata counts too: none ranks below some.
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_lists(a.build, b.build, true);
}

}  // namespace ruvo::updates
