#pragma once
// What the account service's token replies and OAuth refusals mean: a token reply becomes a new session only after
// every check, and a refusal becomes one sentence for the user.
#include <cstdint>
#include <optional>
#include <string>

#include "auth/account_session_store.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace ruvo::auth {

inline constexpr const char* kInvalidAccessToken = "Invalid access token";
inline constexpr const char* kUnsupportedTokenType = "Unsupported token type";
inline constexpr const char* kInvalidTokenLifetime = "Invalid token lifetime";
inline constexpr const char* kInvalidRefreshToken = "Invalid refresh token";

// A token reply (access_token, token_type bearer, expires_in 1..86400, optional refresh_token) as the session to
// store, expiring `expires_in` seconds after `now_unix`. Without a refresh_token key the fallback is kept.
Result<StoredToken> validate_customer_token_response(const Json& reply, const std::string& issuer,
                                                     const std::string& client_id,
                                                     const std::optional<std::string>& fallback_refresh_token,
                                                     std::int64_t now_unix);

// The user's sentence for an OAuth error reply of the account service. Never fails.
std::string map_account_oauth_error(const Json& reply);

// The reply's `error` member when it is a string, else empty.
std::string oauth_error_code(const Json& reply);

}  // namespace ruvo::auth
