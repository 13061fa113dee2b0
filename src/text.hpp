#pragma once
// Text helpers shared by every subsystem: UTF-8 checks and Unicode white space.
#include <string>
#include <string_view>

namespace ruvo::text {

bool is_valid_utf8(std::string_view bytes);

// Bytes that are not UTF-8 become U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Removes Unicode White_Space characters (not only ASCII) at both ends; the input must be UTF-8.
std::string trim(std::string_view utf8);
std::string trim_start(std::string_view utf8);
std::string trim_end(std::string_view utf8);

// ASCII-only lower-casing, for names that are compared without regard to ASCII case.
std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);

// "<strerror text> (os error N)", the form in which system errors reach the page.
std::string os_error_text(int error_number);

}  // namespace ruvo::text
