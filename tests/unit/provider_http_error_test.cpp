// Failed exchanges with a hosted provider as the page reads them: transport failures and statuses without an error
// of their own.
#include <gtest/gtest.h>

#include "hosting/api_error.hpp"
#include "auth/provider_http.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_test_routes.hpp"
#include "support/test_pki.hpp"

namespace {

using ruvo::hosting::ApiError;
using ruvo::hosting::ApiErrorKind;
using ruvo::platform::HttpRequest;
using ruvo::testing::FakeHttpServer;
using ruvo::testing::ScopedHttpTestSettings;

// What a provider operation shows when its request fails before a response arrives.
std::string provider_failure_text(const std::string& url) {
  HttpRequest request;
  request.url = url;
  // The client is made on each call, so it comes into being while the caller's
  // ScopedHttpTestSettings, if there is one, is still alive.
  auto response = ruvo::auth::make_provider_api_client()->send(request);
  // A response of whatever status gives a text such as "answered 200", which matches no
  // expectation below, so a request that succeeds unexpectedly fails its test and shows the status
  // it got.
  if (response) return "answered " + std::to_string(response->status);
  return ruvo::hosting::describe_http_error(response.error()).display();
}

TEST(ProviderHttpError, TransportFailuresNameTheirCause) {
  const auto refused_port = ruvo::testing::closed_loopback_port();
  EXPECT_EQ(provider_failure_text("http://127.0.0.1:" + std::to_string(refused_port) + "/repos/o/r"),
            "Network error: Connection failed");

  // Only the stalled request runs under a short limit: the others must not run into it on a busy machine.
  FakeHttpServer stalling;
  // The answer comes after ten seconds and the limit below is 300 ms, so the limit ends the
  // request with a wide margin.
  stalling.answer("GET", "/repos/o/r", {.body = "{}", .delay = std::chrono::seconds(10)});
  {
    const ScopedHttpTestSettings short_limits({.limits = ruvo::testing::uniform_http_limits(std::chrono::milliseconds(300))});
    EXPECT_EQ(provider_failure_text(stalling.url() + "/repos/o/r"), "Network error: Request timeout");
  }

  // The server's certificate comes from another authority than the one in settings.ca_file, so the
  // TLS handshake fails before the canned answer is used. To the reader that counts as a failed
  // connection.
  FakeHttpServer impostor({.tls = ruvo::testing::untrusted_pki().server});
  impostor.answer("GET", "/repos/o/r", {.body = "{}"});
  auto settings = ruvo::testing::routes_to(impostor, {"api.github.com"});
  settings.ca_file = ruvo::testing::test_pki().ca_file.string();
  // Five seconds leave the handshake time to fail by itself. A limit that ran out first would show
  // "Request timeout" instead.
  settings.limits = ruvo::testing::uniform_http_limits(std::chrono::seconds(5));
  {
    const ScopedHttpTestSettings routed(settings);
    EXPECT_EQ(provider_failure_text("https://api.github.com/repos/o/r"), "Network error: Connection failed");
  }

  // Neither: the HTTP client's own description.
  FakeHttpServer cutting;
  // The connection stands and no limit runs out, but only 10 of the 100 body bytes arrive, so
  // neither of the two fixed texts fits.
  cutting.answer("GET", "/repos/o/r", {.body = std::string(100, 'x'), .cut_after = 10});
  const auto text = provider_failure_text(cutting.url() + "/repos/o/r");
  EXPECT_TRUE(text.starts_with("Network error: ")) << text;
  EXPECT_NE(text, "Network error: Connection failed");
  EXPECT_NE(text, "Network error: Request timeout");
  // A text longer than the prefix proves that the client's description was not empty.
  EXPECT_GT(text.size(), std::string("Network error: ").size());
}

TEST(ProviderHttpError, ConnectionSetUpPastItsLimitIsATimeOut) {
  // The whole request may take 10 s and the connection 300 ms, so it is the connection limit that
  // ends this request. It must still read as a timeout, not as a failed connection.
  const ScopedHttpTestSettings short_connect(
      {.limits = ruvo::platform::HttpTestLimits().set(ruvo::auth::ProviderHttpLimits{.api = std::chrono::seconds(10), .api_connect = std::chrono::milliseconds(300)})});
  const ruvo::testing::UnansweredLoopbackPort unanswered;
  EXPECT_EQ(provider_failure_text("http://127.0.0.1:" + std::to_string(unanswered.port()) + "/repos/o/r"),
            "Network error: Request timeout");
}

TEST(ProviderHttpError, TimeOutIsCheckedBeforeConnectionFailure) {
  // The message speaks of a connection while the kind is timeout: the kind decides the text, and
  // the message is not shown.
  const ruvo::platform::HttpError timed_out_connecting{ruvo::platform::HttpErrorKind::timeout,
                                                       "Connection timed out after 10001 milliseconds"};
  EXPECT_EQ(ruvo::hosting::describe_http_error(timed_out_connecting).display(), "Network error: Request timeout");
}

TEST(ProviderHttpError, StatusWithoutAnErrorOfItsOwnShowsItsReasonPhrase) {
  // The reason phrase comes from the status and the body follows it unchanged. An empty body
  // leaves the closing ": " in place, as with 502, and a status without a known phrase, as 599,
  // gets a placeholder.
  const struct {
    long status;
    std::string body;
    std::string shown;
  } cases[] = {
      {500, "oops", "API error: HTTP 500 Internal Server Error: oops"},
      {502, "", "API error: HTTP 502 Bad Gateway: "},
      {418, "short and stout", "API error: HTTP 418 I'm a teapot: short and stout"},
      {599, "x", "API error: HTTP 599 <unknown status code>: x"},
      {302, "moved", "API error: HTTP 302 Found: moved"},
  };
  for (const auto& c : cases) EXPECT_EQ(ruvo::hosting::unexpected_status_error(c.status, c.body).display(), c.shown);
}

TEST(ProviderHttpError, EveryKindHasItsDisplayText) {
  // Kinds that carry a message append it even when it is empty, so not_found ends in ": ". The
  // rate limit shows its third member, 60, as the seconds to wait, and not_initialized has a fixed
  // text.
  const std::pair<ApiError, std::string> cases[] = {
      {{ApiErrorKind::not_initialized}, "API client not initialized"},
      {{ApiErrorKind::authentication, "Bad credentials"}, "Authentication failed: Bad credentials"},
      {{ApiErrorKind::rate_limit, "", 60}, "Rate limit exceeded. Retry after: 60 seconds"},
      {{ApiErrorKind::not_found, ""}, "Repository not found: "},
      {{ApiErrorKind::validation, "title"}, "Validation failed: title"},
      {{ApiErrorKind::merge_conflict, "head moved"}, "Merge conflict: head moved"},
      {{ApiErrorKind::network, "Request timeout"}, "Network error: Request timeout"},
      {{ApiErrorKind::api, "x"}, "API error: x"},
  };
  for (const auto& [error, shown] : cases) EXPECT_EQ(error.display(), shown);
}

}  // namespace
