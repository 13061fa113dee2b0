/*
 * Turns the configured address, key and token into a checked DistributorConfig, or a sentence that
 * says why not. Loading settles once whether the address ends in the distribution path, and the
 * methods that build request addresses follow that flag, so they need no further parsing. The
 * token is stored unchecked at loading and is examined only when it is put on a request.
 */
#include "updates/distributor_config.hpp"

#include <chrono>

#include "platform/config.hpp"
#include "platform/web_url.hpp"
#include "updates/update_http.hpp"

namespace ruvo::updates {
namespace {

constexpr std::string_view kDistributionPath = "/v1/distribution";

// A missing value and an empty one look the same to the callers.
std::string config_text(std::string_view key) {
  return platform::config::get_config_value(key).value_or(std::string());
}

// The result is a view into the argument, whose text must outlive it.
std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// White space as the URL rules strip it from both ends: C0 controls and the space.
std::string_view trim_url_blanks(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  return text;
}

}  // namespace

// A distribution base already holds "/v1/distribution", so only "/check" is added; a bare loopback
// base needs the whole path.
std::string DistributorConfig::check_url() const {
  return base_url + (has_distribution_path ? "/check" : "/v1/updates/check-signed");
}

std::string DistributorConfig::heartbeat_url() const {
  return base_url + (has_distribution_path ? "/heartbeat" : "/v1/telemetry/heartbeat");
}

Result<std::string> DistributorConfig::artifact_url(std::string_view download_path) const {
  if (!has_distribution_path) return base_url + std::string(download_path);
  if (download_path.size() < 3 || download_path.substr(0, 3) != "/v1") {
    return std::unexpected(std::string("Invalid download path"));
  }
  // "/v1/download/42" becomes "/download/42", which gives a path of /v1/distribution/download/42
  // on the base.
  return base_url + std::string(download_path.substr(3));
}

bool distributor_configured() { return !config_text("RUVO_DISTRIBUTOR_URL").empty(); }

Result<DistributorConfig> load_distributor_config() {
  const std::string configured = config_text("RUVO_DISTRIBUTOR_URL");
  const std::string key_text = config_text("RUVO_RELEASE_PUBLIC_KEY");
  std::string token = config_text("RUVO_GATEWAY_TOKEN");

  // Trimmed once: the text that is checked is the text that is used.
  const std::string_view address = trim_url_blanks(configured);
  auto url = platform::parse_web_url(address);
  if (!url) return std::unexpected(std::string("Distributor URL is not configured"));

  // A path of "/" becomes empty here and so counts as a bare base; "/v1/distribution/" matches the
  // distribution path.
  const std::string_view path = without_trailing_slashes(url->path);
  const bool distribution_path = path == kDistributionPath;
  const bool path_acceptable = path.empty() || distribution_path;
  // Compared as exact text: other loopback addresses or names do not count.
  const bool loopback = url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]";
  // The base is sent as written, so libcurl must read it as it was checked.
  bool acceptable = !url->host.empty() && !url->has_credentials() && !url->query && !url->fragment && path_acceptable &&
                    url->as_written;
  // Over https a remote host must have the distribution path, while a loopback one may also have
  // none. Plain http is left to loopback alone, because the token would be readable on a network.
  if (url->scheme == "https") {
    acceptable = acceptable && (distribution_path || loopback);
  } else if (url->scheme == "http") {
    acceptable = acceptable && loopback;
  } else {
    acceptable = false;
  }
  if (!acceptable) {
    return std::unexpected(std::string("Use an HTTPS gateway /v1/distribution URL or a loopback distributor"));
  }

  // The key must be 64 hexadecimal digits; a key that is not set cannot pass the length check.
  RUVO_ASSIGN_OR_RETURN(key, decode_hex(key_text));
  if (key->size() != 32) {
    return std::unexpected(std::string("A separately provisioned 32-byte Ed25519 public-key pin is required"));
  }
  RUVO_ASSIGN_OR_RETURN(client, make_update_client());
  // The address is still a view into a local string, so it is copied into the result.
  return DistributorConfig{std::string(without_trailing_slashes(address)), std::move(*key), std::move(token),
                           std::move(*client), distribution_path};
}

Result<std::string> update_channel() {
  auto value = platform::config::get_config_value("RUVO_UPDATE_CHANNEL");
  if (!value) return std::string("stable");
  // The match is exact, so "Stable" or an empty value is an error and does not fall back to the
  // default.
  if (*value == "stable" || *value == "beta" || *value == "nightly") return *value;
  return std::unexpected(std::string("Invalid update channel"));
}

Result<void> apply_gateway_token(platform::HttpRequest& request, const DistributorConfig& config) {
  if (config.gateway_token.empty()) return {};
  for (const char c : config.gateway_token) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test below as
    // control characters; the cast lets them pass.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      return std::unexpected(std::string("The gateway token is not a valid header value"));
    }
  }
  request.headers.emplace_back("Authorization", "Bearer " + config.gateway_token);
  return {};
}

Result<std::uint64_t> unix_time_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would turn into a huge number in the unsigned result.
  if (since.count() < 0) return std::unexpected(std::string("second time provided was later than self"));
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Result<std::string> make_check_nonce() {
  auto bytes = secure_random_bytes(16);
  // The cause of the failure is replaced by one fixed sentence.
  if (!bytes) return std::unexpected(std::string("Could not generate update nonce"));
  return encode_hex(*bytes);
}

}  // namespace ruvo::updates
