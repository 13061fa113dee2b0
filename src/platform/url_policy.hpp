#pragma once
// Which addresses the page may open in the system browser: mailto:, tel:, http:// and https:// addresses whose
// first character after the prefix is a word character, with at least one more character after it.
#include <expected>
#include <string>
#include <string_view>
#include "base/result.hpp"

namespace ruvo::platform {

bool url_may_be_opened(std::string_view url);

// The refusal sentence for an address outside the rule.
ruvo::Result<void, std::string> check_url_may_be_opened(std::string_view url);

}  // namespace ruvo::platform
