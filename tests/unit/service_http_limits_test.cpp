// The services' HTTP clients: the limits each service gives its requests, and the shorter ones tests inject.
#include <gtest/gtest.h>

#include "ai/python_bridge.hpp"
#include "auth/account_reply.hpp"
#include "auth/provider_http.hpp"
#include "mcp/http_transport.hpp"
#include "platform/http_test_settings.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_test_routes.hpp"
#include "updates/update_http.hpp"
#include "base/result.hpp"

namespace {

using ruvo::platform::HttpErrorKind;
using ruvo::platform::HttpRequest;
using ruvo::platform::Milliseconds;
using ruvo::testing::CannedResponse;
using ruvo::testing::FakeHttpServer;
using ruvo::testing::ScopedHttpTestSettings;

// Checks the limits carried by each service's HTTP client, first as the program sets them and then
// with test settings installed. One table of factories and expected values serves both tests.
// Limits are looked up when a client is made, so settings must be in place before the factory is
// called, and they last as long as the scoped object that installed them. An empty optional means
// that the client sets no such limit.
struct ClientCase {
  const char* name;
  // A factory rather than a finished client: the table is built once, but each test needs clients
  // made under the settings in force at that moment.
  ruvo::Result<ruvo::platform::HttpClient, std::string> (*make)();
  std::optional<Milliseconds> timeout;
  std::optional<Milliseconds> connect_timeout;
  std::optional<std::size_t> max_body_bytes;
};

// Gives the provider API factory exactly the signature that the table's function pointer requires.
ruvo::Result<ruvo::platform::HttpClient, std::string> provider_api() { return ruvo::auth::make_provider_api_client(); }

// Body limits are in bytes: 16 * 1024 * 1024 is 16 MiB and 32768 is 32 KiB.
const ClientCase kClients[] = {
    {"provider token", ruvo::auth::make_provider_token_client, std::chrono::seconds(30), std::nullopt, 16 * 1024 * 1024},
    {"provider API", provider_api, std::chrono::seconds(30), std::chrono::seconds(10), 16 * 1024 * 1024},
    {"account", ruvo::auth::build_account_client, std::chrono::seconds(15), std::nullopt, 32768},
    {"AI", ruvo::ai::make_ai_client, std::chrono::seconds(120), std::nullopt, std::nullopt},
    {"updates", ruvo::updates::make_update_client, std::chrono::seconds(300), std::nullopt, std::nullopt},
};

TEST(ServiceHttpLimits, ClientsCarryTheirServicesLimits) {
  for (const auto& client_case : kClients) {
    auto client = client_case.make();
    ASSERT_TRUE(client) << client_case.name;
    EXPECT_EQ(client->options().timeout, client_case.timeout) << client_case.name;
    EXPECT_EQ(client->options().connect_timeout, client_case.connect_timeout) << client_case.name;
    EXPECT_EQ(client->options().max_body_bytes, client_case.max_body_bytes) << client_case.name;
  }
  // The limits that callers set per request.
  EXPECT_EQ(ruvo::platform::http_limits<ruvo::auth::AccountHttpLimits>().revocation, std::chrono::seconds(3));
  EXPECT_EQ(ruvo::platform::http_limits<ruvo::updates::UpdateHttpLimits>().request, std::chrono::seconds(30));
  EXPECT_EQ(ruvo::platform::http_limits<ruvo::mcp::McpHttpLimits>().request, std::chrono::seconds(30));
}

TEST(ServiceHttpLimits, TestsInjectShorterLimits) {
  FakeHttpServer server;
  // The 5 s delay lies between the injected 300 ms and the account client's usual 15 s. If the
  // injected limit were ignored, the reply would arrive in time and the check for a failure below
  // would catch it.
  server.answer("GET", "/slow", CannedResponse{.body = "{}", .delay = std::chrono::seconds(5)});
  {
    // Lives only to the end of the inner block, so the later account-only settings start from the
    // normal limits.
    const ScopedHttpTestSettings shortened({.limits = ruvo::testing::uniform_http_limits(std::chrono::milliseconds(300))});
    for (const auto& client_case : kClients) {
      auto client = client_case.make();
      ASSERT_TRUE(client) << client_case.name;
      EXPECT_EQ(client->options().timeout, Milliseconds(300)) << client_case.name;
      EXPECT_EQ(client->options().max_body_bytes, client_case.max_body_bytes) << client_case.name;  // sizes stay
    }
    EXPECT_EQ(ruvo::platform::http_limits<ruvo::auth::AccountHttpLimits>().revocation, std::chrono::milliseconds(300));

    HttpRequest request;
    request.url = server.url() + "/slow";
    auto response = ruvo::auth::build_account_client()->send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::timeout);
  }
  // One service's limits installed leave every other service's as they were.
  const ScopedHttpTestSettings account_only(
      {.limits = ruvo::platform::HttpTestLimits().set(ruvo::auth::AccountHttpLimits{.request = std::chrono::seconds(1)})});
  // Only the request limit was named in the installed value, so it drops from 15 s to 1 s while
  // the revocation limit keeps its 3 s. The AI client, whose limits were not installed, stays at
  // 120 s.
  EXPECT_EQ(ruvo::auth::build_account_client()->options().timeout, Milliseconds(std::chrono::seconds(1)));
  EXPECT_EQ(ruvo::platform::http_limits<ruvo::auth::AccountHttpLimits>().revocation, std::chrono::seconds(3));
  EXPECT_EQ(ruvo::ai::make_ai_client()->options().timeout, Milliseconds(std::chrono::seconds(120)));
}

}  // namespace
