#pragma once
// Hides credentials in URLs before they reach the page: user information becomes "***@", a query "?***", a fragment
// "#***". Purely textual; text that is not a URL comes back unchanged.
#include <string>
#include <string_view>

namespace ruvo::platform {

std::string redact_url(std::string_view url);

// A message about an operation on `url` (libgit2's or a peer's), made safe to show: every occurrence of the URL is
// replaced by its redacted form, and every verbatim occurrence of the URL's user information, query or fragment that
// is at least 4 characters long by "***". The parts matter because peers and libgit2 often quote only a piece of the
// URL: git daemon echoes the path with its query, a file:// remote is quoted as a resolved path.
std::string redact_url_in_text(std::string_view message, std::string_view url);

}  // namespace ruvo::platform
