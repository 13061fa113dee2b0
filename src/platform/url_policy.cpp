#include "platform/url_policy.hpp"
#include "base/result.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

namespace ruvo::platform {
namespace {

// A Unicode word character: letters, marks, decimal digits, connector punctuation and the joiners.
bool is_word_char(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL)) return true;
  switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// Reads one code point at `at`; none when the bytes are not UTF-8.
bool next_code_point(std::string_view text, std::size_t& at, UChar32& c) {
  int32_t i = static_cast<int32_t>(at);
  const auto length = static_cast<int32_t>(text.size());
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, length, c);
  at = static_cast<std::size_t>(i);
  return c >= 0;
}

}  // namespace

bool url_may_be_opened(std::string_view url) {
  static constexpr std::array<std::string_view, 4> prefixes = {"mailto:", "tel:", "http://", "https://"};
  for (const auto prefix : prefixes) {
    if (url.substr(0, prefix.size()) != prefix) continue;
    // One or more word characters, then any one character other than a line feed. Backtracking cannot help the
    // match: when a word character follows the first one it serves as the "any" character itself.
    std::size_t at = prefix.size();
    UChar32 c = 0;
    if (at >= url.size() || !next_code_point(url, at, c) || !is_word_char(c)) continue;
    if (at >= url.size() || !next_code_point(url, at, c) || c == '\n') continue;
    return true;
  }
  return false;
}

ruvo::Result<void, std::string> check_url_may_be_opened(std::string_view url) {
  // The address goes on as C text: a NUL would cut it short after the check.
  if (url.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("data contained a nul byte that could not be represented as a string"));
  }
  if (url_may_be_opened(url)) return {};
  return std::unexpected(std::string(
      "Not allowed to open this address: only http, https, mailto and tel addresses can be opened"));
}

}  // namespace ruvo::platform
