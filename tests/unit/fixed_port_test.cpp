// The sign-in callback's fixed port. Every test with "FixedPort" in its name holds one CTest resource lock and a
// file lock (tests/CMakeLists.txt, tests/suite_tests.cmake), so such tests never race for the port, not even across
// two ctest runs on one machine.
#include <gtest/gtest.h>

#include "platform/http_client.hpp"
#include "support/fake_http_server.hpp"

namespace {

constexpr int kCallbackPort = 9845;

TEST(FixedPort, CallbackPortServesOneTestAtATime) {
  std::optional<ruvo::testing::FakeHttpServer> server;
  ASSERT_NO_THROW(server.emplace(ruvo::testing::FakeHttpServerOptions{.port = kCallbackPort}))
      << "port " << kCallbackPort << " is taken: a test binding it lacks \"FixedPort\" in its name";
  server->answer("GET", "/auth/callback", {.body = "signed in", .content_type = "text/plain"});
  ruvo::platform::HttpRequest request;
  request.url = "http://127.0.0.1:9845/auth/callback?code=c&state=s";
  auto response = ruvo::platform::HttpClient::create()->send(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "signed in");
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].target, "/auth/callback?code=c&state=s");
}

}  // namespace
