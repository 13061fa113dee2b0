/*
 * Walks a JSON value against a caller's table of field rules and hands each matching member to
 * that rule's reader. Readers answer with an error text or nothing, so a set result is the failure
 * branch and the first one ends the walk. Members read before a failure are not rolled back, so a
 * record is only complete when no error comes back.
 */
#include "mcp/record_reader.hpp"

#include <fmt/core.h>

#include <limits>

namespace ruvo::mcp {
namespace {

std::string length_error(std::size_t length, std::string_view record, std::size_t fields) {
  return fmt::format("invalid length {}, expected {} with {} elements", length, record, fields);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected);
}

}  // namespace

ReadError read_record(const Json& value, std::string_view record, std::span<const FieldRule> fields,
                      std::size_t min_length) {
  if (value.is_array()) {
    // Checked before the loop because it indexes the rules by position. With five rules and a
    // minimum of two, two to five elements pass and six are refused. The rules' required flags
    // play no part in the array form.
    if (value.size() < min_length || value.size() > fields.size()) {
      return length_error(value.size(), record, fields.size());
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto error = fields[i].read(value[i])) return error;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return invalid_type(value, record);
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, member] : value.items()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      if (auto error = fields[i].read(member)) return error;
      // Set for a null member too: null goes to the reader and never counts as missing.
      seen[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].required) return missing_field(fields[i].name);
  }
  return std::nullopt;
}

ReadError read_string(const Json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get<std::string>();
  return std::nullopt;
}

ReadError read_bool(const Json& value, bool& out) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  out = value.get<bool>();
  return std::nullopt;
}

ReadError read_i64(const Json& value, std::int64_t& out) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return std::nullopt;
  }
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // The cast would turn larger values negative: 9223372036854775807 passes, 9223372036854775808
    // is refused.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return invalid_value(value, "i64");
    }
    out = static_cast<std::int64_t>(number);
    return std::nullopt;
  }
  return invalid_type(value, "i64");
}

ReadError read_i32(const Json& value, std::int32_t& out) {
  if (!value.is_number_integer()) return invalid_type(value, "i32");
  std::int64_t wide = 0;
  // A number too large even for 64 bits also lands here, so the error names i32 and not i64.
  if (read_i64(value, wide) || wide < std::numeric_limits<std::int32_t>::min() ||
      wide > std::numeric_limits<std::int32_t>::max()) {
    return invalid_value(value, "i32");
  }
  out = static_cast<std::int32_t>(wide);
  return std::nullopt;
}

ReadError read_u8(const Json& value, std::uint8_t& out) {
  if (!value.is_number_integer()) return invalid_type(value, "u8");
  // -1 is not held as unsigned and 256 is too large, so both are invalid values; 1.5 was already
  // refused as a type.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 255) return invalid_value(value, "u8");
  out = static_cast<std::uint8_t>(value.get<std::uint64_t>());
  return std::nullopt;
}

// The string is read into a temporary first, so a failed read leaves the output unchanged.
ReadError read_optional_string(const Json& value, std::optional<std::string>& out) {
  return read_optional(value, out, read_string);
}

ReadError read_optional_bool(const Json& value, std::optional<bool>& out) { return read_optional(value, out, read_bool); }

ReadError read_optional_i64(const Json& value, std::optional<std::int64_t>& out) {
  return read_optional(value, out, read_i64);
}

ReadError read_optional_value(const Json& value, std::optional<Json>& out) {
  if (value.is_null()) {
    out.reset();
  } else {
    out = value;
  }
  return std::nullopt;
}

}  // namespace ruvo::mcp
