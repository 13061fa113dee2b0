/*
 * Swaps the HTTP layer's installed test settings for a scope and builds the values that go into
 * them. Tests get routes from routes_to and limits from uniform_http_limits, and pass the finished
 * settings to ScopedHttpTestSettings, whose destructor restores what its constructor found. Nested
 * scopes must therefore end in the reverse order of their creation, or an outer scope's settings
 * come back after it is gone.
 */
#include "support/http_test_routes.hpp"

#include "ai/python_bridge.hpp"
#include "auth/account_reply.hpp"
#include "auth/provider_http.hpp"
#include "mcp/http_transport.hpp"
#include "updates/update_http.hpp"

namespace ruvo::testing {

ScopedHttpTestSettings::ScopedHttpTestSettings(platform::HttpTestSettings settings)
    : previous_(platform::http_test_settings()) {
  // The test program's own port for the built-in tool server stays unless the test names another.
  if (!settings.builtin_tool_server_port && previous_) settings.builtin_tool_server_port = previous_->builtin_tool_server_port;
  platform::install_http_test_settings(std::move(settings));
}

ScopedHttpTestSettings::~ScopedHttpTestSettings() {
  if (previous_) {
    platform::install_http_test_settings(*previous_);
  } else {
    // A null previous_ means nothing was installed at construction, so removal restores that
    // state.
    platform::remove_http_test_settings();
  }
}

platform::HttpTestSettings routes_to(const FakeHttpServer& server, std::initializer_list<std::string> hosts) {
  platform::HttpTestSettings settings;
  for (const auto& host : hosts) settings.routes.push_back({host, 443, server.port()});
  return settings;
}

platform::HttpTestLimits uniform_http_limits(std::chrono::milliseconds limit) {
  platform::HttpTestLimits limits;
  limits.set(auth::ProviderHttpLimits{.token = limit, .api = limit, .api_connect = limit});
  limits.set(auth::AccountHttpLimits{.request = limit, .revocation = limit});
  ai::AiHttpLimits ai;
  ai.request = ai.stream_first_byte = ai.stream_gap = ai.check = limit;
  limits.set(ai);
  limits.set(updates::UpdateHttpLimits{.transfer = limit, .request = limit});
  limits.set(mcp::McpHttpLimits{.request = limit});
  return limits;
}

}  // namespace ruvo::testing
