#pragma once
// One JSON type for everything that crosses the page boundary: objects keep the order in which fields were written,
// so records serialise with their declared field order.
#include <nlohmann/json.hpp>

namespace ruvo {
using Json = nlohmann::ordered_json;
}
