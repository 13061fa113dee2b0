/*
 * Builds addresses of the app origin, recognises them again, and turns an asset lookup into the
 * answer for a page request. Both directions use the same two constants, so they cannot drift
 * apart.
 */
#include "desktop/shell_settings.hpp"

#include <fmt/core.h>

namespace ruvo::desktop {

const WindowSettings& main_window_settings() {
  static const WindowSettings settings{"main", "Ruvo - Git Client", 1400, 900, 1000, 700};
  return settings;
}

std::string app_url(std::string_view path) {
  if (path.empty() || path.front() != '/') return fmt::format("{}://{}/{}", kAppScheme, kAppHost, path);
  return fmt::format("{}://{}{}", kAppScheme, kAppHost, path);
}

bool is_app_url(std::string_view uri) {
  const std::string prefix = fmt::format("{}://{}", kAppScheme, kAppHost);
  // substr clamps its count, so a uri shorter than the prefix compares unequal instead of
  // throwing.
  if (uri.substr(0, prefix.size()) != prefix) return false;
  const std::string_view rest = uri.substr(prefix.size());
  // "ruvo://app", "ruvo://app/...", "ruvo://app?..." or "ruvo://app#..."; never "ruvo://app.evil" or "ruvo://app:1".
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

AppResponse app_response(std::optional<platform::LoadedAsset> asset, std::string_view policy) {
  AppResponse response;
  response.headers.emplace_back("Content-Security-Policy", std::string(policy));
  if (!asset) {
    response.status = 404;
    response.reason = "Not Found";
    response.content_type = "text/plain; charset=utf-8";
    return response;
  }
  response.reason = "OK";
  response.content_type = std::move(asset->content_type);
  response.body = std::move(asset->body);
  return response;
}

}  // namespace ruvo::desktop
