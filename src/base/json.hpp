#pragma once
// One JSON type for everything that crosses the page boundary: objects keep the order in which fields were written,
// so records serialise with their declared field order.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include "base/result.hpp"

namespace ruvo {
using Json = nlohmann::ordered_json;

// The text of a JSON value as the page (and every line a tool prints) receives it: compact, and text that is not
// UTF-8 written with U+FFFD for the bad bytes rather than refused.
std::string page_json_text(const Json& value);
// The same text appended to `out`, for writers that build one line from several parts without a copy.
void append_page_json_text(std::string& out, const Json& value);

// An optional member as records write it: its value, or null when it has none. A record that has no JSON form of
// its own is written by its to_json.
template <typename T>
Json json_or_null(const std::optional<T>& value) {
  if (!value) return Json(nullptr);
  if constexpr (std::is_constructible_v<Json, const T&>) {
    return Json(*value);
  } else {
    return to_json(*value);
  }
}
// The same, the value written as `convert` turns it (a function, a lambda or a member pointer).
template <typename T, typename Convert>
Json json_or_null(const std::optional<T>& value, Convert&& convert) {
  return value ? Json(std::invoke(std::forward<Convert>(convert), *value)) : Json(nullptr);
}

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// One member of a record as RUVO_JSON_RECORD writes it: an optional one as its value or null, any other as it is.
template <typename T>
Json record_member_json(const T& value) {
  if constexpr (detail::is_optional<T>::value) {
    return json_or_null(value);
  } else {
    return Json(value);
  }
}

// A record whose keys are exactly its members, in the order they are declared, gets its writer from the list:
//   RUVO_JSON_RECORD(StashEntry, index, message, oid)
// defines `Json to_json(const StashEntry& record)` in the enclosing namespace. Only where the order is the
// declaration's: the page and the tests read the keys in that order.
#define RUVO_JSON_RECORD(Type, ...)                                     \
  Json to_json(const Type& record) {                                    \
    Json json = Json::object();                                         \
    RUVO_JSON_FOR_EACH(RUVO_JSON_RECORD_MEMBER, __VA_ARGS__)            \
    return json;                                                        \
  }
#define RUVO_JSON_RECORD_MEMBER(member) json[#member] = ::ruvo::record_member_json(record.member);

// MACRO(x) for each argument, up to 64 of them: each EXPAND level rescans the list four times more.
#define RUVO_JSON_FOR_EACH(macro, ...) __VA_OPT__(RUVO_JSON_EXPAND(RUVO_JSON_FOR_EACH_STEP(macro, __VA_ARGS__)))
#define RUVO_JSON_FOR_EACH_STEP(macro, first, ...) \
  macro(first) __VA_OPT__(RUVO_JSON_FOR_EACH_AGAIN RUVO_JSON_PARENS (macro, __VA_ARGS__))
#define RUVO_JSON_FOR_EACH_AGAIN() RUVO_JSON_FOR_EACH_STEP
#define RUVO_JSON_PARENS ()
#define RUVO_JSON_EXPAND(...) RUVO_JSON_EXPAND3(RUVO_JSON_EXPAND3(RUVO_JSON_EXPAND3(RUVO_JSON_EXPAND3(__VA_ARGS__))))
#define RUVO_JSON_EXPAND3(...) RUVO_JSON_EXPAND2(RUVO_JSON_EXPAND2(RUVO_JSON_EXPAND2(RUVO_JSON_EXPAND2(__VA_ARGS__))))
#define RUVO_JSON_EXPAND2(...) RUVO_JSON_EXPAND1(RUVO_JSON_EXPAND1(RUVO_JSON_EXPAND1(RUVO_JSON_EXPAND1(__VA_ARGS__))))
#define RUVO_JSON_EXPAND1(...) __VA_ARGS__

// How a JSON value is named in a mismatch message: "integer `5`", "string \"x\"", "null", "map".
std::string describe_json_value(const Json& value);
// "invalid type: {value}, expected {expected}".
std::string invalid_type(const Json& value, std::string_view expected);

// Arrays and objects nested deeper than this are refused while reading: copies and output of a value recurse once per
// level, and a deep enough value sent by the page would overflow the stack.
inline constexpr std::size_t kMaxJsonDepth = 256;
inline constexpr const char* kJsonTooDeep = "The data is nested more than 256 levels deep";

// What a reader of JSON text accepts.
struct JsonReadOptions {
  // Nested objects and arrays allowed, the outermost value counting as level 1.
  std::size_t max_depth = kMaxJsonDepth;
  // An object naming a member twice is refused rather than keeping the last value.
  bool refuse_duplicate_keys = true;
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
};

enum class JsonRefusal { malformed, too_deep, duplicate_key, too_large };

// Why a text was refused: the reader's description ("trailing characters", "duplicate field `id`", "recursion limit
// exceeded", ...) and the sentence with where reading stopped, "{description} at line {} column {}".
struct JsonReadError {
  JsonRefusal kind = JsonRefusal::malformed;
  std::string description;
  std::string key;  // the repeated member, for duplicate_key
  std::string sentence;
};

// What the reader below hears as it reads, in document order, each event after the reader's own checks: a handler
// never sees more nesting, more bytes or a repeated member than the options let through. Only the events of a text
// read whole were sound; one that was refused may have stopped anywhere.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual void null() = 0;
  virtual void boolean(bool value) = 0;
  virtual void number_integer(std::int64_t value) = 0;
  virtual void number_unsigned(std::uint64_t value) = 0;
  virtual void number_float(double value) = 0;
  virtual void string(std::string& value) = 0;
  virtual void start_object() = 0;
  virtual void end_object() = 0;
  virtual void start_array() = 0;
  virtual void end_array() = 0;
  // A member's name; `repeated` when its object named it before (only where the options let a repeated name through).
  virtual void key(std::string& name, bool repeated) = 0;
};

// The one reader of JSON text, for a handler that reads the value as it goes rather than as a whole: the same text is
// accepted and refused, with the same errors, as read_json below.
ruvo::Result<void, JsonReadError> read_json_events(std::string_view text, JsonEvents& events,
                                                   const JsonReadOptions& options = {});

// The one reader of JSON text: exactly one value with only white space around it, objects kept in document order,
// every number keeping its kind (non-negative integer, negative integer, or floating point). It never recurses per
// level, so no nesting can overflow the stack, and never throws.
ruvo::Result<Json, JsonReadError> read_json(std::string_view text, const JsonReadOptions& options = {});
// The same with the sentence as the error, for peers whose replies report it as it is.
ruvo::Result<Json, std::string> parse_json(std::string_view text, const JsonReadOptions& options = {});

// Parses text that came from outside (the page, a test script): too deep nesting is refused with kJsonTooDeep,
// text that is not JSON with `not_json`, an object naming a key twice with "{not_json}: duplicate field `{key}`"
// (the parser would silently keep only the last value). Never throws.
ruvo::Result<Json, std::string> parse_outside_json(std::string_view text, std::string_view not_json);
}
