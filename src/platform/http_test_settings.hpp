#pragma once
// Test-only settings of the HTTP layer: send requests for the program's built-in host names to loopback peers
// (libcurl's connect-to), trust a test certificate authority instead of the system's, and shorten the client
// profiles' limits.
//
// Only test code installs them, through this C++ interface. No environment variable or configuration key reaches
// them: an outside setting that could route requests elsewhere would be a way to redirect a user's tokens.
//
// While settings are installed, a request to a host that is neither loopback nor routed fails before anything is
// sent, so a test can never reach a real service by mistake.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_profiles.hpp"

namespace ruvo::platform {

struct HttpHostRoute {
  std::string host;  // as written in request URLs, e.g. "api.github.com"
  int port = 443;    // the port requests name (443 for https:// without one)
  int loopback_port = 0;  // where 127.0.0.1 answers instead
};

struct HttpTestSettings {
  std::vector<HttpHostRoute> routes;
  // A PEM file of the certificate authorities trusted for every TLS request, in place of the system's store.
  std::optional<std::string> ca_file;
  // Replaces the profiles' limits.
  std::optional<HttpLimits> limits;
  // The loopback port the built-in tool server is reached at instead of the local AI backend's fixed one, so that
  // a test reaches only a port it owns; read when the application state is built.
  std::optional<std::uint16_t> builtin_tool_server_port;
  // Likewise the local AI backend's own port, used when nothing configures the AI address.
  std::optional<std::uint16_t> local_ai_backend_port;
};

// Replaces any settings installed before. Affects requests that start afterwards, on every thread.
void install_http_test_settings(HttpTestSettings settings);
// Back to the program's behaviour.
void remove_http_test_settings();
// The installed settings, or null (always null in the program).
std::shared_ptr<const HttpTestSettings> http_test_settings();

}  // namespace ruvo::platform
