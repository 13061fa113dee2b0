#pragma once
// The update distributor as configured (RUVO_DISTRIBUTOR_URL, RUVO_RELEASE_PUBLIC_KEY, RUVO_GATEWAY_TOKEN,
// RUVO_UPDATE_CHANNEL), read afresh on every command call, and the small helpers the update commands share.
//
// Nothing about the distributor is built in: its address, the key that signs its answers and its token come from
// configuration. The address must be an HTTPS gateway ending in /v1/distribution or a loopback service, so answers
// and tokens never travel in clear over a network.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"
#include "base/result.hpp"
#include "updates/update_crypto.hpp"

namespace ruvo::updates {

struct DistributorConfig {
  std::string base_url;        // the configured address, trimmed, without trailing "/"
  Bytes release_key;           // 32 bytes
  std::string gateway_token;   // empty: no Authorization header
  platform::HttpClient client;  // no redirects, no proxy, the update transfer limit
  bool has_distribution_path = false;

  std::string check_url() const;
  std::string heartbeat_url() const;
  // The artifact's address for a signed download path ("/v1/download/42"); a distribution base drops the path's
  // "/v1" ("Invalid download path" when it has none).
  Result<std::string> artifact_url(std::string_view download_path) const;
};

// True when RUVO_DISTRIBUTOR_URL has a non-empty value (even only blanks): the commands then use the distributor and
// never fall back to the public catalog.
bool distributor_configured();

Result<DistributorConfig> load_distributor_config();

// RUVO_UPDATE_CHANNEL: "stable" when absent; exactly "stable", "beta" or "nightly", else "Invalid update channel".
Result<std::string> update_channel();

// Adds "Authorization: Bearer …" when the configuration has a token. A token holding a control character is refused
// here, before anything is sent (it could otherwise end the header line and add headers of its own).
Result<void> apply_gateway_token(platform::HttpRequest& request, const DistributorConfig& config);

// The wall clock in whole seconds since the Unix epoch.
Result<std::uint64_t> unix_time_seconds();

// 16 random bytes as 32 lowercase hexadecimal digits.
Result<std::string> make_check_nonce();

// a + b, or the largest value when the sum does not fit.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace ruvo::updates
