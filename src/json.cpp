/*
 * Turns JSON values into text for output and for error messages, and screens outside text before
 * and during parsing. parse_outside_json first has json_nesting_depth scan the raw text, and only
 * then runs the parser, with a callback that watches for repeated keys. The mismatch helpers build
 * on one another: invalid_type wraps describe_json_value, which quotes strings through
 * page_json_text.
 */
#include "json.hpp"
#include "result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <fmt/core.h>

namespace ruvo {

// The library's default handler throws on bad UTF-8; the replace handler is what keeps such a
// string from failing here.
std::string page_json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    // The parser stores non-negative integers as unsigned; read as int64_t, those above
    // 9223372036854775807 would come out wrong.
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string: return fmt::format("string {}", page_json_text(value));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    default: return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

// Tracks strings and brackets without checking that the text is valid JSON: `[{"a":"]"}]` gives 2,
// because the quoted bracket is skipped.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test keeps a stray closing bracket from wrapping the unsigned count.
      --depth;
    }
  }
  return deepest;
}

ruvo::Result<Json, std::string> parse_outside_json(std::string_view text, std::string_view not_json) {
  if (json_nesting_depth(text) > kMaxJsonDepth) return std::unexpected(std::string(kJsonTooDeep));
  // The parser copies its callback, so what it finds travels through shared slots.
  auto repeated = std::make_shared<std::optional<std::string>>();
  // One key set per object still open, innermost last, so `{"a":{"a":1}}` passes while
  // `{"a":1,"a":2}` is refused.
  auto keys = std::make_shared<std::vector<std::set<std::string>>>();
  Json::parser_callback_t watch = [repeated, keys](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      keys->emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      if (!keys->empty()) keys->pop_back();
    } else if (event == Json::parse_event_t::key && !keys->empty()) {
      if (!keys->back().insert(parsed.get<std::string>()).second && !*repeated) *repeated = parsed.get<std::string>();
    }
    return true;
  };
  Json value = Json::parse(text, watch, false);
  // With exceptions switched off, a syntax error yields a discarded value. It is tested first, so
  // malformed text gets the plain message even if a key was repeated.
  if (value.is_discarded()) return std::unexpected(std::string(not_json));
  if (*repeated) return std::unexpected(fmt::format("{}: duplicate field `{}`", not_json, **repeated));
  return value;
}

}  // namespace ruvo
