#include "ai/backend_address.hpp"

#include <optional>

#include <fmt/core.h>

#include "config.hpp"
#include "auth/session_access.hpp"
#include "platform/curl_handles.hpp"
#include "platform/http_test_settings.hpp"
#include "platform/web_url.hpp"
#include "text.hpp"
#include "result.hpp"

namespace ruvo::ai {
namespace {

// Requests are sent by libcurl, which reads the address text again with its own URL rules. An address that the
// two readings would take to different places (a backslash before "@", a percent-encoded host, ...) is refused, so
// the place that was checked is the place that is contacted.
bool libcurl_agrees(std::string_view address, const platform::WebUrl& url) {
  const platform::CurlUrlPtr handle = platform::parse_curl_url(address);
  if (!handle) return false;
  const auto scheme = platform::curl_url_part(handle.get(), CURLUPART_SCHEME);
  if (!scheme || text::ascii_lower(*scheme) != url.scheme) return false;
  for (const auto part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
    if (const auto value = platform::curl_url_part(handle.get(), part); value && !value->empty()) return false;
  }
  // libcurl decodes and normalises numeric hosts but maps no names: anything but the same plain name is refused.
  const auto host_text = platform::curl_url_part(handle.get(), CURLUPART_HOST);
  if (!host_text) return false;
  if (host_text->starts_with("[")) {
    const auto host = platform::parse_url_host(*host_text);
    if (!host || host->serialised != url.host) return false;
  } else if (text::ascii_lower(*host_text) != url.host) {
    return false;
  }
  // The port libcurl will use, with the scheme's default filled in.
  const auto port = platform::curl_url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port) return false;
  const std::string expected_port = url.port ? fmt::format("{}", *url.port) : (url.scheme == "https" ? "443" : "80");
  return expected_port == *port;
}

}  // namespace

std::string gateway_origin() { return fmt::format("https://{}", kGatewayHost); }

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
                       url.host == kGatewayHost && !url.port && url.path == "/";
  if (!http || !(loopback || gateway) || url.has_credentials() || url.query || url.fragment ||
      !libcurl_agrees(address, url)) {
    return std::unexpected(std::string(kAddressRefused));
  }
  return gateway ? BackendKind::gateway : BackendKind::local;
}

std::string select_backend_address() {
  if (auto configured = config::get_config_value("RUVO_AI_URL")) return *configured;
  // The gateway serves signed-in customers only: without a session the built-in account addresses may well be
  // placeholders, and the local backend is the one to ask.
  const auto session = auth::session_access();
  if (session->account_config_usable() && session->has_session()) return gateway_origin();
  // A test gives the local backend a port of its own; the program always uses the fixed one.
  if (auto settings = platform::http_test_settings(); settings && settings->local_ai_backend_port) {
    return fmt::format("http://127.0.0.1:{}", *settings->local_ai_backend_port);
  }
  return std::string(kDefaultLocalBackend);
}

}  // namespace ruvo::ai
