#pragma once
// Text fields read from the repository (names, addresses, messages) that reach the page only when they are UTF-8.
#include <string>

namespace ruvo::git {

// `value` when it is valid UTF-8, else `fallback` (also for a missing value).
std::string utf8_or(const char* value, const char* fallback);

}  // namespace ruvo::git
