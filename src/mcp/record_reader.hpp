#pragma once
// Reading named records from generic JSON values, with the rules every tool-server record shares:
// - as an object: members in any order, names compared exactly, unknown members skipped, a missing required member
//   refused with "missing field `{}`" (in declared order, after every present member was read);
// - as an array: the members by position in declared order, at least the leading required ones, at most one
//   element per member ("invalid length {}, expected {} with {} elements");
// - any other JSON type: "invalid type: {}, expected {record}".
// A member reader refuses a wrong type with "invalid type: {}, expected {}". One failure fails the whole record.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace ruvo::mcp {

// An error text, or none when the read succeeded.
using ReadError = std::optional<std::string>;

struct FieldRule {
  std::string_view name;
  // Reads the member's value (JSON null included: the reader decides what null means).
  std::function<ReadError(const Json&)> read;
  // A missing required member fails the record; a missing optional one keeps its default.
  bool required = true;
};

// `record` names the record in type and length errors ("struct Tool"); `min_length` is the fewest elements the
// array form accepts (the members after it keep their defaults when the array stops early).
ReadError read_record(const Json& value, std::string_view record, std::span<const FieldRule> fields,
                      std::size_t min_length);

ReadError read_string(const Json& value, std::string& out);
ReadError read_bool(const Json& value, bool& out);
ReadError read_i32(const Json& value, std::int32_t& out);
ReadError read_i64(const Json& value, std::int64_t& out);
ReadError read_u8(const Json& value, std::uint8_t& out);
// Null is none; anything else goes through the plain reader.
template <typename T, typename ReadOne>
ReadError read_optional(const Json& value, std::optional<T>& out, ReadOne read_one) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T item{};
  if (auto error = read_one(value, item)) return error;
  out = std::move(item);
  return std::nullopt;
}
ReadError read_optional_string(const Json& value, std::optional<std::string>& out);
ReadError read_optional_bool(const Json& value, std::optional<bool>& out);
ReadError read_optional_i64(const Json& value, std::optional<std::int64_t>& out);
// Any value; null is none.
ReadError read_optional_value(const Json& value, std::optional<Json>& out);

// A JSON array read element by element; one failing element fails the list.
template <typename T, typename ReadOne>
ReadError read_list(const Json& value, std::vector<T>& out, ReadOne read_one) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<T> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    T item{};
    if (auto error = read_one(element, item)) return error;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return std::nullopt;
}

}  // namespace ruvo::mcp
