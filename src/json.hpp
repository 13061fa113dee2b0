#pragma once
// One JSON type for everything that crosses the page boundary: objects keep the order in which fields were written,
// so records serialise with their declared field order.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include "result.hpp"

namespace ruvo {
using Json = nlohmann::ordered_json;

// The text of a JSON value as the page (and every line a tool prints) receives it: compact, and text that is not
// UTF-8 written with U+FFFD for the bad bytes rather than refused.
std::string page_json_text(const Json& value);

// How a JSON value is named in a mismatch message: "integer `5`", "string \"x\"", "null", "map".
std::string describe_json_value(const Json& value);
// "invalid type: {value}, expected {expected}".
std::string invalid_type(const Json& value, std::string_view expected);

// Arrays and objects nested deeper than this are refused before parsing: the parser, copies and output of a value
// recurse once per level, and a deep enough value sent by the page would overflow the stack.
inline constexpr std::size_t kMaxJsonDepth = 256;
inline constexpr const char* kJsonTooDeep = "The data is nested more than 256 levels deep";

// The deepest nesting of arrays and objects in JSON text (brackets inside strings do not count); stops counting
// past `limit`, so any answer above it means "too deep".
std::size_t json_nesting_depth(std::string_view text, std::size_t limit = kMaxJsonDepth);

// Parses text that came from outside (the page, a test script): too deep nesting is refused with kJsonTooDeep,
// text that is not JSON with `not_json`, an object naming a key twice with "{not_json}: duplicate field `{key}`"
// (the parser would silently keep only the last value). Never throws.
ruvo::Result<Json, std::string> parse_outside_json(std::string_view text, std::string_view not_json);
}
