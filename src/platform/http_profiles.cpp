/*
 * Each factory here reads the time limits in force and hands them, with the fixed size limits, to
 * HttpClient::create. The values are taken when the client is made, so limits installed later do
 * not reach an existing client.
 */
#include "platform/http_profiles.hpp"

#include <fmt/core.h>


#include "platform/http_test_settings.hpp"
#include "base/result.hpp"

namespace ruvo::platform {

HttpLimits http_limits() {
  if (const auto settings = http_test_settings(); settings && settings->limits) return *settings->limits;
  return HttpLimits{};
}

ruvo::Result<HttpClient, std::string> make_provider_token_client() {
  return HttpClient::create({.timeout = http_limits().provider_token, .max_body_bytes = kProviderReplyLimit});
}

ruvo::Result<HttpClient, std::string> make_provider_api_client(std::string user_agent) {
  const auto limits = http_limits();
  // The connection limit runs inside the whole-request one: with the defaults, a connection that
  // takes 9 s leaves 21 s for the reply. Idle connections belong to this client and its copies, so
  // making a client per request reuses none.
  return HttpClient::create({.timeout = limits.provider_api,
                             .connect_timeout = limits.provider_api_connect,
                             .max_body_bytes = kProviderReplyLimit,
                             .user_agent = std::move(user_agent),
                             .idle_connections = kProviderIdleConnections});
}

ruvo::Result<HttpClient, std::string> make_account_client() {
  return HttpClient::create({.timeout = http_limits().account, .max_body_bytes = kAccountReplyLimit});
}

// Streamed answers need HttpRequest::stream_limits on the request itself; otherwise this
// whole-request limit cuts them.
ruvo::Result<HttpClient, std::string> make_ai_client() { return HttpClient::create({.timeout = http_limits().ai}); }

ruvo::Result<HttpClient, std::string> make_update_client() {
  return HttpClient::create({.timeout = http_limits().update_transfer});
}

ruvo::Result<HttpClient, std::string> make_mcp_client(std::size_t max_body_bytes) {
  return HttpClient::create({.timeout = http_limits().mcp, .max_body_bytes = max_body_bytes});
}

std::string describe_provider_failure(const HttpError& failure) {
  switch (failure.kind) {
    case HttpErrorKind::body_too_large:
      // Names the constant, not the client's own limit, so it is right only for clients built with
      // kProviderReplyLimit.
      return fmt::format("The provider's reply is larger than {} bytes and was not read", kProviderReplyLimit);
    case HttpErrorKind::timeout: return "Request timeout";
    case HttpErrorKind::connect:
    case HttpErrorKind::tls: return "Connection failed";
    default: return failure.message;
  }
}

}  // namespace ruvo::platform
