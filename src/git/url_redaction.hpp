#pragma once
// Hides credentials in URLs before they reach the page: user information becomes "***@", a query "?***", a fragment
// "#***". Purely textual; text that is not a URL comes back unchanged.
#include <string>
#include <string_view>

namespace ruvo::git {

std::string redact_url(std::string_view url);
// Replaces every occurrence of `url` inside `message` with its redacted form.
std::string redact_url_in_text(std::string_view message, std::string_view url);

}  // namespace ruvo::git
