// The AI backend client: address selection and acceptance, the client slot, the health probe, gateway requests with
// the account session, the plain chat exchange and the project-loaded notice, against loopback fake backends.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "auth/account_config.hpp"
#include "auth/session_access.hpp"
#include "ai/backend_address.hpp"
#include "ai/python_bridge.hpp"
#include "ai/chat_requests.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_test_routes.hpp"
#include "support/log_capture.hpp"
#include "support/ai_test_support.hpp"
#include "base/result.hpp"

namespace {

using ruvo::ai::BackendKind;
using ruvo::ai::PythonBridge;
using ruvo::testing::FakeHttpServer;
using ruvo::testing::LogCapture;
using ruvo::testing::InstalledSession;
using ruvo::testing::ScopedAiUrl;

// The constant is copied into a std::string once, so that the refusal checks below compare whole
// sentences with the std::string that a failed result carries.
const std::string kRefused(ruvo::ai::kAddressRefused);

// The client's 120-second timeout is far longer than these exchanges take, so an abandoned or
// refused request in a test ends for the reason the test arranged and not because this timeout ran
// out.
std::shared_ptr<const ruvo::platform::HttpClient> test_client() {
  auto client = ruvo::platform::HttpClient::create({.timeout = std::chrono::seconds(120)});
  return std::make_shared<const ruvo::platform::HttpClient>(std::move(*client));
}

// The slot itself exists but holds a null pointer, which is the state before configure_ai_bridge
// has run. Code that takes the slot can therefore be tested both without a client and with one
// that was made on demand.
std::shared_ptr<ruvo::app::AppState> state_with_empty_slot() {
  auto state = std::make_shared<ruvo::app::AppState>();
  state->ai_bridge = std::make_shared<ruvo::runtime::Locked<std::shared_ptr<PythonBridge>>>();
  return state;
}

// The body is labelled as JSON even when the status is an error, so a test can pair a readable
// answer with a failing status.
void answer_json(httplib::Response& response, const std::string& body, int status = 200) {
  response.status = status;
  response.set_content(body, "application/json");
}

TEST(BackendAddress, AcceptsLoopbackAndTheGatewayOrigin) {
  const std::string gateway(ruvo::auth::kGatewayHost);
  const std::pair<std::string, BackendKind> cases[] = {
      {"http://localhost:9846", BackendKind::local},
      {"HTTP://LocalHost:9846/", BackendKind::local},
      {"http://127.5.6.7:1/ai/", BackendKind::local},
      {"http://[::1]:9846", BackendKind::local},
      {"https://localhost:8443/any/path", BackendKind::local},
      {"http://127.1:9846", BackendKind::local},
      {"http://@localhost:9846", BackendKind::local},
      {"https://" + gateway, BackendKind::gateway},
      {"https://" + gateway + "/", BackendKind::gateway},
      {"https://" + gateway + ":443", BackendKind::gateway},
  };
  for (const auto& [address, kind] : cases) {
    // The check returns the kind of backend or an error text, so the result must be known to hold
    // a value before it is dereferenced below.
    auto checked = ruvo::ai::check_backend_address(address);
    ASSERT_TRUE(checked) << address << ": " << checked.error();
    EXPECT_EQ(*checked, kind) << address;
  }
}

// Hosts are matched whole: localhost.example begins like an accepted host and api. plus the
// gateway ends like one, yet both are refused. A bare ? or # is enough for refusal even with
// nothing after it. localhost:9846 gets this sentence and not a parser error, because the text
// before its colon is a valid scheme name.
TEST(BackendAddress, RefusesEverythingElseWithTheSentence) {
  const std::string gateway(ruvo::auth::kGatewayHost);
  const std::string cases[] = {
      // not loopback
      "http://example.com:9846", "http://10.0.0.1:9846", "http://0.0.0.0:9846", "http://[::2]:9846",
      "http://localhost.example:9846", "https://api." + gateway,
      // credentials, query, fragment
      "http://user@localhost:9846", "http://user:pw@127.0.0.1:9846", "http://:pw@localhost:9846",
      "http://localhost:9846?", "http://localhost:9846?a=1", "http://localhost:9846#", "http://localhost:9846/#top",
      // wrong scheme
      "ftp://localhost:9846", "ws://localhost:9846", "localhost:9846",
      // gateway host in another form
      "http://" + gateway, "https://" + gateway + ":8443", "https://" + gateway + "/v1",
      "https://user@" + gateway,
      // texts that libcurl would send elsewhere than where they were checked
      "http://127.0.0.1\\@example.com/", " http://localhost:9846", "http://localhost:9846/\t",
  };
  for (const auto& address : cases) {
    auto checked = ruvo::ai::check_backend_address(address);
    ASSERT_FALSE(checked) << address;
    EXPECT_EQ(checked.error(), kRefused) << address;
  }
}

TEST(BackendAddress, ParseFailuresKeepTheParsersWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "relative URL without a base"},
      {"127.0.0.1:9846", "relative URL without a base"},
      {"http://localhost:99999", "invalid port number"},
      {"http://[::1", "invalid IPv6 address"},
  };
  for (const auto& [address, message] : cases) {
    auto checked = ruvo::ai::check_backend_address(address);
    ASSERT_FALSE(checked) << address;
    EXPECT_EQ(checked.error(), message) << address;
  }
}

// The order is the configured address, then the account's gateway, then the local backend. The
// gateway is chosen only when the session is both signed in and configured; the first block
// switches one flag off at a time to show that either alone is not enough.
TEST(BackendAddress, SelectionPrefersTheConfiguredAddressThenTheAccount) {
  {
    ScopedAiUrl url(std::nullopt);
    EXPECT_EQ(ruvo::ai::select_backend_address(), "http://127.0.0.1:9846");  // no account configuration yet
    // The session is installed only from this line on, so the check above it ran with no account
    // and the same call gives a different answer below.
    InstalledSession account;
    EXPECT_EQ(ruvo::ai::select_backend_address(), ruvo::auth::account_gateway_base());
    account.session->signed_in = false;
    EXPECT_EQ(ruvo::ai::select_backend_address(), "http://127.0.0.1:9846") << "no account session: the local backend";
    // Signing in again first makes the missing configuration the only reason left for falling back
    // to the local address.
    account.session->signed_in = true;
    account.session->configured = false;
    EXPECT_EQ(ruvo::ai::select_backend_address(), "http://127.0.0.1:9846");
  }
  {
    ScopedAiUrl url(std::string{});
    InstalledSession account;
    EXPECT_EQ(ruvo::ai::select_backend_address(), "");  // set but empty: no fallback
  }
  {
    // A test's own port stands in for the local backend's fixed one, and only for it.
    ruvo::platform::HttpTestSettings settings;
    settings.local_ai_backend_port = 4242;
    ruvo::testing::ScopedHttpTestSettings own_port(settings);
    ScopedAiUrl url(std::nullopt);
    EXPECT_EQ(ruvo::ai::select_backend_address(), "http://127.0.0.1:4242");
    // The replaced port belongs to the local fallback, so a signed-in account still leads to the
    // gateway and not to port 4242.
    InstalledSession account;
    EXPECT_EQ(ruvo::ai::select_backend_address(), ruvo::auth::account_gateway_base());
    // A configured address now competes with both a signed-in session and the replaced local port,
    // and it wins over the two.
    ScopedAiUrl configured(std::string("http://127.0.0.1:7"));
    EXPECT_EQ(ruvo::ai::select_backend_address(), "http://127.0.0.1:7");
  }
}

TEST(PythonBridgeBuild, KeepsTheAddressTextWithoutTrailingSlashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://localhost:9846", "http://localhost:9846"},
      {"HTTP://LocalHost:9846/", "HTTP://LocalHost:9846"},
      {"http://127.5.6.7:1/ai/", "http://127.5.6.7:1/ai"},
      {"http://[::1]:9846///", "http://[::1]:9846"},
  };
  for (const auto& [address, base] : cases) {
    ScopedAiUrl url(address);
    auto bridge = ruvo::ai::build_python_bridge();
    ASSERT_TRUE(bridge) << address << ": " << bridge.error();
    EXPECT_EQ(bridge->base_url(), base);
    EXPECT_FALSE(bridge->is_gateway());
    // Building says nothing about whether a backend answers. The flag stays false until a probe
    // succeeds or set_connected is called.
    EXPECT_FALSE(bridge->connected());
  }
  ScopedAiUrl url("https://" + std::string(ruvo::auth::kGatewayHost) + "/");
  auto gateway = ruvo::ai::build_python_bridge();
  ASSERT_TRUE(gateway);
  EXPECT_TRUE(gateway->is_gateway());
  // The address was given with a slash at its end, so equality with the account's base also shows
  // that the gateway address is trimmed like a local one.
  EXPECT_EQ(gateway->base_url(), ruvo::auth::account_gateway_base());
}

// A refused address leaves the slot null, and this null is what lets a later configure_ai_bridge
// call try again. Once the slot holds a client for a configured address, further calls leave it
// alone.
TEST(PythonBridgeBuild, RefusalIsReportedAndTheSlotStaysEmptyUntilAnAddressIsAccepted) {
  FakeHttpServer backend;
  auto state = state_with_empty_slot();
  {
    // The credentials cause the refusal, but the port is that of the running fake backend. Had a
    // request been made in spite of the refusal, the check at the end of the test would find it
    // recorded.
    ScopedAiUrl url("http://user:pw@127.0.0.1:" + std::to_string(backend.port()));
    auto refused = ruvo::ai::build_python_bridge();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kRefused);
    ruvo::ai::configure_ai_bridge(*state->ai_bridge);
    EXPECT_EQ(state->ai_bridge->value, nullptr);
  }
  {
    ScopedAiUrl url("");
    ruvo::ai::configure_ai_bridge(*state->ai_bridge);
    EXPECT_EQ(state->ai_bridge->value, nullptr);
  }
  {
    ScopedAiUrl url(backend.url() + "/");
    ruvo::ai::configure_ai_bridge(*state->ai_bridge);
    ASSERT_NE(state->ai_bridge->value, nullptr);
    EXPECT_EQ(state->ai_bridge->value->base_url(), backend.url());
  }
  // Once made, the client stays, whatever the configuration says now.
  const auto first = state->ai_bridge->value;
  // A client built from this address would be a new object with another base, so comparing the
  // pointers below shows that nothing was rebuilt.
  ScopedAiUrl url("http://127.0.0.1:1");
  ruvo::ai::configure_ai_bridge(*state->ai_bridge);
  EXPECT_EQ(state->ai_bridge->value, first);
  EXPECT_TRUE(backend.requests().empty());  // building makes no request
}

// Without a configured address, configure_ai_bridge looks at the session again on each call and
// replaces the client when the choice has changed. This differs from the test above, where the
// client of a configured address stays in the slot.
TEST(PythonBridgeBuild, ADefaultBridgeFollowsTheAccountSession) {
  auto state = state_with_empty_slot();
  ScopedAiUrl url(std::nullopt);
  InstalledSession account;
  account.session->signed_in = false;
  // Configuring and then reading the slot shows which client a command would get at that moment,
  // given the session's present state.
  const auto chosen = [&] {
    ruvo::ai::configure_ai_bridge(*state->ai_bridge);
    return state->ai_bridge->value;
  };
  const auto local = chosen();
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->base_url(), "http://127.0.0.1:9846");
  // The same pointer matters because a newly built bridge starts unconnected: replacing it without
  // need would lose the result of the earlier probe.
  EXPECT_EQ(chosen(), local) << "unchanged session, same bridge";
  account.session->signed_in = true;
  EXPECT_TRUE(chosen()->is_gateway());
  account.session->signed_in = false;
  EXPECT_FALSE(chosen()->is_gateway());
}

// The flag is shared state behind the object and not a plain member. That is why set_connected
// works on a const bridge, and why a probe made through one copy is seen through the others.
TEST(PythonBridge, CopiesShareTheConnectedFlag) {
  const PythonBridge bridge("http://127.0.0.1:1/", false, test_client());
  const PythonBridge copy = bridge;
  copy.set_connected(true);
  EXPECT_TRUE(bridge.connected());
  // The constructor trims the slash itself, so a bridge made directly, without
  // build_python_bridge, has the same form of base.
  EXPECT_EQ(bridge.base_url(), "http://127.0.0.1:1");
}

// A 503 counts as an answer that is not healthy: it is logged with its status and the probe is
// repeated. The caller sees one general sentence whatever the attempts ran into, so the detail is
// found in the log only.
TEST(ConnectAiBackend, LocalProbeMakesThreeAttemptsThenGivesUp) {
  FakeHttpServer backend;
  backend.route("GET", "/health", [](const httplib::Request&, httplib::Response& response) { response.status = 503; });
  const PythonBridge bridge(backend.url(), false, test_client());
  LogCapture log("ruvo_vevudo::ipc=debug");
  auto connected = ruvo::ai::connect_ai_backend(bridge);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(),
            "Ruvo AI Backend is not responding at " + backend.url() + ". Please ensure it is running.");
  EXPECT_EQ(backend.requests_to("GET", "/health").size(), 3u);
  EXPECT_FALSE(bridge.connected());
  EXPECT_NE(log.text().find("Health check returned status: 503 Service Unavailable"), std::string::npos) << log.text();

  // The next call starts again from the first attempt.
  (void)ruvo::ai::connect_ai_backend(bridge);
  // Three requests from each call make six. A failed call leaves nothing behind that would shorten
  // the next one.
  EXPECT_EQ(backend.requests_to("GET", "/health").size(), 6u);
}

// Success on any of the three attempts is enough, and it sets the connected flag. A later call to
// a local backend relies on that flag and sends no request.
TEST(ConnectAiBackend, LocalProbeSucceedsOnALaterAttemptAndThenStopsProbing) {
  FakeHttpServer backend;
  // The handler runs on the fake server's side while the test goes on in its own thread, so the
  // counter is atomic.
  std::atomic<int> calls = 0;
  backend.route("GET", "/health", [&](const httplib::Request&, httplib::Response& response) {
    // Calls 1 and 2 get 500 and call 3 gets 200. The log counts attempts from 0, so the third call
    // appears there as attempt 2.
    response.status = ++calls < 3 ? 500 : 200;
  });
  const PythonBridge bridge(backend.url(), false, test_client());
  LogCapture log("ruvo_vevudo::ipc=debug");
  ASSERT_TRUE(ruvo::ai::connect_ai_backend(bridge));
  EXPECT_TRUE(bridge.connected());
  EXPECT_NE(log.text().find("Ruvo AI Backend connected on attempt 2"), std::string::npos) << log.text();
  ASSERT_TRUE(ruvo::ai::connect_ai_backend(bridge));
  // The count is still 3 after the second connect, which shows that the call succeeded from the
  // flag alone.
  EXPECT_EQ(backend.requests_to("GET", "/health").size(), 3u);
  // No authorisation goes to a local backend, whatever the account holds.
  EXPECT_EQ(backend.requests()[0].header("authorization"), std::nullopt);
}

// With no server at the port there is no status to log, so the log line is a different one.
// Finding attempts 0 and 2 in it shows that a refused connection is tried as often as an unhealthy
// answer, and the caller's sentence is the same.
TEST(ConnectAiBackend, LocalProbeReportsARefusedConnection) {
  const std::string base = "http://127.0.0.1:" + std::to_string(ruvo::testing::closed_loopback_port());
  const PythonBridge bridge(base, false, test_client());
  LogCapture log("ruvo_vevudo::ipc=debug");
  auto connected = ruvo::ai::connect_ai_backend(bridge);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), "Ruvo AI Backend is not responding at " + base + ". Please ensure it is running.");
  EXPECT_NE(log.text().find("Connection attempt 0 failed: "), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("Connection attempt 2 failed: "), std::string::npos) << log.text();
}

// The gateway is treated unlike a local backend in two ways: a connected bridge is probed again,
// and a refusal is final at once with no further attempts. Each refusal also has its own sentence,
// chosen by status.
TEST(ConnectAiBackend, GatewayProbesEveryTimeWithTheSessionToken) {
  InstalledSession account;
  FakeHttpServer gateway;
  // The test changes this value between probes while the handler reads it for another thread's
  // request, so it is atomic.
  std::atomic<int> status = 200;
  gateway.route("GET", "/v1/customer/health", [&](const httplib::Request&, httplib::Response& response) {
    response.status = status.load();
  });
  const PythonBridge bridge(gateway.url(), true, test_client());
  ASSERT_TRUE(ruvo::ai::connect_ai_backend(bridge));
  EXPECT_TRUE(bridge.connected());
  ASSERT_TRUE(ruvo::ai::connect_ai_backend(bridge));
  const auto probes = gateway.requests_to("GET", "/v1/customer/health");
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0].header("authorization"), "Bearer tok-1");

  // 302 stands in the list because a redirect is not success either: it gets the same sentence as
  // 500.
  const std::pair<int, std::string> refusals[] = {
      {401, "RUVO session expired; sign in again"},
      {403, "Managed AI permission or subscription is inactive; contact support@ruvo.example"},
      {429, "Managed AI usage or concurrency limit reached. Check Help → RUVO plan and usage."},
      {500, "Managed AI service is temporarily unavailable; try again later"},
      {302, "Managed AI service is temporarily unavailable; try again later"},
  };
  for (const auto& [code, message] : refusals) {
    status = code;
    auto connected = ruvo::ai::connect_ai_backend(bridge);
    ASSERT_FALSE(connected) << code;
    EXPECT_EQ(connected.error(), message);
    // The flag was true after the two successful probes, so the first round shows that a refusal
    // clears it.
    EXPECT_FALSE(bridge.connected());
  }
  // Two successful probes and five refused ones make seven.
  EXPECT_EQ(gateway.requests_to("GET", "/v1/customer/health").size(), 7u);  // exactly one request per probe
}

// Both failures arise before a request is sent. An error from obtaining the token is handed on in
// the session's own words, and a session that changed while the token was being obtained makes the
// new token unusable.
TEST(SendAiRequest, GatewayPassesSessionErrorsOnAndSendsNothing) {
  InstalledSession account;
  FakeHttpServer gateway;
  const PythonBridge bridge(gateway.url(), true, test_client());

  account.session->token = std::unexpected(std::string(ruvo::auth::kSignInRequired));
  auto probe = ruvo::ai::connect_ai_backend(bridge);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(), "Sign in to your RUVO account to use managed AI");

  // A sign-out while the token is obtained.
  account.session->token = "tok-2";
  // Raising the generation inside the token call imitates a sign-out at the worst moment: the
  // token arrives, but it belongs to a session that is already over.
  account.session->on_token = [&] { ++account.session->generation; };
  probe = ruvo::ai::connect_ai_backend(bridge);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(), "RUVO session changed; try again");
  EXPECT_TRUE(gateway.requests().empty());
}

// A request in flight is watched against the session's generation. The handler withholds its
// answer until released, so the call can return only because the change was noticed.
TEST(SendAiRequest, GatewayRequestIsAbandonedWhenTheSessionEnds) {
  InstalledSession account;
  FakeHttpServer gateway;
  gateway.route("POST", "/v1/customer/chat/completions",
                [&](const httplib::Request&, httplib::Response&) { gateway.wait_for_release(); });
  const PythonBridge bridge(gateway.url(), true, test_client());
  std::thread sign_out([&] {
    // The generation is raised only after the gateway has received the request. Raised earlier, it
    // would test the check made before sending, which has a different sentence.
    if (gateway.wait_for_requests(1)) ++account.session->generation;
  });
  auto response = ruvo::ai::send_ai_request(
      bridge, ruvo::platform::HttpRequest::post_json(gateway.url() + "/v1/customer/chat/completions", "{}"));
  sign_out.join();
  // The release comes after send_ai_request has returned, so the answer cannot be what ended the
  // call. It lets the blocked handler finish.
  gateway.release();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "RUVO session ended; sign in again");
}

// The session is told which token the gateway refused and not merely that some token was. It can
// then tell an outdated refusal from one that concerns the token it holds now.
TEST(SendAiRequest, Gateway401ExpiresTheSessionThatWasSent) {
  InstalledSession account;
  FakeHttpServer gateway;
  gateway.route("GET", "/v1/customer/health", [](const httplib::Request&, httplib::Response& response) {
    response.status = 401;
  });
  const PythonBridge bridge(gateway.url(), true, test_client());
  auto probe = ruvo::ai::connect_ai_backend(bridge);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(), "RUVO session expired; sign in again");
  EXPECT_EQ(account.session->expired, std::vector<std::string>{"tok-1"});
}

// A local and a gateway bridge give the same general sentence when nothing answers. The text of
// the HTTP client, which may name the address, does not reach the caller here.
TEST(SendAiRequest, TransportFailuresHideTheClientsText) {
  const std::string base = "http://127.0.0.1:" + std::to_string(ruvo::testing::closed_loopback_port());
  for (const bool gateway : {false, true}) {
    InstalledSession account;
    const PythonBridge bridge(base, gateway, test_client());
    ruvo::platform::HttpRequest request;
    request.url = base + "/health";
    auto response = ruvo::ai::send_ai_request(bridge, request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "AI service connection failed; check your connection and try again");
  }
}

// For a local backend a status such as 418 is a successful result, and judging it is left to the
// caller. The zero token count shows that the session was not even asked, although one is
// installed.
TEST(SendAiRequest, LocalRequestsCarryNoAuthorisationAndReturnAnyStatus) {
  InstalledSession account;
  FakeHttpServer backend;
  backend.route("GET", "/health", [](const httplib::Request&, httplib::Response& response) { response.status = 418; });
  const PythonBridge bridge(backend.url(), false, test_client());
  ruvo::platform::HttpRequest request;
  request.url = backend.url() + "/health";
  auto response = ruvo::ai::send_ai_request(bridge, request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 418);
  EXPECT_EQ(backend.requests()[0].header("authorization"), std::nullopt);
  EXPECT_EQ(account.session->token_calls, 0);
}

// The expected answer has the same result type as process_chat_message, so one comparison covers
// both the text and whether there was an error.
struct ChatCase {
  std::string name;
  int status;
  std::string body;
  ruvo::Result<std::string, std::string> answer;
};

TEST(ProcessChatMessage, ReadsTheResponseMemberOfAnyAnswer) {
  const ChatCase cases[] = {
      {"reply", 200, R"({"response":"Hi there","extra":1})", "Hi there"},
      {"empty reply", 200, R"({"response":""})", ""},
      {"status not looked at", 500, R"({"response":"still fine"})", "still fine"},
      {"no response member", 200, R"({"other":"x"})", "No response from AI"},
      {"response not a string", 200, R"({"response":42})", "No response from AI"},
      {"not an object", 200, R"(["response"])", "No response from AI"},
      {"unicode", 200, R"({"response":"h\u00e9llo \ud83d\ude00"})", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    // A new backend for each case keeps its request record separate, so exactly one post can be
    // expected.
    FakeHttpServer backend;
    backend.route("POST", "/chat", [&](const httplib::Request&, httplib::Response& response) {
      answer_json(response, c.body, c.status);
    });
    const PythonBridge bridge(backend.url(), false, test_client());
    // process_chat_message does not probe by itself; it refuses to send unless the flag is set, as
    // the next test shows.
    bridge.set_connected(true);
    auto answer = ruvo::ai::process_chat_message(bridge, "What is \"this\"?\n");
    EXPECT_EQ(answer, c.answer) << c.name;
    const auto posts = backend.requests_to("POST", "/chat");
    ASSERT_EQ(posts.size(), 1u) << c.name;
    // The quotation marks and the line feed of the message must be escaped again in the body, and
    // the empty context object is sent with it.
    EXPECT_EQ(posts[0].body, R"({"content":"What is \"this\"?\n","context":{}})");
    EXPECT_EQ(posts[0].header("content-type"), "application/json");
  }
}

TEST(ProcessChatMessage, FailuresSayWhatWentWrong) {
  FakeHttpServer backend;
  backend.route("POST", "/chat", [](const httplib::Request& request, httplib::Response& response) {
    // The request text picks the answer, so one route serves both kinds of unreadable reply.
    if (request.body.find("deep") != std::string::npos) {
      // Nested far deeper than any real answer: refused by the checked reader, not walked.
      response.set_content(R"({"response":"x","y":)" + std::string(12000, '[') + std::string(12000, ']') + "}",
                           "application/json");
    } else {
      response.set_content("<html>oops</html>", "text/html");
    }
  });
  const PythonBridge bridge(backend.url(), false, test_client());

  auto not_connected = ruvo::ai::process_chat_message(bridge, "hi");
  ASSERT_FALSE(not_connected);
  // The bridge is new and no probe has run, so the message fails on the flag before the running
  // backend hears of it.
  EXPECT_EQ(not_connected.error(), "Ruvo AI Backend is not connected. Please ensure the AI server is running.");
  EXPECT_TRUE(backend.requests().empty());

  bridge.set_connected(true);
  auto not_json = ruvo::ai::process_chat_message(bridge, "hi");
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().starts_with("Failed to parse response: ")) << not_json.error();
  auto too_deep = ruvo::ai::process_chat_message(bridge, "deep");
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(too_deep.error().starts_with("Failed to parse response: recursion limit exceeded")) << too_deep.error();

  // The base carries the path /ai, so the address at the end of the error shows that /chat is
  // appended to the whole base and not to the host alone.
  const std::string closed = "http://127.0.0.1:" + std::to_string(ruvo::testing::closed_loopback_port()) + "/ai";
  const PythonBridge down(closed, false, test_client());
  down.set_connected(true);
  auto refused = ruvo::ai::process_chat_message(down, "hi");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Request failed: ")) << refused.error();
  EXPECT_TRUE(refused.error().ends_with(" (url: " + closed + "/chat)")) << refused.error();
}

// The notice is sent once and its outcome is ignored: the backend answers 500 and no second
// attempt follows. A gateway bridge sends nothing, through either the free function or the member.
TEST(NotifyProjectLoaded, PostsOneEventToALocalBackendOnly) {
  FakeHttpServer backend;
  backend.route("POST", "/events", [](const httplib::Request&, httplib::Response& response) { response.status = 500; });
  const PythonBridge local(backend.url() + "/", false, test_client());
  ruvo::ai::notify_project_loaded(local, "/work/my \"project\"");
  // The bridge was given a trailing slash, so finding the request under exactly /events shows that
  // no double slash was formed.
  const auto events = backend.requests_to("POST", "/events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].body, R"({"event":"project_loaded","path":"/work/my \"project\""})");
  EXPECT_EQ(events[0].header("content-type"), "application/json");
  EXPECT_EQ(backend.requests().size(), 1u);
  local.notify_project_loaded("/work/second");
  ASSERT_EQ(backend.requests().size(), 2u);
  EXPECT_EQ(backend.requests()[1].body, R"({"event":"project_loaded","path":"/work/second"})");

  const PythonBridge gateway(backend.url(), true, test_client());
  ruvo::ai::notify_project_loaded(gateway, "/work/other");
  gateway.notify_project_loaded("/work/other");
  // The gateway bridge points at the same running server, so an unchanged count of 2 means that
  // neither call sent anything.
  EXPECT_EQ(backend.requests().size(), 2u);

  // A backend that is down is not an error.
  const PythonBridge down("http://127.0.0.1:" + std::to_string(ruvo::testing::closed_loopback_port()), false,
                          test_client());
  // There is nothing to compare here. The call passes by returning normally although the
  // connection is refused.
  ruvo::ai::notify_project_loaded(down, "/work/x");
}

// A notice is not a reason to create a client. Although a usable address is configured, the slot
// stays null until configure_ai_bridge is called, and only then is the notice sent.
TEST(NotifyProjectLoaded, StateWithoutAClientSendsNothingAndMakesNone) {
  FakeHttpServer backend;
  ScopedAiUrl url(backend.url());
  auto state = state_with_empty_slot();
  ruvo::ai::notify_project_loaded(*state->ai_bridge, "/work/project");
  EXPECT_EQ(state->ai_bridge->value, nullptr);
  EXPECT_TRUE(backend.requests().empty());

  ruvo::ai::configure_ai_bridge(*state->ai_bridge);
  ruvo::ai::notify_project_loaded(*state->ai_bridge, "/work/project");
  ASSERT_EQ(backend.requests_to("POST", "/events").size(), 1u);
  // The notice is the only request, so it is sent without a health probe before it.
  EXPECT_EQ(backend.requests().size(), 1u);
}

}  // namespace
