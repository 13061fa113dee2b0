/*
 * Turns one JSON value into a typed C++ value or into an error sentence. The type asked for picks
 * an ArgReader at compile time; the vector and optional readers call the reader of their element
 * type, so nested types need no code of their own. The first mismatch ends the read and its text
 * travels up unchanged to CommandContext, which adds the key and the command name and throws
 * InvalidArgument.
 */
#pragma once
// Reading typed command arguments from the page's JSON, with the dispatcher's wording for mismatches
// ("invalid type: integer `5`, expected a string"). Records read by commands specialise ArgReader.
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/core.h>

#include "base/json.hpp"
#include "base/result.hpp"

namespace ruvo::commands {

using ruvo::describe_json_value;
using ruvo::invalid_type;

// Declared but not defined, so reading a type that has no reader fails to compile. Enable is there
// for enable_if, which lets one specialisation cover a family of types, as the integer reader
// does.
template <typename T, typename Enable = void>
struct ArgReader;  // specialise: static ruvo::Result<T, std::string> read(const Json&)

template <>
struct ArgReader<std::string> {
  static ruvo::Result<std::string, std::string> read(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct ArgReader<bool> {
  static ruvo::Result<bool, std::string> read(const Json& v) {
    // No conversion is tried: 0, 1 and "true" are all refused.
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

template <>
struct ArgReader<double> {
  static ruvo::Result<double, std::string> read(const Json& v) {
    // Holds for integers as well, so 5 reads as 5.0; integers beyond 2^53 may be rounded.
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
    return v.get<double>();
  }
};

template <>
struct ArgReader<Json> {
  static ruvo::Result<Json, std::string> read(const Json& v) { return v; }
};

template <typename T>
constexpr const char* integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else return "an integer";
}

// bool counts as integral in C++; the exclusion leaves it to its own reader.
template <typename T>
struct ArgReader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static ruvo::Result<T, std::string> read(const Json& v) {
    // Must come before the signed branch, because is_number_integer is also true for unsigned
    // values and one above the int64 maximum would not survive get<int64_t>. Example: 300 read as
    // uint8_t exceeds 255 and gives "invalid value: integer `300`, expected u8".
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, integer_name<T>()));
      }
      return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      // For unsigned T the minimum is 0, so -1 is refused here. The upper bound is compared as
      // unsigned, and only for positive n, since the uint64 maximum does not fit in int64_t.
      if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (n > 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, integer_name<T>()));
      }
      return static_cast<T>(n);
    }
    // Floating-point numbers end here too, even whole ones such as 5.0.
    return std::unexpected(invalid_type(v, integer_name<T>()));
  }
};

template <typename T>
struct ArgReader<std::vector<T>> {
  static ruvo::Result<std::vector<T>, std::string> read(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      RUVO_ASSIGN_OR_RETURN(value, ArgReader<T>::read(item));
      out.push_back(std::move(*value));
    }
    return out;
  }
};

// Optional members of records: absent or null is none.
template <typename T>
struct ArgReader<std::optional<T>> {
  static ruvo::Result<std::optional<T>, std::string> read(const Json& v) {
    // Tested first, so the reader of T does not get the null and cannot report it as a wrong type.
    if (v.is_null()) return std::optional<T>();
    RUVO_ASSIGN_OR_RETURN(value, ArgReader<T>::read(v));
    return std::optional<T>(std::move(*value));
  }
};

}  // namespace ruvo::commands
