/*
 * Reads one JSON document from text, refusing duplicate object keys, malformed UTF-8, excessive
 * nesting and anything after the value. Reader is a recursive descent parser: read_value looks at
 * one character and hands over to the method for that kind of value, and arrays and objects call
 * it again one level deeper. The methods share one cursor, pos_, which each leaves just past what
 * it consumed. On an error the cursor stays at the offending place, and fail turns it into a line
 * and column.
 */
#include "updates/strict_json.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>

namespace ruvo::updates {
namespace {

// Holds only a view of the text, which must stay alive until read_document returns. An instance
// serves one document, since the cursor is never reset.
class Reader {
 public:
  Reader(std::string_view text, std::size_t container_levels) : text_(text), container_levels_(container_levels) {}

  // Blanks are skipped on both sides of the value, so reaching the end of the text proves that
  // nothing else follows it.
  Result<Json> read_document() {
    skip_blanks();
    auto value = read_value(0);
    if (!value) return value;
    skip_blanks();
    if (pos_ != text_.size()) return fail("trailing characters");
    return value;
  }

 private:
  std::unexpected<std::string> fail(std::string_view message) const {
    // Line and column of the last character looked at, counted from 1.
    std::size_t line = 1;
    std::size_t column = 0;
    const std::size_t end = std::min(pos_, text_.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    if (pos_ < text_.size() && text_[pos_] != '\n') ++column;
    return std::unexpected(fmt::format("{} at line {} column {}", message, line, column));
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Has no bounds check, so at_end must be ruled out first.
  char peek() const { return text_[pos_]; }

  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // Two limits apply. kMaxJsonDepth bounds the recursion for values of every kind, while
  // container_levels_ counts only arrays and objects: with a limit of 1, [1] is accepted and [[1]]
  // is refused, because the inner array would be level 2.
  Result<Json> read_value(std::size_t depth) {
    if (depth > kMaxJsonDepth) return fail("recursion limit exceeded");
    if (at_end()) return fail("EOF while parsing a value");
    // The outermost value is level 1.
    if ((peek() == '{' || peek() == '[') && depth + 1 > container_levels_) return fail("recursion limit exceeded");
    switch (peek()) {
      case '{':
        return read_object(depth);
      case '[':
        return read_array(depth);
      case '"': {
        auto text = read_string();
        if (!text) return std::unexpected(std::move(text.error()));
        return Json(std::move(*text));
      }
      case 't':
        return read_word("true", Json(true));
      case 'f':
        return read_word("false", Json(false));
      case 'n':
        return read_word("null", Json(nullptr));
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return read_number();
        return fail("expected value");
    }
  }

  // Matches only the letters of the word. In "truex" the word succeeds and the stray x is refused
  // by the caller, for example as trailing characters.
  Result<Json> read_word(std::string_view word, Json value) {
    for (char expected : word) {
      if (at_end()) return fail("EOF while parsing a value");
      if (peek() != expected) return fail("expected ident");
      ++pos_;
    }
    return value;
  }

  // Checks the JSON grammar by hand before any library conversion, because the strto functions
  // accept more, such as leading blanks, a plus sign or hexadecimal. A number without fraction or
  // exponent becomes a 64-bit integer if it fits; otherwise it becomes a double.
  Result<Json> read_number() {
    const std::size_t start = pos_;
    bool negative = false;
    bool integral = true;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    auto digits = [&] {
      std::size_t count = 0;
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        ++pos_;
        ++count;
      }
      return count;
    };
    if (at_end()) return fail("EOF while parsing a value");
    // A leading zero must stand alone, so "0", "-0" and "0.5" are fine and "01" is an invalid
    // number.
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && peek() >= '0' && peek() <= '9') return fail("invalid number");
    } else if (digits() == 0) {
      return fail("invalid number");
    }
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      // At least one digit must follow the point: "1." at the end of the text reports EOF, while
      // "1.x" is an invalid number.
      if (digits() == 0) return fail(at_end() ? "EOF while parsing a value" : "invalid number");
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (digits() == 0) return fail(at_end() ? "EOF while parsing a value" : "invalid number");
    }
    // The conversion functions need a terminated string, which a view into the larger text doesn't
    // provide.
    const std::string literal(text_.substr(start, pos_ - start));
    if (integral) {
      // The strto functions set errno on a range error but don't clear it on success, so a value
      // left by an earlier call would be mistaken for overflow.
      errno = 0;
      // Non-negative integers are stored unsigned and negative ones signed. 18446744073709551615
      // therefore stays exact, and 18446744073709551616 falls through to the double below.
      if (!negative) {
        const unsigned long long value = std::strtoull(literal.c_str(), nullptr, 10);
        if (errno == 0) return Json(static_cast<std::uint64_t>(value));
      } else {
        const long long value = std::strtoll(literal.c_str(), nullptr, 10);
        if (errno == 0) return Json(static_cast<std::int64_t>(value));
      }
      // Out of range for 64 bits: kept as a floating-point number, which no integer member accepts.
    }
    errno = 0;
    const double value = std::strtod(literal.c_str(), nullptr);
    // Only overflow, as in 1e999, is refused. ERANGE can also signal a result too small for a
    // normal double; that value is kept.
    if (errno == ERANGE && (value == HUGE_VAL || value == -HUGE_VAL)) return fail("number out of range");
    return Json(value);
  }

  // Expects a code point that is no surrogate and at most 0x10FFFF; read_string makes sure of
  // both. U+00E9, for example, takes the second branch and becomes C3 A9.
  static void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  // Each digit shifts the earlier ones up by four bits, so "00e9" gives 0xE9. The cursor isn't
  // moved past a bad digit, which lets the error point at it.
  Result<std::uint32_t> read_hex4() {
    std::uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail("EOF while parsing a string");
      const char c = peek();
      code <<= 4;
      if (c >= '0' && c <= '9') code |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') code |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') code |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return fail("invalid escape");
      ++pos_;
    }
    return code;
  }

  // Length of the UTF-8 sequence starting at pos_ (well-formed per RFC 3629), or 0.
  std::size_t utf8_sequence_length() const {
    // Reads without a bounds check. byte(0) relies on the caller not being at the end, and cont
    // tests the remaining length before it reads further bytes.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text_[pos_ + i]); };
    const std::size_t left = text_.size() - pos_;
    const unsigned char b0 = byte(0);
    auto cont = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
      return i < left && byte(i) >= low && byte(i) <= high;
    };
    // Narrower ranges for the second byte follow four of the lead bytes: E0 and F0 exclude
    // overlong forms, ED excludes surrogates, and F4 excludes anything above U+10FFFF. Lead bytes
    // not listed, among them C0, C1 and stray continuation bytes, give 0.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  Result<std::string> read_string() {
    ++pos_;  // the opening quotation mark
    std::string out;
    while (true) {
      if (at_end()) return fail("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Raw control characters, including tabs and line breaks, must be written as escapes inside
      // a string.
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++pos_;
        if (at_end()) return fail("EOF while parsing a string");
        const char escape = peek();
        ++pos_;
        switch (escape) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            auto code = read_hex4();
            if (!code) return std::unexpected(std::move(code.error()));
            std::uint32_t point = *code;
            // A low surrogate can't come first; it is valid only as the second half of a pair.
            if (point >= 0xDC00 && point <= 0xDFFF) return fail("lone leading surrogate in hex escape");
            if (point >= 0xD800 && point <= 0xDBFF) {
              if (text_.substr(pos_, 2) != "\\u") return fail("unexpected end of hex escape");
              pos_ += 2;
              auto low = read_hex4();
              if (!low) return std::unexpected(std::move(low.error()));
              if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate in hex escape");
              point = 0x10000 + ((point - 0xD800) << 10) + (*low - 0xDC00);
            }
            append_utf8(out, point);
            break;
          }
          default:
            // The character after the backslash has already been consumed, so the cursor steps
            // back to let the error point at it.
            --pos_;
            return fail("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      // Bytes from 0x80 up are copied a whole sequence at a time, and only after validation, so
      // the returned string is well-formed UTF-8.
      const std::size_t length = utf8_sequence_length();
      if (length == 0) return fail("invalid unicode code point");
      out.append(text_.substr(pos_, length));
      pos_ += length;
    }
  }

  Result<Json> read_array(std::size_t depth) {
    ++pos_;
    Json array = Json::array();
    skip_blanks();
    // The closing bracket is accepted here only for an empty array. After a comma the loop expects
    // a value, so "[1,]" fails at the bracket with "expected value".
    if (!at_end() && peek() == ']') {
      ++pos_;
      return array;
    }
    while (true) {
      skip_blanks();
      auto element = read_value(depth + 1);
      if (!element) return element;
      array.push_back(std::move(*element));
      skip_blanks();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return array;
      }
      return fail("expected `,` or `]`");
    }
  }

  Result<Json> read_object(std::size_t depth) {
    ++pos_;
    Json object = Json::object();
    std::set<std::string, std::less<>> seen;
    skip_blanks();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return object;
    }
    while (true) {
      skip_blanks();
      if (at_end()) return fail("EOF while parsing an object");
      // Also refuses a trailing comma, because after "," the next character must open a key.
      if (peek() != '"') return fail("key must be a string");
      auto key = read_string();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!seen.insert(*key).second) {
        // read_string has moved past the key, and without this step the reported column would be
        // one too far.
        --pos_;  // points at the key's closing quotation mark
        return fail(fmt::format("duplicate field `{}`", *key));
      }
      skip_blanks();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != ':') return fail("expected `:`");
      ++pos_;
      skip_blanks();
      auto value = read_value(depth + 1);
      if (!value) return value;
      object[*key] = std::move(*value);
      skip_blanks();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return object;
      }
      return fail("expected `,` or `}`");
    }
  }

  std::string_view text_;
  std::size_t container_levels_;
  std::size_t pos_ = 0;
};

}  // namespace

// SIZE_MAX switches the container limit off in practice, which leaves kMaxJsonDepth as the bound
// on nesting.
Result<Json> read_strict_json(std::string_view text) { return Reader(text, SIZE_MAX).read_document(); }

// A limit of 0 admits only a plain string, number, true, false or null.
Result<Json> read_strict_json(std::string_view text, std::size_t container_levels) {
  return Reader(text, container_levels).read_document();
}

}  // namespace ruvo::updates
