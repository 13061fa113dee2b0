#pragma once
// Rules for remote URLs given by the user (clone, add remote, set URL).
#include <expected>
#include <string>
#include <string_view>
#include "base/result.hpp"

namespace ruvo::git {

// "Remote URL must not be empty", "Remote URL must not contain control characters", or the embedded-credentials
// sentence, checked in that order.
ruvo::Result<void, std::string> validate_remote_url(std::string_view url);

// True when the URL carries a password, a user for http(s), or a secret-looking query or fragment parameter.
bool url_has_embedded_credentials(std::string_view url);

}  // namespace ruvo::git
