#pragma once
// A strict reader of JSON text from update peers. Unlike the general parser it refuses an object that names a member
// twice ("duplicate field `name`"), keeps every number's kind (a non-negative integer, a negative integer, or a
// number with a fraction or exponent), requires the whole text to be one value with only white space after it, and
// says where reading stopped: "{message} at line {} column {}".
#include <cstddef>
#include <string>
#include <string_view>

#include "json.hpp"
#include "result.hpp"

namespace ruvo::updates {

Result<Json> read_strict_json(std::string_view text);
// The same with at most `container_levels` nested objects and arrays (the outermost value is level 1); a deeper one
// is refused with "recursion limit exceeded".
Result<Json> read_strict_json(std::string_view text, std::size_t container_levels);

}  // namespace ruvo::updates
