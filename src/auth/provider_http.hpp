#pragma once
// The HTTP requests to a provider (GitHub, GitLab, Bitbucket): sign-in's token endpoint, and its REST API, which
// sign-in asks for the user's profile and hosting for everything else. Their limits, clients and the sentence for a
// request that got no response live here, below both.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "platform/http_client.hpp"
#include "base/result.hpp"

namespace ruvo::auth {

// Read through platform::http_limits<ProviderHttpLimits>(), so tests can shorten them.
struct ProviderHttpLimits {
  // The token endpoint (code exchange, refresh): whole request.
  platform::Milliseconds token{std::chrono::seconds(30)};
  // The REST API: whole request, and connection set-up alone.
  platform::Milliseconds api{std::chrono::seconds(30)};
  platform::Milliseconds api_connect{std::chrono::seconds(10)};
};

// A provider reply (REST lists of 50 records run to a few hundred KiB; token replies are small) is read to at most
// this many bytes.
inline constexpr std::size_t kProviderReplyLimit = 16 * 1024 * 1024;
// Finished provider connections each API client keeps open for its next requests.
inline constexpr std::size_t kProviderIdleConnections = 10;

// The sentence for a provider request that got no response: "Request timeout" when a time limit ran out (checked
// first, so a connection attempt that runs out of time is a time-out), "Connection failed" when name resolution, the
// TCP connection or the TLS handshake failed, "The provider's reply is larger than {} bytes and was not read" for a
// reply past kProviderReplyLimit, otherwise the HTTP client's own description.
std::string describe_provider_failure(const platform::HttpError& failure);

// The clients, each failing only when libcurl cannot be initialised, with its description. Token endpoint: replies
// limited to kProviderReplyLimit bytes. REST API: likewise, with up to kProviderIdleConnections kept for reuse.
ruvo::Result<platform::HttpClient, std::string> make_provider_token_client();
ruvo::Result<platform::HttpClient, std::string> make_provider_api_client(std::string user_agent = {});

}  // namespace ruvo::auth
