#pragma once
// What the desktop shell is built from: the application's identity (platform/app_identity.hpp), the one window's settings and the app origin the
// page is served from. Shared by the GTK shell and the test host, so both serve the page the same way; the security
// policy itself is the page's own text (ui/csp.txt, see embedded_assets.hpp).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app_identity.hpp"
#include "platform/embedded_assets.hpp"

namespace ruvo::desktop {

struct WindowSettings {
  std::string_view label;
  std::string_view title;
  int width;
  int height;
  int min_width;
  int min_height;
};
const WindowSettings& main_window_settings();

// The page lives at ruvo://app/...; the scheme is registered as secure and CORS-enabled.
inline constexpr std::string_view kAppScheme = "ruvo";
inline constexpr std::string_view kAppHost = "app";
std::string app_url(std::string_view path);
// True when `uri` belongs to the app origin (scheme and host compared exactly, no user, no port).
bool is_app_url(std::string_view uri);

struct AppResponse {
  int status = 200;
  std::string reason;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // always carries the security policy
};

// The answer for one requested path: the file with its content type, or 404 when the path is not in the table; both
// carry `policy` as the Content-Security-Policy header.
AppResponse app_response(std::optional<platform::LoadedAsset> asset, std::string_view policy);

}  // namespace ruvo::desktop
