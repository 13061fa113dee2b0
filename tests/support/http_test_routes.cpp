#include "support/http_test_routes.hpp"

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
    platform::remove_http_test_settings();
  }
}

platform::HttpTestSettings routes_to(const FakeHttpServer& server, std::initializer_list<std::string> hosts) {
  platform::HttpTestSettings settings;
  for (const auto& host : hosts) settings.routes.push_back({host, 443, server.port()});
  return settings;
}

platform::HttpLimits uniform_http_limits(std::chrono::milliseconds limit) {
  platform::HttpLimits limits;
  for (auto* member : {&limits.provider_token, &limits.provider_api, &limits.provider_api_connect, &limits.account,
                       &limits.account_revocation, &limits.ai, &limits.ai_stream_first_byte,
                       &limits.ai_stream_gap, &limits.ai_check, &limits.update_transfer, &limits.update_request,
                       &limits.mcp}) {
    *member = limit;
  }
  return limits;
}

}  // namespace ruvo::testing
