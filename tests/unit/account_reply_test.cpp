// Account-service replies against the recording fake: the size limit, cut-off bodies, text that is not JSON, and
// requests that get no response.
#include <gtest/gtest.h>

#include "auth/account_reply.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_test_routes.hpp"

namespace {

using ruvo::testing::CannedResponse;
using ruvo::testing::FakeHttpServer;
using ruvo::testing::json_text_of_size;

// Posts a small form to a server and checks what the account client hands back: a status with
// parsed JSON, or an error that tells whether a response arrived. A table test covers replies that
// did arrive, readable or not, and a second test covers a stalled peer and a closed port. Both
// look at response_arrived, since that flag lets a caller tell a bad reply from no reply. A new
// client is built per exchange, so the table's cases share just the server.
auto exchange(const FakeHttpServer& server, const std::string& path) {
  auto client = ruvo::auth::build_account_client();
  EXPECT_TRUE(client);
  return ruvo::auth::send_account_request(*client, ruvo::platform::HttpRequest::post_form(server.url() + path, {{"a", "b"}}));
}

TEST(AccountReply, ReadsJsonUpToTheLimitAndRefusesEverythingElse) {
  FakeHttpServer server;
  const struct {
    const char* path;
    CannedResponse answer;
    std::string error;  // empty: read
  } cases[] = {
      {"/limit", {.body = json_text_of_size(32768)}, ""},
      {"/refused-with-json", {.status = 400, .body = R"({"error":"authorization_pending"})"}, ""},
      {"/number", {.body = " 42 "}, ""},
      {"/one-over", {.body = json_text_of_size(32769)}, "Account response exceeds the allowed size"},
      {"/stream", {.oversize_bytes = 1 << 20}, "Account response exceeds the allowed size"},
      {"/cut", {.body = R"({"access_token":"abc"})", .cut_after = 5}, "Account response interrupted"},
      {"/cut-at-once", {.status = 500, .body = "{}", .cut_after = 0}, "Account response interrupted"},
      {"/empty", {.body = ""}, "Invalid account response"},
      {"/malformed", {.body = "{\"a\":"}, "Invalid account response"},
      {"/trailing", {.body = "{} x"}, "Invalid account response"},
      {"/not-utf8", {.body = "\"\xff\""}, "Invalid account response"},
      {"/duplicate", {.body = R"({"access_token":"a","access_token":"b"})"}, "Invalid account response"},
      {"/html", {.status = 502, .body = "<html>Bad gateway</html>", .content_type = "text/html"},
       "Invalid account response"},
  };
  // The paths in the table are distinct, so the answers can be registered up front without one
  // replacing another.
  for (const auto& c : cases) server.answer("POST", c.path, c.answer);
  for (const auto& c : cases) {
    auto reply = exchange(server, c.path);
    if (c.error.empty()) {
      // An error status alone is no failure here: the 400 with a JSON body is read like a 200,
      // which leaves the OAuth error code to the caller.
      ASSERT_TRUE(reply) << c.path << ": " << reply.error().message;
      EXPECT_EQ(reply->status, c.answer.status) << c.path;
    } else {
      ASSERT_FALSE(reply) << c.path;
      // Even the reply cut after 0 body bytes counts as arrived.
      EXPECT_TRUE(reply.error().response_arrived) << c.path;
      EXPECT_EQ(reply.error().message, c.error) << c.path;
    }
  }
  // 32768 bytes is the largest size read and 32769 is refused; comparing the whole value shows
  // that nothing was trimmed at the limit.
  EXPECT_EQ(exchange(server, "/limit")->body, ruvo::Json::parse(json_text_of_size(32768)));
  EXPECT_EQ(exchange(server, "/refused-with-json")->body["error"], "authorization_pending");
}

TEST(AccountReply, NoResponseIsLeftToTheCaller) {
  // The 300 ms limit runs out long before the 10 s delay, so the client gives up first.
  const ruvo::testing::ScopedHttpTestSettings short_limits({.limits = ruvo::testing::uniform_http_limits(std::chrono::milliseconds(300))});
  FakeHttpServer server;
  server.answer("POST", "/stall", {.body = "{}", .delay = std::chrono::seconds(10)});
  auto stalled = exchange(server, "/stall");
  ASSERT_FALSE(stalled);
  EXPECT_FALSE(stalled.error().response_arrived);

  auto client = ruvo::auth::build_account_client();
  const auto closed = "http://127.0.0.1:" + std::to_string(ruvo::testing::closed_loopback_port()) + "/oauth/token";
  auto refused = ruvo::auth::send_account_request(*client, ruvo::platform::HttpRequest::post_form(closed, {}));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().response_arrived);
}

}  // namespace
