/*
 * Builds the two HTTP clients used towards providers and words their failures. The limits are
 * looked up on each call, so a client is made with the ones in force at that moment.
 */
#include "auth/provider_http.hpp"

#include <utility>

#include <fmt/core.h>

#include "platform/http_test_settings.hpp"
#include "base/result.hpp"

namespace ruvo::auth {

// Sets neither a connection time limit nor a number of idle connections, so HttpClient's own
// defaults hold for those.
ruvo::Result<platform::HttpClient, std::string> make_provider_token_client() {
  return platform::HttpClient::create(
      {.timeout = platform::http_limits<ProviderHttpLimits>().token, .max_body_bytes = kProviderReplyLimit});
}

ruvo::Result<platform::HttpClient, std::string> make_provider_api_client(std::string user_agent) {
  const auto limits = platform::http_limits<ProviderHttpLimits>();
  return platform::HttpClient::create({.timeout = limits.api,
                                       .connect_timeout = limits.api_connect,
                                       .max_body_bytes = kProviderReplyLimit,
                                       .user_agent = std::move(user_agent),
                                       .idle_connections = kProviderIdleConnections});
}

std::string describe_provider_failure(const platform::HttpError& failure) {
  switch (failure.kind) {
    case platform::HttpErrorKind::body_too_large:
      return fmt::format("The provider's reply is larger than {} bytes and was not read", kProviderReplyLimit);
    case platform::HttpErrorKind::timeout: return "Request timeout";
    // Both causes share one sentence, so a failed TLS handshake reads the same as an unreachable
    // host.
    case platform::HttpErrorKind::connect:
    case platform::HttpErrorKind::tls: return "Connection failed";
    default: return failure.message;
  }
}

}  // namespace ruvo::auth
