#pragma once
// Text helpers shared by every subsystem: UTF-8 checks and Unicode white space.
#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo::text {

bool is_valid_utf8(std::string_view bytes);

// Calls fn(code_point, bytes) for each character in turn; a byte sequence that is not UTF-8 comes as code point -1.
template <typename F>
void for_each_code_point(std::string_view utf8, F&& fn) {
  const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, length, c);
    fn(static_cast<int32_t>(c), utf8.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
}

// Bytes that are not UTF-8 become U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Removes Unicode White_Space characters (not only ASCII) at both ends; the input must be UTF-8.
std::string trim(std::string_view utf8);
std::string trim_end(std::string_view utf8);

// ASCII-only lower-casing, for names that are compared without regard to ASCII case.
std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);

// Full Unicode lower-casing (root locale, so no language-specific rules); the input must be UTF-8.
std::string to_lower(std::string_view utf8);

// Bytes as printable ASCII, for text that may not be UTF-8 (paths in messages): printable ASCII stays, except that
// backslash and both quotes are escaped; tab, CR and LF become \t \r \n; every other byte becomes \xNN.
std::string escape_bytes(std::string_view bytes);

// Appends `value` as a JSON string exactly as the JSON library writes it in compact form: UTF-8 kept as it is, '"' and
// '\' escaped, control characters as their short escapes or as \u00xx. False (and nothing appended) when `value` is
// not valid UTF-8. For writers that produce JSON text without building a document first.
bool append_json_string(std::string& out, std::string_view value);

// The items with `separator` between each two.
std::string join(const std::vector<std::string>& items, std::string_view separator);

// Decodes one name or value of a form-encoded query: "+" is a space, "%XX" a byte; a "%" without two hex digits
// stays as it is. The result is bytes, not checked as UTF-8.
std::string form_decode(std::string_view text);

// "<strerror text> (os error N)", the form in which system errors reach the page.
std::string os_error_text(int error_number);

}  // namespace ruvo::text
