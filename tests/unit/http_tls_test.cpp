// HTTPS through the test settings of the HTTP layer: built-in host names reach the TLS fake only when a test routes
// them there, the test authority must be trusted explicitly, and nothing else leaves loopback while tests run.
#include <gtest/gtest.h>

#include "platform/http_client.hpp"
#include "platform/http_test_settings.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_test_routes.hpp"
#include "support/test_pki.hpp"

namespace {

using ruvo::platform::HttpClient;
using ruvo::platform::HttpErrorKind;
using ruvo::platform::HttpRequest;
using ruvo::testing::CannedResponse;
using ruvo::testing::FakeHttpServer;
using ruvo::testing::ScopedHttpTestSettings;
using ruvo::testing::test_pki;
using ruvo::testing::untrusted_pki;

HttpRequest tls_get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  return request;
}

// Generous limits: a TLS handshake under the sanitizers on a busy machine can take many seconds, and every case
// here ends on an answer or a refusal, never on a limit.
HttpClient client() {
  return *HttpClient::create({.timeout = std::chrono::seconds(60), .connect_timeout = std::chrono::seconds(60)});
}

ruvo::platform::HttpTestSettings routed_with_test_ca(const FakeHttpServer& server) {
  auto settings = ruvo::testing::routes_to(server, {"api.github.com", "gateway.ruvo.example"});
  settings.ca_file = test_pki().ca_file.string();
  return settings;
}

TEST(HttpTestRoutes, BuiltinHostReachesTheTlsFakeOnlyThroughTheOverride) {
  FakeHttpServer server({.tls = test_pki().server});
  server.answer("GET", "/user", {.body = R"({"login":"octo"})"});

  // The bare guard of the test program: a built-in host is refused before anything is sent.
  auto refused = client().send(tls_get("https://api.github.com/user"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::connect);
  EXPECT_NE(refused.error().message.find("api.github.com"), std::string::npos) << refused.error().message;
  EXPECT_TRUE(server.requests().empty());

  {
    const ScopedHttpTestSettings routed(routed_with_test_ca(server));
    for (const std::string url : {"https://api.github.com/user", "https://gateway.ruvo.example:443/user"}) {
      auto response = client().send(tls_get(url));
      ASSERT_TRUE(response) << url << ": " << response.error().message;
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, R"({"login":"octo"})");
    }
    const auto seen = server.requests_to("GET", "/user");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("host"), "api.github.com");
    EXPECT_EQ(seen[1].header("host"), "gateway.ruvo.example");  // the default port is not written

    // Loopback needs no route, and the test authority's certificate names 127.0.0.1 too.
    EXPECT_TRUE(client().send(tls_get(server.url() + "/user")));
    // A host that is not routed is still refused, and so is a routed host on another port.
    EXPECT_FALSE(client().send(tls_get("https://gitlab.com/user")));
    EXPECT_FALSE(client().send(tls_get("https://api.github.com:8443/user")));
    EXPECT_EQ(server.requests().size(), 3u);
  }

  // Removing the override removes the route.
  EXPECT_FALSE(client().send(tls_get("https://api.github.com/user")));
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(HttpTestRoutes, RouteWithoutTheTestAuthorityFailsVerification) {
  FakeHttpServer server({.tls = test_pki().server});
  server.answer("GET", "/user", {.body = "{}"});
  const ScopedHttpTestSettings routed(ruvo::testing::routes_to(server, {"api.github.com"}));
  auto response = client().send(tls_get("https://api.github.com/user"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::tls) << response.error().message;
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpTestRoutes, PeerNotSignedByTheTestAuthorityIsRefused) {
  FakeHttpServer impostor({.tls = untrusted_pki().server});
  impostor.answer("GET", "/user", {.body = "{}"});
  const ScopedHttpTestSettings routed(routed_with_test_ca(impostor));
  for (const auto& url : {std::string("https://api.github.com/user"), impostor.url() + "/user"}) {
    auto response = client().send(tls_get(url));
    ASSERT_FALSE(response) << url;
    EXPECT_EQ(response.error().kind, HttpErrorKind::tls) << url << ": " << response.error().message;
  }
  EXPECT_TRUE(impostor.requests().empty());
}

TEST(HttpTestRoutes, PlainHttpFakeServesHttpsRoutesNothing) {
  // A route to a plain-HTTP server cannot complete a handshake: the request fails instead of falling back.
  FakeHttpServer plain;
  plain.answer_unrouted(CannedResponse{.body = "{}"});
  const ScopedHttpTestSettings routed(routed_with_test_ca(plain));
  auto response = client().send(tls_get("https://api.github.com/user"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::tls) << response.error().message;
}

}  // namespace
