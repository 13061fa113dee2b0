// The Git-provider sign-in end to end through the dispatcher: a real OAuth server (oidc-provider with PKCE required,
// serving GitHub's endpoint paths over TLS as github.com), the profile endpoint as a recording fake, the loopback
// callback server on port 9845 and a private gnome-keyring. Every test here binds port 9845: "FixedPort" in the name.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <git2.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <filesystem>
#include <future>
#include <thread>

#include "auth/auth_manager.hpp"
#include "commands/dispatcher.hpp"
#include "git/git_manager.hpp"
#include "git/libgit2_setup.hpp"
#include "hosting/repo_manager.hpp"
#include "platform/keychain.hpp"
#include "support/git_servers.hpp"
#include "support/child_output.hpp"
#include "support/helper_process.hpp"
#include "support/http_test_routes.hpp"
#include "support/log_capture.hpp"
#include "support/memory_keychain.hpp"
#include "support/oidc_peer.hpp"
#include "support/private_keyring.hpp"
#include "support/test_pki.hpp"
#include "unit/open_project_fixture.hpp"

namespace ruvo::testing {
namespace {

// A local program that tries to hold up the callback server on port 9845. First eight connections that each send a
// byte every 100 ms: "drips closed" once the server has closed all eight, "drips held" if it has not within a
// minute. Then, after a line of input, a thousand connections that send nothing: "held" once all are connected. It
// ends with its input.
RUVO_TEST_HELPER(crowd_the_callback_port) {
  // A thousand sockets can exceed the soft limit on open files. A process may raise that limit up
  // to its hard one without special rights.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Blocks until the connection stands or fails; -1 tells the caller to end the program with its
  // own exit code: 3 for the drips, 4 for the idle crowd. Code 5 means that the input ended before
  // the go-ahead.
  const auto connect_one = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9845);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd;
  };
  // Waiting for POLLIN also reports a connection the other side has closed, which is what this
  // phase looks for.
  std::vector<pollfd> drips;
  for (int i = 0; i < 8; ++i) {
    const int fd = connect_one();
    if (fd < 0) return 3;
    drips.push_back({fd, POLLIN, 0});
  }
  // Without this bound a server that keeps the connections would hold the program here for good,
  // and the test would get no line to judge by.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::size_t open = drips.size();
  while (open > 0 && std::chrono::steady_clock::now() < give_up) {
    for (auto& drip : drips) {
      // Each round sends a byte on every open connection, so none of them is ever idle and none
      // completes a request: what can end them is a limit on the whole request. MSG_NOSIGNAL
      // matters because writing to a closed connection would otherwise raise SIGPIPE and end the
      // program.
      if (drip.fd >= 0) (void)::send(drip.fd, "G", 1, MSG_NOSIGNAL);
    }
    // The wait is also the pace: with nothing to report, poll returns after 100 ms and the next
    // byte goes out.
    if (::poll(drips.data(), drips.size(), 100) <= 0) continue;
    for (auto& drip : drips) {
      char byte;
      // Zero means that the server closed the connection and a negative result that it was reset.
      // A byte received would leave the connection counted as open.
      if (drip.fd >= 0 && drip.revents != 0 && ::recv(drip.fd, &byte, 1, MSG_DONTWAIT) <= 0) {
        ::close(drip.fd);
        drip.fd = -1;  // poll skips it from now on
        --open;
      }
    }
  }
  std::puts(open == 0 ? "drips closed" : "drips held");
  // Standard output is a pipe here and therefore buffered in full; without the flush the parent
  // would wait for a line that is still in this process.
  std::fflush(stdout);
  // Holds the second phase back until the parent sends a newline. In between the parent restarts
  // the callback server with other limits and prepares the sign-in.
  for (char go = 0; go != '\n';) {
    if (::read(STDIN_FILENO, &go, 1) != 1) return 5;
  }
  // The sockets are kept open and unused until the process ends; closing one would give the server
  // its place back.
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    const int fd = connect_one();
    if (fd < 0) return 4;
    idle.push_back(fd);
  }
  std::puts("held");
  std::fflush(stdout);
  char rest;
  // Blocks until the parent closes the pipe, so the parent decides how long the crowd stays.
  while (::read(STDIN_FILENO, &rest, 1) > 0) {
  }
  return 0;
}

// The directory being listed is itself an open descriptor and is counted too. It adds the same to
// each count, so comparing two counts is not affected.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

// A second start of the program against the same keyring (the parent's private bus, inherited): github.com is the
// port in RUVO_TEST_GITHUB_PORT, api.github.com the one in RUVO_TEST_API_PORT. Prints one JSON object: the sign-in
// status after start-up, whether the stored login changed, and whether the trace log held any of the tokens before
// or after, or the client secret.
RUVO_TEST_HELPER(start_with_stored_login) {
  platform::HttpTestSettings settings;
  // The parent test must set these variables: a missing one gives a null pointer, which atoi must
  // not be handed.
  settings.routes = {{"github.com", 443, std::atoi(std::getenv("RUVO_TEST_GITHUB_PORT"))},
                     {"api.github.com", 443, std::atoi(std::getenv("RUVO_TEST_API_PORT"))}};
  settings.ca_file = std::getenv("RUVO_TEST_CA_FILE");
  ScopedHttpTestSettings routes(std::move(settings));  // keeps the guard's port for the built-in tool server
  // A keychain that cannot be read counts as an item that is not there. The parent sees the
  // difference in "kept" and "stored_changed".
  const auto before = platform::keychain_read({"com.ruvo.vevudo", "token_github"}).value_or(std::nullopt);
  // Capturing starts before the state is created, so what start-up itself logs while it loads or
  // renews the login is searched as well.
  LogCapture log("trace");
  auto state = app::AppState::create(app::AppState::GitStartup::on_first_use);
  auto status = *commands::Dispatcher(state).invoke("get_auth_status", Json::object());
  stop_tool_server_start_up(*state);
  // Read after start-up and the status request, so a renewal or removal by either of them is seen.
  const auto after = platform::keychain_read({"com.ruvo.vevudo", "token_github"}).value_or(std::nullopt);
  const auto text = log.text();
  bool secret_logged = text.find(kOidcConfidentialSecret) != std::string::npos;
  // A renewal replaces the tokens, so the old pair and the new pair are both searched for. A
  // missing or unreadable login has nothing to search for and is skipped.
  for (const auto& stored : {before, after}) {
    if (!stored) continue;
    const auto login = auth::parse_auth_token(*stored);
    if (!login) continue;
    secret_logged = secret_logged || text.find(login->access_token) != std::string::npos ||
                    (login->refresh_token && text.find(*login->refresh_token) != std::string::npos);
  }
  // "stored_changed" compares the raw texts of the item, so a removal counts as a change just as a
  // renewal does.
  Json finding = {{"status", status}, {"stored_changed", before != after}, {"kept", after.has_value()},
                  {"secret_logged", secret_logged}};
  std::fputs(finding.dump().c_str(), stdout);
  return 0;
}

using auth::AuthToken;

constexpr const char* kCallbackBase = "http://127.0.0.1:9845/auth/callback";

// Keeps two cases apart: a keychain that cannot be read fails the test, while an item that does
// not exist gives an empty result that the test can expect.
std::optional<std::string> keychain_item(const std::string& account) {
  auto read = platform::keychain_read({"com.ruvo.vevudo", account});
  EXPECT_TRUE(read) << read.error();
  return read ? *read : std::nullopt;
}

// Deletes the four items directly instead of through an AuthManager, so it can run before a state
// exists. Items that are not there are the usual case, hence the ignored results.
void clear_keychain() {
  for (const char* account : {"token_github", "token_gitlab", "token_bitbucket", "active_provider"}) {
    (void)platform::keychain_delete({"com.ruvo.vevudo", account});
  }
}

// A completed connection is all that is asked and no request is sent. On loopback a port without a
// listener refuses at once, so the answer does not depend on a timeout.
bool port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The query keys of a URL, in their order.
std::vector<std::string> query_keys(const std::string& url) {
  std::vector<std::string> keys;
  // For "a=1&b=2" the first round finds the "&" at 3 and takes "a", the second starts at 4, ends
  // at 7 and takes "b", and 8 lies past the size of 7, so the loop stops. An empty query gives one
  // empty key.
  const auto query = url.substr(url.find('?') + 1);
  for (std::size_t at = 0; at <= query.size();) {
    const auto end = std::min(query.find('&', at), query.size());
    keys.push_back(query.substr(at, query.find('=', at) - at));
    at = end + 1;
  }
  return keys;
}

// Replaces the value after the first "key=" up to the next "&" or the end. The key must be in the
// URL, and the new value goes in as it stands, so it has to be encoded already.
std::string with_query_value(std::string url, const std::string& key, const std::string& value) {
  const auto start = url.find(key + "=") + key.size() + 1;
  const auto end = url.find('&', start);
  return url.replace(start, (end == std::string::npos ? url.size() : end) - start, value);
}

// The peers of one test process: the OAuth server as github.com and the profile API as api.github.com.
struct Peers {
  Peers()
      : oauth(OidcPeerOptions{.tls = test_pki().server,
                              .issuer = "https://github.com",
                              .authorization_path = "/login/oauth/authorize",
                              .token_path = "/login/oauth/access_token",
                              .refresh_always = true}),
        profile(FakeHttpServerOptions{.tls = test_pki().server}) {}
  OidcPeer oauth;
  FakeHttpServer profile;
};

// Each test gets a new state and dispatcher, while the peers and the keyring live as long as the
// process. SetUp therefore resets whatever an earlier test may have changed in them: the stored
// items and the profile answer.
class SignInFixedPort : public ::testing::Test {
 protected:
  static Peers& peers() {
    // Started at first use and then shared. The profile server keeps the requests of earlier
    // tests, which is why a test looks at the last one instead of counting them.
    static Peers shared;
    return shared;
  }

  void SetUp() override {
    const auto& keyring = private_keyring();
    // The keyring is settled before peers() is first called, so a machine without one skips
    // without starting the servers.
    if (!keyring.skip_reason().empty()) GTEST_SKIP() << keyring.skip_reason();
    ASSERT_EQ(keyring.error(), "");
    if (!peers().oauth.skip_reason().empty()) GTEST_SKIP() << peers().oauth.skip_reason();
    ASSERT_EQ(peers().oauth.error(), "");
    clear_keychain();
    // The answer of an earlier test would otherwise still be in place on the shared server.
    answer_profile(200, R"({"login":"octo","id":42,"email":"octo@example.com","name":"Octo Cat","avatar_url":"https://a/o.png"})");

    platform::HttpTestSettings settings;
    // Only the destination changes: URLs and certificate checks still see the real host names, and
    // ca_file makes the test certificates acceptable.
    settings.routes = {{"github.com", 443, peers().oauth.port()}, {"api.github.com", 443, peers().profile.port()}};
    settings.ca_file = test_pki().ca_file.string();
    routes_.emplace(std::move(settings));
    use_keychain(auth::system_token_keychain());
  }

  void TearDown() override {
    // Logging out also stops a callback server that still runs; otherwise port 9845 would be taken
    // when the next test starts a login. state_ is null when SetUp left early.
    if (state_) (void)state_->auth_manager->logout();
    clear_keychain();
  }

  // Stays in force on the shared server until the next call, also for the tests that follow.
  void answer_profile(int status, std::string body) {
    peers().profile.answer("GET", "/user", CannedResponse{.status = status, .body = std::move(body)});
  }

  // Starts over with an empty state on the given keychain. The old manager is logged out first
  // because its callback server may still hold the port, and the dispatcher is made anew because
  // the old one belongs to the old state.
  void use_keychain(std::shared_ptr<auth::TokenKeychain> keychain) {
    if (state_) (void)state_->auth_manager->logout();
    state_ = repository_only_state();
    state_->auth_manager = std::make_shared<auth::AuthManager>(std::move(keychain));
    state_->repo_manager = std::make_shared<runtime::RwLocked<hosting::RepoManager>>();
    dispatcher_.emplace(state_);
  }

  commands::JsonResult call(std::string_view name, Json args = Json::object()) { return dispatcher_->invoke(name, args); }

  // Configures GitHub for the test client and starts a login; the authorization URL.
  std::string start(const char* client = kOidcPublicClient, std::optional<std::string> secret = std::nullopt) {
    Json args = {{"provider", "github"}, {"clientId", client}};
    if (secret) args["clientSecret"] = *secret;
    EXPECT_EQ(outcome(call("configure_oauth_provider", args)), "ok");
    auto started = call("start_oauth_login", {{"provider", "github"}});
    EXPECT_TRUE(started) << started.error();
    // On failure the error has been recorded and an empty text comes back, so the helper itself
    // does not throw on a missing result.
    return started ? (*started)["url"].get<std::string>() : std::string();
  }

  // The test user approves at the OAuth server; the redirect back to the callback server.
  std::string approve(const std::string& url) {
    // Stops at the redirect and does not follow it. The test decides whether the callback is
    // visited, altered first, or taken apart for the completion command.
    auto back = OidcTestUser("https://github.com").authorize(url);
    EXPECT_TRUE(back) << back.error();
    EXPECT_TRUE(back && back->starts_with(std::string(kCallbackBase) + "?")) << back.value_or("");
    return back.value_or("");
  }

  // Plays the browser's part at the callback server. The page is answered after the code exchange,
  // the profile request and the storing, so when this returns a test can look at the results
  // straight away; the long timeout leaves room for all of that.
  platform::HttpResponse visit(const std::string& url, const std::string& method = "GET") {
    platform::HttpRequest request;
    request.method = method;
    request.url = url;
    auto response = platform::HttpClient::create({.timeout = std::chrono::seconds(60)})->send(request);
    EXPECT_TRUE(response) << response.error().message;
    return response.value_or(platform::HttpResponse{});
  }

  // The token the Git engine holds, which is separate from the manager's session: a status request
  // or a completion command brings the two together.
  std::optional<git::ProviderToken> engine_token() { return state_->git_manager->value.auth_token(); }

  // Declared first and so destroyed last: the state and the dispatcher go away while the routes to
  // the test servers still stand.
  std::optional<ScopedHttpTestSettings> routes_;
  std::shared_ptr<app::AppState> state_;
  std::optional<commands::Dispatcher> dispatcher_;
};

TEST_F(SignInFixedPort, CallbackCompletesTheSignInStoresItAndClosesThePort) {
  // Opened before the login starts and at the most detailed level, so the search for secrets at
  // the end covers the whole sign-in.
  LogCapture log("trace");
  const auto url = start(kOidcConfidentialClient, kOidcConfidentialSecret);

  // The authorization URL: GitHub's endpoint, seven keys in order, PKCE S256, a fresh state.
  EXPECT_TRUE(url.starts_with("https://github.com/login/oauth/authorize?")) << url;
  EXPECT_EQ(query_keys(url), (std::vector<std::string>{"response_type", "client_id", "state", "code_challenge",
                                                       "code_challenge_method", "redirect_uri", "scope"}));
  // A SHA-256 digest is 32 bytes, which makes 43 base64url characters; the 22 of the state stand
  // for 16 random bytes.
  EXPECT_EQ(query_parameter(url, "code_challenge").value_or("").size(), 43u);
  EXPECT_EQ(query_parameter(url, "code_challenge_method"), "S256");
  EXPECT_EQ(query_parameter(url, "state").value_or("").size(), 22u);
  EXPECT_EQ(query_parameter(url, "redirect_uri"), kCallbackBase);
  EXPECT_NE(url.find("scope=repo+read%3Auser+user%3Aemail"), std::string::npos) << url;
  ASSERT_TRUE(port_accepts(9845));

  const auto back = approve(url);
  const auto page = visit(back);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Authentication Response Received</title>"), std::string::npos) << page.body;
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  // Checked directly after the page arrived, without waiting: the port must be free again by the
  // time the browser has its answer.
  EXPECT_FALSE(port_accepts(9845)) << "the server stops after a completed sign-in";

  // Stored in the keychain, the active provider named.
  const auto stored = keychain_item("token_github");
  ASSERT_TRUE(stored);
  auto login = auth::parse_auth_token(*stored);
  ASSERT_TRUE(login) << login.error();
  // Fixes the start of the stored text, its first keys and their order, which reading it back
  // would not notice.
  EXPECT_TRUE(stored->starts_with(R"({"provider":"GitHub","access_token":")")) << *stored;
  EXPECT_TRUE(login->refresh_token.has_value());
  ASSERT_TRUE(login->expires_at.has_value());
  // A lower bound well inside the granted lifetime, since some time passes between the grant and
  // this check.
  EXPECT_GT(*login->expires_at, auth::current_time() + std::chrono::minutes(50));
  EXPECT_EQ(keychain_item("active_provider"), "github");

  // The profile request carried the new token.
  const auto profile_requests = peers().profile.requests_to("GET", "/user");
  ASSERT_FALSE(profile_requests.empty());
  EXPECT_EQ(profile_requests.back().header("authorization"), "Bearer " + login->access_token);
  EXPECT_EQ(profile_requests.back().header("user-agent"), "Ruvo-Agent");

  // The status hands the token to the Git engine.
  auto status = call("get_auth_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, Json::parse(R"({"authenticated":true,"provider":"github","user":{"id":"42","username":"octo",
      "email":"octo@example.com","avatar_url":"https://a/o.png","name":"Octo Cat"}})"));
  // Checked after the status request, because that request is what gives the engine its token.
  ASSERT_TRUE(engine_token());
  EXPECT_EQ(engine_token()->access_token, login->access_token);

  // No secret in any log line at any level, nor in the answers.
  const auto text = log.text();
  // The one-time code counts as a secret as well. Each value is searched for in the log and in the
  // status answer.
  for (const auto& secret : {login->access_token, *login->refresh_token, std::string(kOidcConfidentialSecret),
                             *query_parameter(back, "code")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(status->dump().find(secret), std::string::npos);
  }
  EXPECT_EQ(text.find("octo@example.com"), std::string::npos) << "the address stays out of the log";
  EXPECT_NE(text.find("User authenticated: octo"), std::string::npos) << text;
  EXPECT_NE(text.find("Authentication complete and token stored!"), std::string::npos) << text;
}

TEST_F(SignInFixedPort, WrongStateIsRefusedAndKeepsThePendingLoginForTheRightCallback) {
  LogCapture log("ruvo_vevudo=info");
  const auto back = approve(start());
  // Kept for comparison: none of the refused callbacks below may replace or use up this login.
  const auto pending = state_->auth_manager->pending_login();
  ASSERT_TRUE(pending);

  // Three callbacks without a code: nothing at all, the right state alone, and a denial with the
  // right state. Even a correct state does not let them end the pending login.
  for (const auto& query : {std::string("?"), std::string("?state=") + pending->csrf_state,
                            "?error=access_denied&state=" + pending->csrf_state}) {
    for (const char* method : {"GET", "HEAD"}) EXPECT_EQ(visit(kCallbackBase + query, method).status, 400) << query;
  }
  EXPECT_EQ(log.text().find("OAuth callback received"), std::string::npos) << "incomplete callbacks are not logged";
  EXPECT_EQ(log.text().find("OAuth callback handling failed"), std::string::npos) << log.text();

  // The code is genuine and the state alone is wrong. The refusal must come before the code is
  // sent for exchange, as a code is good for one use and the same one has to succeed further down.
  const auto forged = with_query_value(back, "state", "forged-state-value");
  const auto refused = visit(forged);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("<title>Authentication Failed</title>"), std::string::npos);
  EXPECT_NE(log.text().find("OAuth callback handling failed: CSRF token mismatch - possible security attack"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(state_->auth_manager->pending_login()->csrf_state, pending->csrf_state);
  EXPECT_TRUE(port_accepts(9845));
  EXPECT_FALSE(keychain_item("token_github"));

  // The unaltered redirect still works after all the refusals, which proves that both the pending
  // login and the code were left alone.
  EXPECT_EQ(visit(back).status, 200);
  EXPECT_TRUE(keychain_item("token_github"));
  EXPECT_EQ((*call("get_auth_status"))["authenticated"], true);

  // A new login after a finished one binds the port again; logout drops it and stops the server.
  start();
  EXPECT_TRUE(port_accepts(9845));
  EXPECT_EQ(outcome(call("logout")), "ok");
  EXPECT_FALSE(port_accepts(9845));
  EXPECT_EQ(state_->auth_manager->pending_login(), std::nullopt);
}

TEST_F(SignInFixedPort, EachRefusalIsASentenceStoresNothingAndKeepsTheEngineToken) {
  struct Case {
    const char* name;
    int profile_status;
    bool refuse_keychain;
    bool bogus_code;
    std::string sentence;
  };
  // The steps fail in the order a sign-in takes them: the code exchange, the profile request, the
  // write to the keychain. The sentence is the whole text the user gets.
  const Case cases[] = {
      {"token endpoint refuses the code", 200, false, true, "Token exchange failed"},
      {"profile answers 401", 401, false, false, "The provider refused the profile request: HTTP 401 Unauthorized"},
      {"keychain refuses the write", 200, true, false, MemoryKeychain::refusal("token_github")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto memory = std::make_shared<MemoryKeychain>();
    if (c.refuse_keychain) {
      // The login is the first item written, so refusing it must leave the active provider
      // unwritten too.
      memory->refused_stores.insert("token_github");
      use_keychain(memory);
    } else {
      // A new state for each case, so that no session or pending login of the case before is left.
      use_keychain(auth::system_token_keychain());
    }
    answer_profile(c.profile_status, c.profile_status == 200 ? R"({"login":"octo","id":42})" : R"({"message":"Bad credentials"})");
    // A token of another provider serves as a marker: a failed sign-in must leave it in the
    // engine. It is set after use_keychain, which replaces the whole state.
    state_->git_manager->value.set_auth_token(git::ProviderKind::gitlab, "previous");

    auto back = approve(start());
    // The state stays right, so the request passes the state check and fails at the token
    // endpoint.
    if (c.bogus_code) back = with_query_value(back, "code", "not-a-code-the-server-issued");
    // Completes through the command instead of the callback page, so the error sentence comes back
    // directly. The callback server is not visited.
    const auto completed = call("complete_oauth_login", {{"code", *query_parameter(back, "code")},
                                                         {"stateToken", *query_parameter(back, "state")}});
    EXPECT_EQ(outcome(completed), c.sentence);
    // This looks at the system keychain and the next line at the one in memory; which of them the
    // case used depends on refuse_keychain.
    EXPECT_FALSE(keychain_item("token_github"));
    EXPECT_TRUE(memory->items.empty());
    EXPECT_EQ(state_->auth_manager->current_session(), std::nullopt);
    EXPECT_EQ(engine_token()->access_token, "previous");
    EXPECT_EQ(state_->auth_manager->pending_login(), std::nullopt) << "completion consumes the pending login";
    // A failed completion has used up the pending login as well, so a second try is refused before
    // its code or state matters.
    EXPECT_EQ(outcome(call("complete_oauth_login", {{"code", "x"}, {"stateToken", "y"}})), "No pending authentication");
  }
  answer_profile(200, R"({"login":"octo","id":42})");
}

// Works by rewriting the session's expiry rather than waiting: the manager renews once less than
// five minutes are left, so 301 and 299 seconds lie on either side of that line.
TEST_F(SignInFixedPort, RenewsWithinFiveMinutesOfExpiryOnceForConcurrentCallers) {
  LogCapture log("ruvo_vevudo=info");
  EXPECT_EQ(visit(approve(start())).status, 200);
  auto& auth = *state_->auth_manager;
  const auto signed_in = *auth.current_session();
  ASSERT_TRUE(signed_in.refresh_token);

  // 301 seconds left: handed out as it is.
  auto login = signed_in;
  login.expires_at = auth::current_time() + std::chrono::seconds(301);
  auth.set_current_session(login);
  // One second above the line, so the same token comes back, and the session compared next must be
  // unchanged down to its expiry.
  EXPECT_EQ(auth.get_valid_token()->access_token, signed_in.access_token);
  EXPECT_EQ(auth.current_session(), login);

  // 299 seconds left: two callers at once, one renewal (the server rotates refresh tokens, so a second renewal
  // with the old one would be refused and logged).
  login.expires_at = auth::current_time() + std::chrono::seconds(299);
  auth.set_current_session(login);
  // Two real threads ask at the same time. The one that comes second must end up with the first
  // one's new token instead of spending the old refresh token again.
  auto first = std::async(std::launch::async, [&] { return auth.get_valid_token(); });
  auto second = std::async(std::launch::async, [&] { return auth.get_valid_token(); });
  const auto a = first.get(), b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->access_token, signed_in.access_token);
  EXPECT_EQ(a->access_token, b->access_token);
  EXPECT_EQ(log.text().find("OAuth token refresh failed"), std::string::npos) << log.text();
  const auto renewed = auth.current_session();
  EXPECT_GT(*renewed->expires_at, auth::current_time() + std::chrono::minutes(50));
  // The user in the session is carried over from before the renewal.
  EXPECT_EQ(renewed->user_info, signed_in.user_info);
  // The renewed login must be in the keychain too, or the next start would load a refresh token
  // that has already been used.
  EXPECT_EQ(auth::parse_auth_token(*keychain_item("token_github")).value(), *renewed);

  // A refused renewal keeps the old token while it is valid, and none once it has expired.
  login = *renewed;
  // With 120 seconds left the manager tries to renew, the server refuses this token, and the old
  // access token is still good. The refusal is logged and the caller gets the old token.
  login.refresh_token = "revoked-refresh-token";
  login.expires_at = auth::current_time() + std::chrono::seconds(120);
  auth.set_current_session(login);
  EXPECT_EQ(auth.get_valid_token()->access_token, login.access_token);
  EXPECT_NE(log.text().find("OAuth token refresh failed: Token refresh failed"), std::string::npos) << log.text();
  EXPECT_EQ(auth.current_session(), login) << "a refusal while the token is valid keeps the login";

  // Expired, the same refusal ends the login: memory and keychain.
  login.expires_at = auth::current_time() - std::chrono::seconds(1);
  auth.set_current_session(login);
  EXPECT_FALSE(auth.get_valid_token());
  EXPECT_EQ(auth.current_session(), std::nullopt);
  EXPECT_FALSE(keychain_item("token_github"));
  EXPECT_FALSE(keychain_item("active_provider"));
  EXPECT_EQ(*call("get_auth_status"), Json::parse(R"({"authenticated":false,"provider":null,"user":null})"));
  EXPECT_FALSE(engine_token());

  // Without a configuration nothing is refused: an expired login still names its provider and user.
  ASSERT_TRUE(auth.list_auth_providers().size() == 1);
  // The genuine refresh token is put back, so the missing configuration is the one thing that
  // stands in the way of a renewal.
  login.refresh_token = renewed->refresh_token;
  auto unconfigured = std::make_shared<auth::AuthManager>(std::make_shared<MemoryKeychain>());
  unconfigured->set_current_session(login);
  // The dispatcher reads the manager from the state, so its next call uses this one. The reference
  // auth belongs to the replaced manager and must not be used from here on.
  state_->auth_manager = unconfigured;
  auto status = call("get_auth_status");
  EXPECT_EQ((*status)["authenticated"], false);
  EXPECT_EQ((*status)["provider"], "github");
  EXPECT_EQ((*status)["user"]["username"], "octo");
  // In contrast to a refusal by the provider, the login is kept, and the notice tells the user why
  // it no longer works.
  EXPECT_EQ((*status)["notice"], "Your GitHub sign-in has expired and could not be renewed: Provider not configured");
  EXPECT_NE(log.text().find("OAuth token refresh failed: Provider not configured"), std::string::npos);
}

// The login stored by one run expired while the program was closed. The next run (another process, the same
// keyring) renews it at start-up; drops it when the provider refuses its refresh token; keeps it, and says so, when
// the provider cannot be reached.
TEST_F(SignInFixedPort, NextStartRenewsAnExpiredStoredLoginInAnotherProcess) {
  // A real sign-in in this process supplies a refresh token that the server will accept from the
  // other one.
  EXPECT_EQ(visit(approve(start())).status, 200);
  const auto signed_in = *state_->auth_manager->current_session();
  ASSERT_TRUE(signed_in.refresh_token);
  // Bound but not listening: connections to it are refused.
  const int unreachable = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 lets the system choose, and getsockname tells which port it was. Holding the socket for
  // the whole test keeps other programs from taking that port and answering on it.
  ASSERT_EQ(::bind(unreachable, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(unreachable, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int unreachable_port = ntohs(address.sin_port);

  struct Case {
    const char* name;
    int github_port;
    std::optional<std::string> refresh_token;  // none: the real one
    bool authenticated;
    bool kept;
    bool notice;
  };
  // The order matters: a successful renewal uses up the real refresh token, so that case comes
  // last. The unreachable case does not get to the server, and the refused one sends another
  // token, so both leave the real one unspent.
  const Case cases[] = {
      {"provider unreachable: kept and said", unreachable_port, std::nullopt, false, true, true},
      {"refresh token refused: removed", peers().oauth.port(), "revoked-refresh-token", false, false, false},
      {"renewed", peers().oauth.port(), std::nullopt, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the login of the first sign-in, set back to have expired an hour ago.
    // Storing it again also restores what the case before changed or removed.
    auto expired = signed_in;
    expired.expires_at = auth::current_time() - std::chrono::hours(1);
    if (c.refresh_token) expired.refresh_token = c.refresh_token;
    ASSERT_TRUE(auth::store_provider_token(*auth::system_token_keychain(), expired.provider, auth::auth_token_text(expired)));

    platform::ProcessOptions options;
    // The other process has no configuration command to learn the client id from, so it comes by
    // environment. The config file path does not exist, so no settings of the machine take part.
    options.env_set = {{"RUVO_TEST_GITHUB_PORT", std::to_string(c.github_port)},
                       {"RUVO_TEST_API_PORT", std::to_string(peers().profile.port())},
                       {"RUVO_TEST_CA_FILE", test_pki().ca_file.string()},
                       {"GITHUB_CLIENT_ID", kOidcPublicClient},
                       {"RUVO_CONFIG_FILE", "/nonexistent/ruvo-test.env"}};
    const auto helper = run_helper("start_with_stored_login", options);
    ASSERT_EQ(helper.status, 0) << helper.err;
    const auto finding = Json::parse(helper.out);
    const auto& status = finding["status"];
    EXPECT_EQ(status["authenticated"], c.authenticated) << status;
    // A kept login still names its provider although it does not count as signed in; a removed one
    // gives null.
    EXPECT_EQ(status["provider"], c.kept ? Json("github") : Json(nullptr)) << status;
    EXPECT_EQ(finding["kept"], c.kept);
    // Renewed is authenticated, so the text changed; refused is not kept, so it changed as well;
    // unreachable is neither, so the item must be untouched.
    EXPECT_EQ(finding["stored_changed"], c.authenticated || !c.kept) << "only a renewal or a refusal writes";
    EXPECT_EQ(finding["secret_logged"], false);
    EXPECT_EQ(status.contains("notice"), c.notice) << status;
    if (c.notice) {
      EXPECT_EQ(status["notice"], "Your GitHub sign-in has expired and could not be renewed because GitHub could not "
                                  "be reached. It is kept and renewed at the next try.");
    }
    if (c.authenticated) {
      // Read in this process from the shared keyring, so it proves that the other one wrote its
      // renewal there.
      const auto renewed = auth::parse_auth_token(*keychain_item("token_github")).value();
      EXPECT_NE(renewed.access_token, signed_in.access_token);
      EXPECT_GT(*renewed.expires_at, auth::current_time() + std::chrono::minutes(50));
      EXPECT_EQ(renewed.user_info, signed_in.user_info);
    }
  }
  ::close(unreachable);
}

// A local program that drips bytes into connections or opens a thousand idle ones neither holds up the real callback
// nor uses up the program's descriptors.
TEST_F(SignInFixedPort, CrowdedCallbackPortStillCompletesTheSignIn) {
  LogCapture log("trace");
  // The drips only wait for the deadline, so they meet a server with a short one; the sign-in then gets a server
  // whose deadline leaves room for a loaded machine, and completes beside the idle crowd.
  auto limits = auth::CallbackServerLimits{};
  // The drips send a byte every 100 ms, so a limit on silence would not end them. A limit of 500
  // ms on the whole request does.
  limits.request_deadline = std::chrono::milliseconds(500);
  auth::set_callback_server_limits(limits);
  (void)start();

  platform::ProcessOptions options;
  options.stdin_mode = platform::StreamMode::pipe;
  options.stdout_mode = platform::StreamMode::pipe;
  auto crowd = spawn_helper("crowd_the_callback_port", options);
  ASSERT_TRUE(crowd) << crowd.error();
  // Three minutes outlast the one minute after which the helper gives up, so a server that holds
  // the drips shows as "drips held" and not as a missing line.
  EXPECT_EQ(read_child_line(crowd->stdout_fd(), std::chrono::minutes(3)), "drips closed")
      << "each connection has a deadline for its whole request";

  // The first server is stopped before the longer deadline is set, so that the next start() brings
  // up a server under the new limits.
  state_->auth_manager->stop_callback_server();
  limits.request_deadline = std::chrono::seconds(10);
  auth::set_callback_server_limits(limits);
  const auto back = approve(start());
  // Counted with the new server running and before the crowd arrives, so the difference is what
  // the crowd costs this process.
  const auto before = open_descriptors();
  // The newline the helper waits for; it opens its thousand connections now.
  ASSERT_EQ(::write(crowd->stdin_fd(), "\n", 1), 1);
  ASSERT_EQ(read_child_line(crowd->stdout_fd(), std::chrono::minutes(3)), "held");
  // The helper counts connections from its own side; this counts what the program spends on them.
  // The 8 leaves room for descriptors that have nothing to do with the crowd.
  EXPECT_LE(open_descriptors(), before + limits.max_connections + 8) << "connections held at once are capped";

  // The crowd is still connected at this point: the callback has to get through beside it.
  const auto page = visit(back);
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_EQ((*call("get_auth_status"))["authenticated"], true);
  // Descriptors are left for the program: a project still opens.
  TestRepo repo;
  // A second, complete state in the same process: opening a project needs descriptors, and this
  // would fail if the crowd had used them up.
  auto program = app::AppState::create(app::AppState::GitStartup::on_first_use);
  const auto opened = commands::Dispatcher(program).invoke("initialize_project", {{"path", repo.path().string()}});
  EXPECT_TRUE(opened) << opened.error();
  stop_tool_server_start_up(*program);

  // The end of its input is what ends the helper, so the pipe must be closed before waiting for
  // it.
  crowd->close_stdin();
  EXPECT_TRUE(crowd->wait());
  // The limits are set for the process and not for this state, so they must be put back for the
  // tests that follow.
  auth::set_callback_server_limits(std::nullopt);
  const auto login = *state_->auth_manager->current_session();
  for (const auto& secret : {login.access_token, *login.refresh_token, *query_parameter(back, "code")}) {
    EXPECT_EQ(log.text().find(secret), std::string::npos);
  }
}

TEST_F(SignInFixedPort, CompletionCommandSignsInAndHandsTheTokenToTheEngine) {
  LogCapture log("trace");
  // The redirect is not visited. Its code and state go into the command, while the callback server
  // still waits on the port.
  const auto back = approve(start(kOidcConfidentialClient, kOidcConfidentialSecret));
  // Here the marker token must give way, in contrast to the refused sign-ins, which leave it in
  // place.
  state_->git_manager->value.set_auth_token(git::ProviderKind::gitlab, "previous");
  const auto status = call("complete_oauth_login", {{"code", *query_parameter(back, "code")},
                                                    {"stateToken", *query_parameter(back, "state")}});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["authenticated"], true);
  EXPECT_EQ((*status)["provider"], "github");
  EXPECT_EQ((*status)["user"]["username"], "octo");
  const auto login = *state_->auth_manager->current_session();
  // No status request lies between: the command itself gives the engine the new token.
  EXPECT_EQ(engine_token()->access_token, login.access_token);
  EXPECT_EQ(auth::parse_auth_token(*keychain_item("token_github")).value(), login);
  EXPECT_FALSE(port_accepts(9845)) << "completion stops the callback server";
  EXPECT_NE(log.text().find("Git provider authentication completed"), std::string::npos);
  for (const auto& secret : {login.access_token, *login.refresh_token, std::string(kOidcConfidentialSecret),
                             *query_parameter(back, "code")}) {
    EXPECT_EQ(log.text().find(secret), std::string::npos);
    EXPECT_EQ(status->dump().find(secret), std::string::npos);
  }
}

// Sign in again after the host refused the login: the refused login is no sign-in while the browser's is awaited (the
// engine loses its token), and the browser's new login is the one used afterwards. A plain new start leaves the
// current login counted.
TEST_F(SignInFixedPort, SignInAgainWaitsForTheBrowserAndUsesTheNewLogin) {
  // A complete sign-in first, so that there is a login for the host to have refused.
  ASSERT_EQ(visit(approve(start(kOidcConfidentialClient, kOidcConfidentialSecret))).status, 200);
  const auto refused = *state_->auth_manager->current_session();
  ASSERT_EQ((*call("get_auth_status"))["authenticated"], true);

  ASSERT_TRUE(call("start_oauth_login", {{"provider", "github"}}));
  EXPECT_EQ((*call("get_auth_status"))["authenticated"], true) << "a plain start keeps the current login";

  // Replaces the pending login of the plain start above, so the URL approved below must be the one
  // from this answer: its state belongs to the latest start.
  auto again = call("start_oauth_login", {{"provider", "github"}, {"signInAgain", true}});
  ASSERT_TRUE(again) << again.error();
  // The status request is also what lets the engine drop its token, so it comes before the look at
  // engine_token.
  const auto waiting = call("get_auth_status");
  ASSERT_TRUE(waiting);
  EXPECT_EQ((*waiting)["authenticated"], false);
  EXPECT_FALSE(engine_token()) << "the refused token is not used meanwhile";
  EXPECT_TRUE(keychain_item("token_github")) << "it stays stored until a new login or sign-out replaces it";

  ASSERT_EQ(visit(approve((*again)["url"].get<std::string>())).status, 200);
  const auto status = call("get_auth_status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["authenticated"], true);
  const auto renewed = *state_->auth_manager->current_session();
  // A new access token, so the status above cannot have been the refused login counted again.
  EXPECT_NE(renewed.access_token, refused.access_token);
  ASSERT_TRUE(engine_token());
  EXPECT_EQ(engine_token()->access_token, renewed.access_token);
}

// GitHub refuses a code with status 200 and an `error` member.
TEST_F(SignInFixedPort, ErrorMemberInAnOkReplyIsARefusedExchange) {
  FakeHttpServer github(FakeHttpServerOptions{.tls = test_pki().server});
  // The reply has an error and an access token side by side, with status 200. The error must win,
  // and the token beside it must not become a login.
  github.answer("POST", "/login/oauth/access_token",
                CannedResponse{.body = R"({"error":"bad_verification_code","error_description":"The code passed is )"
                                       R"(incorrect or expired.","access_token":"never-used"})"});
  platform::HttpTestSettings settings;
  settings.routes = {{"github.com", 443, github.port()}, {"api.github.com", 443, peers().profile.port()}};
  settings.ca_file = test_pki().ca_file.string();
  // Stands in front of the fixture's routes until the test ends: github.com now leads to the local
  // fake, and the profile server stays the shared one.
  ScopedHttpTestSettings routed(std::move(settings));
  const auto url = start();
  // The code is made up, but the state has to be the real one, or the command would fail before it
  // asks the token endpoint.
  EXPECT_EQ(outcome(call("complete_oauth_login", {{"code", "spent"}, {"stateToken", *query_parameter(url, "state")}})),
            "Token exchange failed");
  // Exactly one request: a refused code is not tried a second time.
  EXPECT_EQ(github.requests().size(), 1u);
  EXPECT_EQ(state_->auth_manager->current_session(), std::nullopt);
  EXPECT_FALSE(keychain_item("token_github"));
}

// What a renewal reply leaves out: the old refresh token stays, no lifetime means no expiry, a lifetime of 0 means
// already expired.
TEST_F(SignInFixedPort, RenewalRepliesWithoutOptionalMembers) {
  LogCapture log("trace");
  FakeHttpServer github(FakeHttpServerOptions{.tls = test_pki().server});
  platform::HttpTestSettings settings;
  settings.routes = {{"github.com", 443, github.port()}};
  settings.ca_file = test_pki().ca_file.string();
  ScopedHttpTestSettings routed(std::move(settings));
  // A renewal needs the client id but no callback, so the provider is configured and no login is
  // started.
  ASSERT_EQ(outcome(call("configure_oauth_provider", {{"provider", "github"}, {"clientId", kOidcPublicClient}})), "ok");
  auto& auth = *state_->auth_manager;
  struct Case {
    const char* reply;
    const char* refresh_after;
    bool expires;
    bool valid;
  };
  // The first reply brings a lifetime and no refresh token, so "first-refresh" stays. The second
  // brings a refresh token and no lifetime, so the login has no expiry. The third has a lifetime
  // of 0, so the new login is expired as soon as it arrives.
  const Case cases[] = {
      {R"({"access_token":"renewed-a","token_type":"bearer","expires_in":3600})", "first-refresh", true, true},
      {R"({"access_token":"renewed-b","token_type":"bearer","refresh_token":"second-refresh"})", "second-refresh", false, true},
      {R"({"access_token":"renewed-c","token_type":"bearer","expires_in":0})", "first-refresh", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    github.answer("POST", "/login/oauth/access_token", CannedResponse{.body = c.reply});
    // Sixty seconds are within the five minutes, so the call below renews. Each case starts again
    // from this same login.
    auth.set_current_session(AuthToken{git::ProviderKind::github, "old-access", "first-refresh",
                                       auth::current_time() + std::chrono::seconds(60), auth::UserInfo{"7", "octo", {}, {}, {}}});
    const auto token = auth.get_valid_token();
    // In the third case the renewal succeeds, yet no token is handed out, because the new one has
    // expired already. The session still holds it, which the next lines check.
    EXPECT_EQ(token.has_value(), c.valid);
    const auto login = *auth.current_session();
    EXPECT_NE(login.access_token, "old-access");
    EXPECT_EQ(login.refresh_token, c.refresh_after);
    EXPECT_EQ(login.expires_at.has_value(), c.expires);
    EXPECT_EQ(login.user_info->username, "octo");
    // One fake serves all three cases, so the last request is the one of this case.
    EXPECT_NE(github.requests().back().body.find("grant_type=refresh_token"), std::string::npos);
  }
  // Searched once after the loop, since the log has been capturing through all three cases.
  for (const char* secret : {"old-access", "first-refresh", "second-refresh", "renewed-a", "renewed-b", "renewed-c"}) {
    EXPECT_EQ(log.text().find(secret), std::string::npos) << secret;
  }
}

TEST_F(SignInFixedPort, UnreadableCallbackQueryIsAPlainTextRefusal) {
  start();
  // %FF decodes to a byte that cannot occur in UTF-8. The query is refused while it is being read,
  // so the answer is plain text and not the page a failed sign-in shows.
  const auto refused = visit(std::string(kCallbackBase) + "?code=a&state=%FF");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body, "Failed to deserialize query string: invalid UTF-8 in `\\xff`");
  EXPECT_TRUE(state_->auth_manager->pending_login()) << "the handler never ran";
  EXPECT_TRUE(port_accepts(9845));
}

// A stored login is loaded at start-up and carried by a fetch over HTTPS to the provider's host (routed to the
// loopback Git peer, which accepts only that token); after logout the fetch carries nothing and the items are gone.
TEST_F(SignInFixedPort, StartUpLoadsTheStoredLoginWhichFetchUsesUntilLogout) {
  TempDir servers;
  make_served_repository(servers.path(), "private");
  // Accepts this one user name and password, so a fetch that succeeds must have carried the stored
  // token.
  HttpsGitServer git_peer(servers.path(), "x-access-token", "stored-access-token");
  if (!git_peer.skip_reason().empty()) GTEST_SKIP() << git_peer.skip_reason();
  // The library has to be initialised before its global options are set. The certificate location
  // set next applies to the whole process.
  git::ensure_libgit2_initialised();
  ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, git_peer.ca_file().c_str(), nullptr), 0);
  const auto peer_url = git_peer.url("private");  // https://localhost:PORT/git/private.git
  // The last colon stands before the port, and stoi stops at the first character that is not a
  // digit: "4433/git/private.git" gives 4433.
  const int peer_port = std::stoi(peer_url.substr(peer_url.rfind(':') + 1));
  platform::HttpTestSettings settings;
  settings.routes = {{"github.com", 443, peer_port}};
  ScopedHttpTestSettings github_is_the_peer(std::move(settings));
  TestRepo repo;
  repo.git({"remote", "add", "origin", peer_url});

  // An hour is well beyond the five minutes before expiry, so start-up uses this token as it is
  // and asks for no renewal.
  const AuthToken stored{git::ProviderKind::github, "stored-access-token", "stored-refresh",
                         auth::current_time() + std::chrono::hours(1), auth::UserInfo{"7", "octo", {}, {}, {}}};
  // Stored before the state is created, because loading happens while it starts up.
  ASSERT_TRUE(auth::store_provider_token(*auth::system_token_keychain(), stored.provider, auth::auth_token_text(stored)));

  LogCapture log("trace");
  auto state = app::AppState::create();
  EXPECT_NE(log.text().find("ruvo_vevudo::app_state: Git auth token loaded from existing session"), std::string::npos)
      << log.text();
  // The expiry came from the clock with its fraction of a second, and the stored text keeps it
  // exactly, so the two can be compared for equality.
  EXPECT_EQ(state->auth_manager->current_session()->expires_at, stored.expires_at);
  ASSERT_TRUE(open_in(*state, repo.path().string()));
  commands::Dispatcher dispatcher(state);
  const Json fetch_origin = {{"expectedRepo", repo.path().string()}, {"remoteName", "origin"}};
  EXPECT_EQ(outcome(dispatcher.invoke("fetch", fetch_origin)), "ok");
  // The exit of the fetch alone could hide an empty result; the remote branch must now exist in
  // the local repository.
  EXPECT_NE(repo.git({"rev-parse", "refs/remotes/origin/main"}), "");

  EXPECT_EQ(outcome(dispatcher.invoke("logout", Json::object())), "ok");
  // Logging out must reach the engine at once, without a status request between.
  EXPECT_FALSE(state->git_manager->value.auth_token());
  EXPECT_FALSE(keychain_item("token_github"));
  EXPECT_FALSE(keychain_item("active_provider"));
  EXPECT_NE(outcome(dispatcher.invoke("fetch", fetch_origin)), "ok") << "signed out, the peer refuses the fetch";
  EXPECT_EQ(*dispatcher.invoke("get_auth_status", Json::object()),
            Json::parse(R"({"authenticated":false,"provider":null,"user":null})"));
  EXPECT_EQ(log.text().find("stored-access-token"), std::string::npos);
  {
    // The repository is closed under the lock that guards the Git manager, while the repository's
    // directory still exists.
    std::unique_lock lock(state->git_manager->mutex);
    state->git_manager->value.close_repository();
  }
  stop_tool_server_start_up(*state);
}

TEST_F(SignInFixedPort, APortHeldByAnotherProgramFailsTheStartAndLeavesNothingPending) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9845);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int yes = 1;  // earlier tests' callback connections may still be in TIME_WAIT
  // The option has an effect only when it is set before bind.
  ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes), 0);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening matters: on Linux two sockets with SO_REUSEADDR may share an address as long as
  // neither listens, and a holder that was merely bound might not be in the way.
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(outcome(call("configure_oauth_provider", {{"provider", "github"}, {"clientId", kOidcPublicClient}})), "ok");
  // 98 is Linux's number for an address in use; the test is tied to that platform by this text.
  EXPECT_EQ(outcome(call("start_oauth_login", {{"provider", "github"}})),
            "Failed to start authentication: Address already in use (os error 98)");
  EXPECT_EQ(state_->auth_manager->pending_login(), std::nullopt);
  ::close(holder);
  // The failed start has left nothing behind that blocks a new one, neither a pending login nor a
  // half-open server.
  EXPECT_TRUE(call("start_oauth_login", {{"provider", "github"}})) << "a later start binds again";
}

// While the token endpoint stalls, the sign-in holds no lock that repository commands need.
TEST_F(SignInFixedPort, RepositoryCommandsAnswerWhileTheTokenEndpointStalls) {
  FakeHttpServer stalled(FakeHttpServerOptions{.tls = test_pki().server});
  const auto exchange_answered = std::make_shared<std::atomic<bool>>(false);  // the handler may outlive the test
  // Holds the exchange until the test releases it. The flag is set after the wait, so as long as
  // it is false the sign-in is still stuck in this request.
  stalled.route("POST", "/login/oauth/access_token",
                [&stalled, exchange_answered](const httplib::Request&, httplib::Response& response) {
                  stalled.wait_for_release();
                  *exchange_answered = true;
                  response.status = 503;
                });
  platform::HttpTestSettings settings;
  settings.routes = {{"github.com", 443, stalled.port()}, {"api.github.com", 443, peers().profile.port()}};
  settings.ca_file = test_pki().ca_file.string();
  ScopedHttpTestSettings stalling(std::move(settings));

  TestRepo repo;
  // The status command needs an open repository; it is opened before the exchange starts, so
  // opening it plays no part in the measurement.
  ASSERT_TRUE(open_in(*state_, repo.path().string()));
  const auto url = start();
  const auto state = *query_parameter(url, "state");
  // The command blocks until the exchange is answered, so it runs on a thread of its own while
  // this one sends the other commands.
  auto completion = std::async(std::launch::async, [&] {
    return call("complete_oauth_login", {{"code", "some-code"}, {"stateToken", state}});
  });
  // Without this wait the commands could run before the sign-in has reached the endpoint, and the
  // test would pass without showing anything.
  ASSERT_TRUE(stalled.wait_for_requests(1));

  // Both answer while the exchange is still held: neither waited for it.
  auto status = call("get_status", {{"expectedRepo", repo.path().string()}});
  EXPECT_TRUE(status) << status.error();
  auto providers = call("get_auth_providers");
  EXPECT_TRUE(providers);
  EXPECT_FALSE(*exchange_answered) << "a command waited for the token exchange";

  // The release must come before get(), which waits for the command. The endpoint then answers
  // 503, so the sign-in ends as a refused exchange.
  stalled.release();
  EXPECT_EQ(outcome(completion.get()), "Token exchange failed");
}

}  // namespace
}  // namespace ruvo::testing
