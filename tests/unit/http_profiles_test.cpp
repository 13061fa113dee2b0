// The client profiles of the network subsystems: their limits, and the shorter ones tests inject.
#include <gtest/gtest.h>

#include "platform/http_profiles.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_test_routes.hpp"
#include "base/result.hpp"

namespace {

using namespace std::chrono_literals;
using ruvo::platform::HttpClientOptions;
using ruvo::platform::HttpErrorKind;
using ruvo::platform::HttpRequest;
using ruvo::platform::Milliseconds;
using ruvo::testing::CannedResponse;
using ruvo::testing::FakeHttpServer;
using ruvo::testing::ScopedHttpTestSettings;

struct ProfileCase {
  const char* name;
  ruvo::Result<ruvo::platform::HttpClient, std::string> (*make)();
  std::optional<Milliseconds> timeout;
  std::optional<Milliseconds> connect_timeout;
  std::optional<std::size_t> max_body_bytes;
};

ruvo::Result<ruvo::platform::HttpClient, std::string> provider_api() { return ruvo::platform::make_provider_api_client(); }

const ProfileCase kProfiles[] = {
    {"provider token", ruvo::platform::make_provider_token_client, 30s, std::nullopt, 16 * 1024 * 1024},
    {"provider API", provider_api, 30s, 10s, 16 * 1024 * 1024},
    {"account", ruvo::platform::make_account_client, 15s, std::nullopt, 32768},
    {"AI", ruvo::platform::make_ai_client, 120s, std::nullopt, std::nullopt},
    {"updates", ruvo::platform::make_update_client, 300s, std::nullopt, std::nullopt},
};

TEST(HttpProfiles, ClientsCarryTheirLimits) {
  for (const auto& profile : kProfiles) {
    auto client = profile.make();
    ASSERT_TRUE(client) << profile.name;
    EXPECT_EQ(client->options().timeout, profile.timeout) << profile.name;
    EXPECT_EQ(client->options().connect_timeout, profile.connect_timeout) << profile.name;
    EXPECT_EQ(client->options().max_body_bytes, profile.max_body_bytes) << profile.name;
  }
  // The limits that callers set per request.
  EXPECT_EQ(ruvo::platform::http_limits().account_revocation, 3s);
  EXPECT_EQ(ruvo::platform::http_limits().update_request, 30s);
}

TEST(HttpProfiles, TestsInjectShorterLimits) {
  FakeHttpServer server;
  server.answer("GET", "/slow", CannedResponse{.body = "{}", .delay = 5s});
  const ScopedHttpTestSettings shortened({.limits = ruvo::testing::uniform_http_limits(300ms)});
  for (const auto& profile : kProfiles) {
    auto client = profile.make();
    ASSERT_TRUE(client) << profile.name;
    EXPECT_EQ(client->options().timeout, Milliseconds(300)) << profile.name;
    EXPECT_EQ(client->options().max_body_bytes, profile.max_body_bytes) << profile.name;  // sizes stay
  }
  EXPECT_EQ(ruvo::platform::http_limits().account_revocation, 300ms);

  HttpRequest request;
  request.url = server.url() + "/slow";
  auto response = ruvo::platform::make_account_client()->send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::timeout);
}

}  // namespace
