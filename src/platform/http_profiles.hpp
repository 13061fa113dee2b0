#pragma once
// The HTTP client profiles of the network subsystems: one place for every time and size limit they use, so that the
// callers cannot drift apart and tests can shorten the limits (through the test-only settings of
// http_test_settings.hpp) to run in a second.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "platform/http_client.hpp"
#include "base/result.hpp"

namespace ruvo::platform {

struct HttpLimits {
  // Provider sign-in: the token endpoint (code exchange, refresh), whole request.
  Milliseconds provider_token{std::chrono::seconds(30)};
  // Provider REST API: whole request, and connection set-up alone.
  Milliseconds provider_api{std::chrono::seconds(30)};
  Milliseconds provider_api_connect{std::chrono::seconds(10)};
  // Account service and customer gateway: whole request including the reply body.
  Milliseconds account{std::chrono::seconds(15)};
  // Account sign-out's revocation request: its own shorter limit, so sign-out returns quickly.
  Milliseconds account_revocation{std::chrono::seconds(3)};
  // AI backend: whole request (probes, one-shot answers, plain chat, notices).
  Milliseconds ai{std::chrono::seconds(120)};
  // AI backend, streamed answers: until the first response byte, then the longest silence between bytes. A long
  // answer that keeps arriving is never cut.
  Milliseconds ai_stream_first_byte{std::chrono::seconds(120)};
  Milliseconds ai_stream_gap{std::chrono::seconds(60)};
  // AI backend, streamed answers: the outer bounds of one stream, so a backend that drips or never stops cannot hold
  // a command or the memory for ever. A long real answer (100,000 tokens, about 25 MB of events, under an hour even
  // at 30 tokens a second) stays far inside both: 2 hours and 64 MiB of body.
  Milliseconds ai_stream_whole{std::chrono::hours(2)};
  std::size_t ai_stream_bytes = 64u << 20;
  // The page's backend check: the whole check, obtaining the account token included.
  Milliseconds ai_check{std::chrono::seconds(20)};
  // Updates: the client's limit for a whole transfer (downloads), and the limit of one check, heartbeat or catalog
  // request.
  Milliseconds update_transfer{std::chrono::seconds(300)};
  Milliseconds update_request{std::chrono::seconds(30)};
  // Tool servers over HTTP: one request with its reply body.
  Milliseconds mcp{std::chrono::seconds(30)};
};

// A provider reply (REST lists of 50 records run to a few hundred KiB; token replies are small) is read to at most
// this many bytes.
inline constexpr std::size_t kProviderReplyLimit = 16 * 1024 * 1024;
// Finished provider connections each API client keeps open for its next requests.
inline constexpr std::size_t kProviderIdleConnections = 10;

// An account-service reply is read to at most this many bytes.
inline constexpr std::size_t kAccountReplyLimit = 32768;

// The sentence for a provider request that got no response: "Request timeout" when a time limit ran out (checked
// first, so a connection attempt that runs out of time is a time-out), "Connection failed" when name resolution, the
// TCP connection or the TLS handshake failed, "The provider's reply is larger than {} bytes and was not read" for a
// reply past kProviderReplyLimit, otherwise the HTTP client's own description.
std::string describe_provider_failure(const HttpError& failure);

// The limits in force: the defaults above, unless a test installed shorter ones.
HttpLimits http_limits();

// Clients of the profiles. None follows redirects or uses a proxy (HttpClient never does); each fails only when
// libcurl cannot be initialised, with its description.
// Provider token endpoint: replies limited to kProviderReplyLimit bytes.
ruvo::Result<HttpClient, std::string> make_provider_token_client();
// Provider REST API: replies limited to kProviderReplyLimit bytes, up to kProviderIdleConnections kept for reuse.
ruvo::Result<HttpClient, std::string> make_provider_api_client(std::string user_agent = {});
// Collected bodies are limited to kAccountReplyLimit bytes.
ruvo::Result<HttpClient, std::string> make_account_client();
ruvo::Result<HttpClient, std::string> make_ai_client();
ruvo::Result<HttpClient, std::string> make_update_client();
// Collected bodies are limited to `max_body_bytes`.
ruvo::Result<HttpClient, std::string> make_mcp_client(std::size_t max_body_bytes);

}  // namespace ruvo::platform
