// The account commands end to end through the dispatcher: oidc-provider over TLS as the account service (reached as
// https://account.ruvo.example through the test routes), the recording TLS fake as the customer gateway, the session in
// a private gnome-keyring, and a clock moved by hand for the polling pace.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "auth/account_reply.hpp"
#include "auth/account_session.hpp"
#include "auth/session_access.hpp"
#include "commands/dispatcher.hpp"
#include "open_project_fixture.hpp"
#include "platform/keychain.hpp"
#include "support/account_test_support.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_test_routes.hpp"
#include "support/log_capture.hpp"
#include "support/oidc_peer.hpp"
#include "support/private_keyring.hpp"
#include "support/update_peers.hpp"

namespace {

using ruvo::Json;
using ruvo::testing::FakeHttpServer;
using ruvo::testing::FakeHttpServerOptions;
using ruvo::testing::ManualAccountClock;
using ruvo::testing::OidcPeer;
using ruvo::testing::OidcPeerOptions;
using ruvo::testing::ScopedEnvironment;
using ruvo::testing::ScopedHttpTestSettings;

const ruvo::platform::KeychainEntry kSessionItem{"com.ruvo.vevudo", "ruvo_customer_access"};

std::optional<ruvo::auth::StoredToken> stored_session() {
  auto text = ruvo::platform::keychain_read(kSessionItem);
  EXPECT_TRUE(text) << text.error();
  if (!text || !*text) return std::nullopt;
  auto token = ruvo::auth::decode_stored_token(**text);
  EXPECT_TRUE(token) << token.error();
  return token ? std::optional(*token) : std::nullopt;
}

// What the provider answers to a renewal with `refresh_token`, sent as the account client would.
Json renew_directly(const std::string& refresh_token) {
  auto client = ruvo::platform::HttpClient::create({.timeout = std::chrono::seconds(20)});
  auto sent = client->send(ruvo::platform::HttpRequest::post_form(
      "https://account.ruvo.example/oauth/token",
      {{"grant_type", "refresh_token"}, {"client_id", ruvo::testing::kOidcPublicClient}, {"refresh_token", refresh_token}}));
  EXPECT_TRUE(sent) << sent.error().message;
  return sent ? Json::parse(sent->body, nullptr, false) : Json();
}

class AccountSignIn : public ::testing::Test {
 protected:
  static OidcPeer& issuer() {
    static OidcPeer peer(OidcPeerOptions{.tls = ruvo::testing::test_pki().server, .issuer = "https://account.ruvo.example"});
    return peer;
  }

  AccountSignIn()
      : env_({{"RUVO_ACCOUNT_ISSUER", std::nullopt}, {"RUVO_ACCOUNT_CLIENT_ID", ruvo::testing::kOidcPublicClient}}),
        gateway_(FakeHttpServerOptions{.tls = ruvo::testing::test_pki().server}),
        clock_(std::make_shared<ManualAccountClock>()),
        dispatcher_(ruvo::testing::repository_only_state()) {}

  void SetUp() override {
    const auto& keyring = ruvo::testing::private_keyring();
    if (!keyring.skip_reason().empty()) GTEST_SKIP() << keyring.skip_reason();
    ASSERT_EQ(keyring.error(), "");
    if (!issuer().skip_reason().empty()) GTEST_SKIP() << issuer().skip_reason();
    ASSERT_EQ(issuer().error(), "");
    ASSERT_TRUE(ruvo::platform::keychain_delete(kSessionItem));
    routes_.emplace(ruvo::testing::account_routes(issuer().port(), gateway_.port()));
    ruvo::auth::set_account_session(
        std::make_shared<ruvo::auth::AccountSession>(ruvo::auth::system_token_keychain(), clock_));
    ruvo::auth::install_account_session_access();
  }

  void TearDown() override {
    ruvo::auth::set_session_access(nullptr);
    ruvo::auth::set_account_session(nullptr);
    (void)ruvo::platform::keychain_delete(kSessionItem);
  }

  ruvo::commands::JsonResult call(std::string_view name) {
    auto answer = dispatcher_.invoke(name, Json::object());
    if (answer) answers_ += answer->dump();
    return answer;
  }

  // A started sign-in: the user code.
  std::string start() {
    auto started = call("start_customer_sign_in");
    EXPECT_TRUE(started) << started.error();
    return started ? (*started)["user_code"].get<std::string>() : std::string();
  }

  ScopedEnvironment env_;
  FakeHttpServer gateway_;
  std::shared_ptr<ManualAccountClock> clock_;
  ruvo::commands::Dispatcher dispatcher_;
  std::optional<ScopedHttpTestSettings> routes_;
  std::string answers_;  // every answer, to look for tokens in
};

TEST_F(AccountSignIn, DeviceCodeSignInRenewalAccountRecordAndSignOut) {
  ruvo::testing::LogCapture log("trace");
  EXPECT_EQ(*call("customer_session_status"), (Json{{"state", "signed_out"}, {"expires_at", nullptr}, {"renewable", false}}));

  auto started = call("start_customer_sign_in");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["verification_uri"], "https://account.ruvo.example/device");
  EXPECT_EQ((*started)["interval"], 5);
  EXPECT_TRUE((*started)["expires_in"].is_number_unsigned());
  const auto user_code = (*started)["user_code"].get<std::string>();
  ASSERT_FALSE(user_code.empty());

  EXPECT_EQ(*call("poll_customer_sign_in"), false);  // before the interval: the issuer is not asked
  clock_->advance(std::chrono::seconds(5));
  EXPECT_EQ(*call("poll_customer_sign_in"), false);  // authorization_pending
  EXPECT_EQ(*call("poll_customer_sign_in"), false);  // paced again

  auto approved = ruvo::testing::OidcTestUser("https://account.ruvo.example").approve_device(user_code);
  ASSERT_TRUE(approved) << approved.error();
  clock_->advance(std::chrono::seconds(5));
  auto done = call("poll_customer_sign_in");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, true);
  EXPECT_EQ(call("poll_customer_sign_in").error(), "Start RUVO sign-in first");

  // The session is in gnome-keyring, recorded with its issuer and client.
  const auto session = stored_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->issuer, "https://account.ruvo.example/");
  EXPECT_EQ(session->client_id, ruvo::testing::kOidcPublicClient);
  ASSERT_TRUE(session->refresh_token);
  EXPECT_GT(session->expires_at, clock_->unix_now() + 60);
  EXPECT_EQ(*call("customer_session_status"),
            (Json{{"state", "signed_in"}, {"expires_at", session->expires_at}, {"renewable", true}}));

  // The gateway's record comes back unchanged, fetched with the session's token.
  const std::string record =
      R"({"plan":"team","status":"active","requests_used":3,"monthly_requests":1000,"period":"2026-12","expires_at":1900000000,"unlimited":false})";
  gateway_.answer("GET", "/v1/customer/account", {.body = record});
  auto account = call("customer_account_status");
  ASSERT_TRUE(account) << account.error();
  EXPECT_EQ(account->dump(), record);
  EXPECT_EQ(gateway_.requests_to("GET", "/v1/customer/account").at(0).header("authorization"),
            "Bearer " + session->access_token);

  // Near expiry the AI client's token is renewed at the provider.
  const auto access = ruvo::auth::session_access();
  ASSERT_TRUE(access->account_config_usable());
  EXPECT_EQ(*access->access_token(std::nullopt), session->access_token);
  clock_->advance(std::chrono::seconds(session->expires_at - clock_->unix_now() - 59));
  const auto generation = access->session_generation();
  auto renewed_token = access->access_token(std::nullopt);
  ASSERT_TRUE(renewed_token) << renewed_token.error();
  EXPECT_NE(*renewed_token, session->access_token);
  EXPECT_EQ(access->session_generation(), generation);
  const auto renewed = stored_session();
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->access_token, *renewed_token);
  ASSERT_TRUE(renewed->refresh_token);

  // Sign-out removes the item and revokes the refresh token: the provider refuses it afterwards.
  ASSERT_EQ(*call("sign_out_customer"), Json(nullptr));
  EXPECT_FALSE(stored_session());
  EXPECT_EQ(renew_directly(*renewed->refresh_token)["error"], "invalid_grant");
  EXPECT_EQ(call("customer_session_status")->at("state"), "signed_out");
  EXPECT_EQ(call("customer_account_status").error(), "Sign in to your RUVO account to use managed AI");
  EXPECT_GT(access->session_generation(), generation);

  // No token in any answer or log line.
  const auto text = log.text();
  for (const auto& secret : {session->access_token, *session->refresh_token, renewed->access_token,
                             *renewed->refresh_token}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "a token reached the log";
    EXPECT_EQ(answers_.find(secret), std::string::npos) << "a token reached an answer";
  }
}

TEST_F(AccountSignIn, CancelledOrRevokedSessionsEndCleanly) {
  // Cancel: a later poll has nothing to poll.
  start();
  EXPECT_EQ(*call("cancel_customer_sign_in"), Json(nullptr));
  clock_->advance(std::chrono::seconds(5));
  EXPECT_EQ(call("poll_customer_sign_in").error(), "Start RUVO sign-in first");

  // A session revoked at the provider meanwhile: the renewal's invalid_grant deletes it.
  const auto user_code = start();
  ASSERT_TRUE(ruvo::testing::OidcTestUser("https://account.ruvo.example").approve_device(user_code));
  clock_->advance(std::chrono::seconds(5));
  ASSERT_EQ(*call("poll_customer_sign_in"), true);
  const auto session = stored_session();
  ASSERT_TRUE(session && session->refresh_token);
  auto client = ruvo::platform::HttpClient::create({.timeout = std::chrono::seconds(20)});
  auto revoked = client->send(ruvo::platform::HttpRequest::post_form(
      "https://account.ruvo.example/oauth/revoke",
      {{"client_id", ruvo::testing::kOidcPublicClient}, {"token", *session->refresh_token}}));
  ASSERT_TRUE(revoked && revoked->status == 200);
  clock_->advance(std::chrono::seconds(session->expires_at - clock_->unix_now()));
  EXPECT_EQ(call("customer_session_status")->at("state"), "renewing");
  EXPECT_EQ(call("customer_account_status").error(), "RUVO session expired or was revoked; sign in again");
  EXPECT_FALSE(stored_session());

  // The issuer unreachable at sign-out: the local sign-out completes at the revocation limit and says so in the log.
  // The stalled issuer answers only when released, and every other limit is far longer than the test lasts: a
  // sign-out that returns before the release was ended by the revocation limit.
  ASSERT_TRUE(ruvo::platform::keychain_store(
      kSessionItem, *ruvo::auth::encode_stored_token({"a", clock_->unix_now() + 3600, "r", "https://account.ruvo.example/",
                                                      ruvo::testing::kOidcPublicClient})));
  FakeHttpServer stalled(FakeHttpServerOptions{.tls = ruvo::testing::test_pki().server});
  const auto revocation_answered = std::make_shared<std::atomic<bool>>(false);  // the handler may outlive the test
  stalled.route("POST", "/oauth/revoke",
                [&stalled, revocation_answered](const httplib::Request&, httplib::Response& response) {
                  stalled.wait_for_release();
                  response.set_content("{}", "application/json");
                  *revocation_answered = true;
                });
  routes_.reset();
  auto settings = ruvo::testing::account_routes(stalled.port(), gateway_.port());
  const ruvo::auth::AccountHttpLimits limits{.request = std::chrono::hours(1)};
  settings.limits.set(limits);
  routes_.emplace(std::move(settings));
  ruvo::testing::LogCapture log("warn");
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(*call("sign_out_customer"), Json(nullptr));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_FALSE(*revocation_answered) << "the sign-out waited for the issuer";
  stalled.release();
  EXPECT_EQ(stalled.requests_to("POST", "/oauth/revoke").size(), 1u);
  EXPECT_GE(took, limits.revocation - std::chrono::milliseconds(100)) << "the revocation was not given its limit";
  EXPECT_FALSE(stored_session());
  EXPECT_NE(log.text().find("Local RUVO sign-out completed; provider revocation unavailable"), std::string::npos);
}

}  // namespace
