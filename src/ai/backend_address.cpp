#include "ai/backend_address.hpp"

#include <fmt/core.h>

#include "platform/config.hpp"
#include "auth/account_config.hpp"
#include "auth/session_access.hpp"
#include "platform/http_test_settings.hpp"
#include "platform/web_url.hpp"
#include "base/result.hpp"

namespace ruvo::ai {

ruvo::Result<BackendKind, std::string> check_backend_address(std::string_view address) {
  auto parsed = platform::parse_web_url(address);
  if (!parsed) {
    if (parsed.error().kind == platform::UrlErrorKind::unsupported_scheme) return std::unexpected(std::string(kAddressRefused));
    return std::unexpected(parsed.error().message);
  }
  const auto& url = *parsed;
  const bool http = url.scheme == "http" || url.scheme == "https";
  const bool loopback = platform::is_loopback_host(platform::UrlHost{url.host_kind, url.host, url.ipv4, url.ipv6});
  const bool gateway = url.scheme == "https" && url.host_kind == platform::UrlHostKind::domain &&
                       url.host == auth::kGatewayHost && !url.port && url.path == "/";
  // Requests go to the text as written, so the place that was checked must be the place libcurl contacts.
  if (!http || !(loopback || gateway) || url.has_credentials() || url.query || url.fragment || !url.as_written) {
    return std::unexpected(std::string(kAddressRefused));
  }
  return gateway ? BackendKind::gateway : BackendKind::local;
}

std::string select_backend_address() {
  if (auto configured = platform::config::get_config_value("RUVO_AI_URL")) return *configured;
  // The gateway serves signed-in customers only: without a session the built-in account addresses may well be
  // placeholders, and the local backend is the one to ask.
  const auto session = auth::session_access();
  if (session->account_config_usable() && session->has_session()) return auth::account_gateway_base();
  // A test gives the local backend a port of its own; the program always uses the fixed one.
  if (auto settings = platform::http_test_settings(); settings && settings->local_ai_backend_port) {
    return fmt::format("http://127.0.0.1:{}", *settings->local_ai_backend_port);
  }
  return std::string(kDefaultLocalBackend);
}

}  // namespace ruvo::ai
