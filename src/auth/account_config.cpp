#include "auth/account_config.hpp"

#include "platform/config.hpp"
#include "platform/web_url.hpp"

namespace ruvo::auth {
namespace {

// A configured value; an absent or empty one gives the default.
std::string configured_or(std::string_view key, std::string_view fallback) {
  auto value = platform::config::get_config_value(key);
  if (!value || value->empty()) return std::string(fallback);
  return std::move(*value);
}

}  // namespace

Result<AccountConfig> resolve_account_config() {
  AccountConfig config{configured_or("RUVO_ACCOUNT_ISSUER", kDefaultAccountIssuer),
                       configured_or("RUVO_ACCOUNT_CLIENT_ID", kDefaultAccountClientId)};
  auto url = platform::parse_web_url(config.issuer);
  if (!url) {
    // A URL of another scheme is still a URL: it is refused for not being an https origin.
    if (url.error().kind == platform::UrlErrorKind::unsupported_scheme) return std::unexpected(kIssuerNotAnOrigin);
    return std::unexpected(kInvalidAccountIssuer);
  }
  const bool origin = url->scheme == "https" && !url->host.empty() && !url->has_credentials() && !url->port &&
                      url->path == "/" && !url->query && !url->fragment && config.issuer.ends_with('/') &&
                      url->as_written;  // requests go to the text itself
  if (!origin) return std::unexpected(kIssuerNotAnOrigin);
  return config;
}

bool same_account_config(const Result<AccountConfig>& resolved, std::string_view issuer, std::string_view client_id) {
  return resolved && resolved->issuer == issuer && resolved->client_id == client_id;
}

// Appended to a string that owns the scheme: g++ 12 at -O2 and above misjudges `"https://" + std::string(...)`
// (a copy inlined into the moved temporary) as writing out of bounds.
std::string account_gateway_base() {
  std::string base = "https://";
  base += kGatewayHost;
  return base;
}

}  // namespace ruvo::auth
