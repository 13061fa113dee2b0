#pragma once
// The OAuth 2.0 client of the provider sign-in: PKCE values, the authorization URL, and the two token requests (the
// authorization-code grant with PKCE and the refresh-token grant) against a provider's token endpoint.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "auth/oauth_provider.hpp"
#include "platform/http_client.hpp"
#include "base/result.hpp"

namespace ruvo::auth {

// One provider's OAuth client settings.
struct OAuthConfig {
  ProviderKind provider = ProviderKind::github;
  std::string client_id;  // as configured, not checked (may be empty)
  std::optional<std::string> client_secret;
  std::string redirect_uri;
};

// Built from an OAuthConfig each time it is needed. With a secret the client authenticates at the token endpoint
// with HTTP Basic (both parts form-encoded first, RFC 6749 2.3.1); without one it sends the `client_id` field.
struct OAuthClient {
  ProviderKind provider = ProviderKind::github;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string authorize_url;
  std::string token_url;
  std::string redirect_uri;
};

// Checks the endpoints and the redirect address ("Invalid auth URL", "Invalid token URL", "Invalid redirect URL")
// and logs the configuration (never the secret).
ruvo::Result<OAuthClient, std::string> build_oauth_client(const OAuthConfig& config);

// `bytes` secure random bytes as base64url without padding.
ruvo::Result<std::string, std::string> random_base64url(std::size_t bytes);
// base64url (no padding) of the SHA-256 digest of the verifier's bytes.
std::string pkce_challenge(const std::string& verifier);

// The authorization URL: response_type, client_id, state, code_challenge, code_challenge_method=S256, redirect_uri,
// scope, in that order, form-encoded.
std::string authorization_url(const OAuthClient& client, const std::string& state, const std::string& challenge);

struct TokenReply {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;
};

// How a token request failed; never holds a token or the provider's own text. Only `refused` says the grant itself
// is dead (an OAuth error reply: status 400 or 401, or an `error` member); the others may pass with time.
enum class TokenFailure {
  request,      // no reply: the service could not be reached or did not answer in time
  unavailable,  // another error status (5xx, 429, ...)
  refused,
  unreadable,
};

ruvo::Result<TokenReply, TokenFailure> exchange_code(const OAuthClient& client, const platform::HttpClient& http,
                                                      const std::string& code, const std::string& verifier);
ruvo::Result<TokenReply, TokenFailure> refresh_access_token(const OAuthClient& client,
                                                             const platform::HttpClient& http,
                                                             const std::string& refresh_token);

}  // namespace ruvo::auth
