#pragma once
// One JSON type for everything that crosses the page boundary: objects keep the order in which fields were written,
// so records serialise with their declared field order.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace ruvo {
using Json = nlohmann::ordered_json;

// How a JSON value is named in a mismatch message: "integer `5`", "string \"x\"", "null", "map".
std::string describe_json_value(const Json& value);
// "invalid type: {value}, expected {expected}".
std::string invalid_type(const Json& value, std::string_view expected);
}
