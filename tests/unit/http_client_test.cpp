// The libcurl client against a loopback server: statuses, headers, bodies, redirects, limits, streaming, cancelling.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"

namespace {

using ruvo::platform::HttpClient;
using ruvo::platform::HttpClientOptions;
using ruvo::platform::HttpErrorKind;
using ruvo::platform::HttpRequest;
using ruvo::testing::CannedResponse;
using ruvo::testing::FakeHttpServer;

HttpClient make_client(HttpClientOptions options = {}) {
  auto client = HttpClient::create(std::move(options));
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

HttpRequest get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  return request;
}

TEST(HttpClient, ReturnsStatusHeadersAndBodyOfAnyStatus) {
  FakeHttpServer server;
  server.route("GET", "/teapot", [](const httplib::Request&, httplib::Response& response) {
    response.status = 503;
    response.set_header("X-Model-Id", "  model-1 ");
    response.set_content("busy", "text/plain");
  });
  auto response = make_client().send(get(server.url() + "/teapot"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 503);
  EXPECT_FALSE(response->success());
  EXPECT_EQ(response->body, "busy");
  EXPECT_EQ(response->header("x-model-id"), "model-1");
  EXPECT_EQ(response->header("X-MODEL-ID"), "model-1");
  EXPECT_EQ(response->header("missing"), std::nullopt);
}

TEST(HttpClient, PostsJsonBodyWithItsHeaders) {
  FakeHttpServer server;
  server.route("POST", "/echo", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.body, "application/json");
  });
  auto request = HttpRequest::post_json(server.url() + "/echo", R"({"a":1})");
  request.headers.emplace_back("Authorization", "Bearer t0k");
  auto response = make_client().send(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, R"({"a":1})");
  const auto seen = server.requests_to("POST", "/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer t0k");
  EXPECT_EQ(seen[0].header("expect"), std::nullopt);
}

TEST(HttpClient, NeverFollowsRedirects) {
  FakeHttpServer server;
  server.route("GET", "/moved", [&](const httplib::Request&, httplib::Response& response) {
    response.status = 302;
    response.set_header("Location", server.url() + "/target");
  });
  auto response = make_client().send(get(server.url() + "/moved"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 302);
  EXPECT_TRUE(server.requests_to("GET", "/target").empty());
}

TEST(HttpClient, ReportsRefusedConnections) {
  const auto port = ruvo::testing::closed_loopback_port();
  auto response = make_client().send(get("http://127.0.0.1:" + std::to_string(port) + "/health"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::connect);
  EXPECT_FALSE(response.error().message.empty());
}

TEST(HttpClient, RequestTimeLimitReplacesTheClients) {
  FakeHttpServer server;
  server.route("GET", "/slow", [&](const httplib::Request&, httplib::Response& response) {
    server.wait_for_release();
    response.set_content("late", "text/plain");
  });
  auto request = get(server.url() + "/slow");
  request.timeout = std::chrono::milliseconds(200);
  auto response = make_client({.timeout = std::chrono::seconds(120)}).send(request);
  server.release();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::timeout);
}

TEST(HttpClient, CancelledPredicateAbandonsTheRequest) {
  FakeHttpServer server;
  server.route("GET", "/slow", [&](const httplib::Request&, httplib::Response&) { server.wait_for_release(); });
  std::atomic<bool> cancel = false;
  auto request = get(server.url() + "/slow");
  request.cancelled = [&] {
    if (!server.requests().empty()) cancel = true;
    return cancel.load();
  };
  auto response = make_client().send(request);
  server.release();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::cancelled);
}

TEST(HttpClient, StreamsTheBodyAndStopsWhenAsked) {
  FakeHttpServer server;
  server.route("GET", "/stream", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= 3 * 5) {
        sink.done();
        return true;
      }
      sink.write("piece", 5);
      return true;
    });
  });
  std::string streamed;
  long status_at_head = 0;
  auto request = get(server.url() + "/stream");
  request.on_head = [&](const ruvo::platform::HttpResponse& head) {
    status_at_head = head.status;
    return true;
  };
  request.on_body = [&](std::string_view piece) {
    streamed += piece;
    return true;
  };
  auto response = make_client().send(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(status_at_head, 200);
  EXPECT_EQ(streamed, "piecepiecepiece");
  EXPECT_TRUE(response->body.empty());

  request.on_body = [](std::string_view) { return false; };
  auto stopped = make_client().send(request);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, HttpErrorKind::stopped);
}

TEST(HttpClient, RefusesCollectedBodiesOverTheLimit) {
  FakeHttpServer server;
  server.route("GET", "/big", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(4096, 'x'), "text/plain");
  });
  auto request = get(server.url() + "/big");
  request.max_body_bytes = 1000;
  auto response = make_client().send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::body_too_large);
  EXPECT_EQ(response.error().message, "response body exceeds 1000 bytes");

  request.max_body_bytes = 4096;
  EXPECT_TRUE(make_client().send(request));
}

TEST(HttpClient, TheTestGuardPassesLoopbackHostsOnly) {
  // Names that merely look like loopback are refused before any lookup; loopback in any letter case goes through.
  const auto port = std::to_string(ruvo::testing::closed_loopback_port());
  const std::pair<std::string, bool> cases[] = {
      {"127.example.invalid", false}, {"127.0.0.1.example.invalid", false}, {"LOCALHOST", true}, {"127.0.0.2", true},
  };
  for (const auto& [host, loopback] : cases) {
    auto response = make_client().send(get("http://" + host + ":" + port + "/"));
    ASSERT_FALSE(response) << host;
    EXPECT_EQ(response.error().message.find("The test network guard refused") != std::string::npos, !loopback)
        << host << ": " << response.error().message;
  }
}

TEST(HttpClient, RefusesSchemesOtherThanHttp) {
  auto response = make_client().send(get("file:///etc/hostname"));
  ASSERT_FALSE(response);
}

TEST(HttpClient, FakeRecordsTheRawTargetMethodHeadersAndBody) {
  FakeHttpServer server;
  server.answer("PUT", "/api/v4/projects/group/sub/project",
                {.status = 201, .headers = {{"X-Total", "3"}}, .body = R"({"ok":true})"});
  auto request = HttpRequest::post_json(server.url() + "/api/v4/projects/group%2Fsub%2Fproject?state=opened&x=%20", "{}");
  request.method = "PUT";
  request.headers.emplace_back("X-Probe", "p1");
  auto response = make_client().send(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->header("x-total"), "3");
  EXPECT_EQ(response->header("content-type"), "application/json");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/api/v4/projects/group%2Fsub%2Fproject?state=opened&x=%20");
  EXPECT_EQ(seen[0].path, "/api/v4/projects/group/sub/project");
  EXPECT_EQ(seen[0].header("x-probe"), "p1");
  EXPECT_EQ(seen[0].body, "{}");
}

TEST(HttpClient, FailuresAfterTheHeadKeepTheStatus) {
  FakeHttpServer server;
  server.answer("GET", "/cut", {.status = 502, .body = std::string(100, 'b'), .cut_after = 10});
  server.answer("GET", "/big", {.status = 200, .oversize_bytes = 50000});
  auto cut = make_client().send(get(server.url() + "/cut"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, HttpErrorKind::other) << cut.error().message;
  EXPECT_EQ(cut.error().status, 502);

  auto request = get(server.url() + "/big");
  request.max_body_bytes = 40000;
  auto big = make_client().send(request);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, HttpErrorKind::body_too_large);
  EXPECT_EQ(big.error().status, 200);

  // No response at all: no status.
  auto refused = make_client().send(get("http://127.0.0.1:" + std::to_string(ruvo::testing::closed_loopback_port())));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 0);
}

// Tokens travel in headers, queries and bodies; none of them may reach a log line, even at TRACE.
TEST(HttpClient, LogsNoSecretAtTheMostVerboseLevel) {
  const ruvo::testing::LogCapture log("trace");
  FakeHttpServer server;
  server.answer("POST", "/oauth/token",
                {.headers = {{"Set-Cookie", "session=SECRET-COOKIE"}}, .body = R"({"access_token":"SECRET-ISSUED"})"});
  auto request = HttpRequest::post_json(server.url() + "/oauth/token?code=SECRET-CODE#SECRET-FRAGMENT",
                                        R"({"client_secret":"SECRET-CLIENT"})");
  request.headers.emplace_back("Authorization", "Bearer SECRET-BEARER");
  request.headers.emplace_back("Cookie", "sid=SECRET-SID");
  ASSERT_TRUE(make_client().send(request));

  auto failing = get("http://user:SECRET-PASSWORD@127.0.0.1:" + std::to_string(ruvo::testing::closed_loopback_port()) +
                     "/x?token=SECRET-QUERY");
  failing.headers.emplace_back("Authorization", "Bearer SECRET-BEARER");
  ASSERT_FALSE(make_client().send(failing));

  const auto text = log.text();
  EXPECT_NE(text.find("POST http://127.0.0.1:" + std::to_string(server.port()) + "/oauth/token answered 200"),
            std::string::npos) << text;
  EXPECT_NE(text.find("Authorization"), std::string::npos) << text;  // the header's name is there, its value is not
  EXPECT_NE(text.find("/x failed: "), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

TEST(HttpStatusText, NamesKnownAndUnknownCodes) {
  const std::pair<long, std::string> cases[] = {
      {200, "200 OK"},
      {404, "404 Not Found"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(ruvo::platform::status_text(status), text);
}

}  // namespace
