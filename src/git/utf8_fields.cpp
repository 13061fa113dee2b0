/*
 * Turns a nullable C string into a std::string, testing for null before anything measures its
 * length.
 */
#include "git/utf8_fields.hpp"

#include <string_view>

#include "base/text.hpp"

namespace ruvo::git {

std::string utf8_or(const char* value, const char* fallback) {
  if (value == nullptr) return fallback;
  const std::string_view bytes(value);
  return text::is_valid_utf8(bytes) ? std::string(bytes) : std::string(fallback);
}

}  // namespace ruvo::git
