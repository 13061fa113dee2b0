#include "base/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>

#include <fmt/core.h>

namespace ruvo::text {

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const std::size_t length = bytes.size();
  std::size_t i = 0;
  while (i < length) {
    if (s[i] < 0x80) {
      // Diffs and paths are mostly ASCII: eight bytes at a time while no byte has its high bit set.
      std::uint64_t word = 0;
      if (length - i >= sizeof word) {
        std::memcpy(&word, s + i, sizeof word);
        if ((word & 0x8080808080808080ULL) == 0) {
          i += sizeof word;
          continue;
        }
      }
      ++i;
      continue;
    }
    // One code point; a sequence is at most four bytes long, so the view never needs to be longer.
    const uint8_t* at = s + i;
    const auto rest = static_cast<int32_t>(std::min<std::size_t>(length - i, 4));
    int32_t used = 0;
    UChar32 c;
    U8_NEXT(at, used, rest, c);
    if (c < 0) return false;
    i += static_cast<std::size_t>(used);
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_code_point(bytes, [&](int32_t c, std::string_view character) {
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(character);
    }
  });
  return out;
}

namespace {

// Byte offset of the first character that is not white space, scanning forward.
size_t first_non_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0;
  const auto length = static_cast<int32_t>(s.size());
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, length, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return start;
  }
  return s.size();
}

// Byte offset just past the last character that is not white space.
size_t end_of_non_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto i = static_cast<int32_t>(s.size());
  while (i > 0) {
    const int32_t end = i;
    UChar32 c;
    U8_PREV(p, 0, i, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return end;
  }
  return 0;
}

}  // namespace

std::string trim(std::string_view utf8) {
  const size_t begin = first_non_space(utf8);
  if (begin == utf8.size()) return {};
  const size_t end = end_of_non_space(utf8);
  return std::string(utf8.substr(begin, end - begin));
}

std::string trim_end(std::string_view utf8) { return std::string(utf8.substr(0, end_of_non_space(utf8))); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string to_lower(std::string_view utf8) {
  // ASCII needs no tables, and most names and source lines are ASCII.
  bool ascii = true;
  for (const char ch : utf8) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ascii_lower(utf8);

  UErrorCode status = U_ZERO_ERROR;
  static thread_local std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> owned(
      ucasemap_open("", U_FOLD_CASE_DEFAULT, &status), &ucasemap_close);
  UCaseMap* map = owned.get();
  if (map == nullptr || utf8.size() > static_cast<size_t>(INT32_MAX / 4)) return std::string(utf8);
  std::string out(utf8.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t written = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                                 static_cast<int32_t>(utf8.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<size_t>(written));
      continue;
    }
    if (U_FAILURE(status)) return std::string(utf8);
    out.resize(static_cast<size_t>(written));
    return out;
  }
  return std::string(utf8);
}

namespace {

// Whether one of eight bytes may need a JSON escape: a quote, a backslash or a control character (below 0x20). Bytes
// from 0x80 up never count. A true answer may be wrong (the byte-wise test then decides), a false one never is.
bool word_may_need_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const auto has_zero_byte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighBits) != 0; };
  return has_zero_byte(word ^ (kOnes * '"')) || has_zero_byte(word ^ (kOnes * '\\')) ||
         ((word - kOnes * 0x20) & ~word & kHighBits) != 0;
}

}  // namespace

bool append_json_string(std::string& out, std::string_view value) {
  if (!is_valid_utf8(value)) return false;
  out += '"';
  // Runs of characters that need no escape are copied whole; lines of code are mostly such runs, so they are
  // stepped over eight bytes at a time.
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    while (value.size() - i >= sizeof(std::uint64_t)) {
      std::uint64_t word = 0;
      std::memcpy(&word, value.data() + i, sizeof word);
      if (word_may_need_escape(word)) break;
      i += sizeof word;
    }
    if (i == value.size()) break;
    const char ch = value[i];
    if (ch != '"' && ch != '\\' && static_cast<unsigned char>(ch) >= 0x20) continue;
    out.append(value.substr(plain_from, i - plain_from));
    plain_from = i + 1;
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(ch)));
    }
  }
  out.append(value.substr(plain_from));
  out += '"';
  return true;
}

std::string escape_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    switch (b) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      default:
        if (b >= 0x20 && b <= 0x7e) {
          out += c;
        } else {
          out += fmt::format("\\x{:02x}", b);
        }
    }
  }
  return out;
}

std::string os_error_text(int error_number) {
  char buffer[256];
  const char* message = strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", message, error_number);
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

namespace {
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
               hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace ruvo::text
