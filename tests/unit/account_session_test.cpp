// The account session against a recording TLS fake standing in for the account service and the customer gateway:
// the configuration and stored-session rules, token replies and refusals, the device-code sign-in's pacing and
// guards, renewal, status, the account record and sign-out. Keychain refusals come from the in-memory keychain.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <future>
#include <thread>

#include "auth/account_reply.hpp"
#include "auth/account_token_reply.hpp"
#include "support/account_test_support.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_test_routes.hpp"
#include "support/log_capture.hpp"
#include "support/memory_keychain.hpp"
#include "support/update_peers.hpp"

namespace {

using ruvo::Json;
using ruvo::auth::AccountSession;
using ruvo::auth::StoredToken;
using ruvo::testing::CannedResponse;
using ruvo::testing::FakeHttpServer;
using ruvo::testing::FakeHttpServerOptions;
using ruvo::testing::ManualAccountClock;
using ruvo::testing::MemoryKeychain;
using ruvo::testing::ScopedEnvironment;
using ruvo::testing::ScopedHttpTestSettings;

// Checks the account session from its parts up to whole sign-ins. The first tests feed tables of
// input to plain functions for configuration, stored text, token replies and OAuth errors; the
// rest use AccountSessionTest, where a test sets the server's next answer, calls the session, then
// compares the result, the keychain record and the number of requests. Session time moves when a
// test advances the clock, while HTTP limits and server delays run in real time. Tests of
// overlapping calls hold a request open on the server, wait until it has been seen, act, and then
// release it.
constexpr const char* kIssuer = "https://account.ruvo.example/";
const std::string kClientId(ruvo::auth::kDefaultAccountClientId);
const std::string kSupport(ruvo::auth::kAccountSupportEmail);
// The tests compare whole sentences. The support address comes from the program's constant, so
// changing it moves the expected text along, while changed wording fails.
const std::string kAccessMessage = "RUVO account access is not configured or was declined. Contact " + kSupport + ".";
const std::string kGeneralMessage =
    "RUVO account service could not complete sign-in. Try again or contact " + kSupport + ".";

// std::nullopt unsets a variable, which differs from setting it to an empty string. Unsetting both
// keeps the settings of the machine that runs the tests out of the results.
ScopedEnvironment default_account_configuration() {
  return ScopedEnvironment({{"RUVO_ACCOUNT_ISSUER", std::nullopt}, {"RUVO_ACCOUNT_CLIENT_ID", std::nullopt}});
}

TEST(AccountConfig, IssuerMustBeAnHttpsOriginEndingInSlash) {
  const struct {
    std::optional<std::string> issuer;
    std::string expected;  // the issuer used, or the refusal
    bool refused;
  } cases[] = {
      {std::nullopt, kIssuer, false},
      {"", kIssuer, false},
      {"https://login.example.com/", "https://login.example.com/", false},
      {"HTTPS://Login.Example.COM/", "HTTPS://Login.Example.COM/", false},
      {"https://login.example.com:443/", "https://login.example.com:443/", false},
      {"https://login.example.com", ruvo::auth::kIssuerNotAnOrigin, true},
      {"http://login.example.com/", ruvo::auth::kIssuerNotAnOrigin, true},
      {"https://login.example.com:8443/", ruvo::auth::kIssuerNotAnOrigin, true},
      {"https://user@login.example.com/", ruvo::auth::kIssuerNotAnOrigin, true},
      {"https://login.example.com/tenant/", ruvo::auth::kIssuerNotAnOrigin, true},
      {"https://login.example.com/?", ruvo::auth::kIssuerNotAnOrigin, true},
      {"https://login.example.com/#", ruvo::auth::kIssuerNotAnOrigin, true},
      {"https:\\\\login.example.com/", ruvo::auth::kIssuerNotAnOrigin, true},
      {" https://login.example.com/", ruvo::auth::kIssuerNotAnOrigin, true},
      {"mailto:someone@example.com", ruvo::auth::kIssuerNotAnOrigin, true},
      {"not a url", ruvo::auth::kInvalidAccountIssuer, true},
      {"https://", ruvo::auth::kInvalidAccountIssuer, true},
  };
  for (const auto& c : cases) {
    // The variables are set inside the loop body, so a row's issuer is in force just for that row.
    const ScopedEnvironment env({{"RUVO_ACCOUNT_ISSUER", c.issuer}, {"RUVO_ACCOUNT_CLIENT_ID", std::nullopt}});
    const auto config = ruvo::auth::resolve_account_config();
    if (c.refused) {
      ASSERT_FALSE(config) << c.issuer.value_or("(unset)");
      // The issuer can be dereferenced here because the refused rows all set one; the unset row is
      // accepted.
      EXPECT_EQ(config.error(), c.expected) << *c.issuer;
      // A configuration that failed to resolve must match no session. Passing the refusal text as
      // the issuer shows that the error string is not compared as if it were one.
      EXPECT_FALSE(ruvo::auth::same_account_config(config, c.expected, kClientId));
    } else {
      ASSERT_TRUE(config) << c.issuer.value_or("(unset)") << ": " << config.error();
      EXPECT_EQ(config->issuer, c.expected);
      EXPECT_EQ(config->client_id, kClientId);
      EXPECT_TRUE(ruvo::auth::same_account_config(config, c.expected, kClientId));
      // One extra character in the client id is enough to make it another configuration.
      EXPECT_FALSE(ruvo::auth::same_account_config(config, c.expected, kClientId + "x"));
    }
  }
  // Unlike the issuer, the client id is not checked for form: one with a space in it is used as it
  // stands.
  const ScopedEnvironment client({{"RUVO_ACCOUNT_ISSUER", std::nullopt}, {"RUVO_ACCOUNT_CLIENT_ID", "custom client"}});
  EXPECT_EQ(ruvo::auth::resolve_account_config()->client_id, "custom client");
  // This nests inside the scope above and changes just the client id, from "custom client" to
  // empty, which gives the default again.
  const ScopedEnvironment empty_client("RUVO_ACCOUNT_CLIENT_ID", "");
  EXPECT_EQ(ruvo::auth::resolve_account_config()->client_id, kClientId);
  EXPECT_EQ(kClientId.size(), 32u);
}

// The two directions differ in strictness. Encoding writes null for an absent member; decoding
// needs access_token and expires_at, takes keys in another order, treats null like a missing
// optional member and ignores an unknown key such as "extra".
TEST(StoredAccountSession, WritesFiveKeysInOrderAndReadsStrictly) {
  EXPECT_EQ(*ruvo::auth::encode_stored_token({"a", 5, "r", kIssuer, "c"}),
            R"({"access_token":"a","expires_at":5,"refresh_token":"r","issuer":"https://account.ruvo.example/","client_id":"c"})");
  EXPECT_EQ(*ruvo::auth::encode_stored_token({"a", -1, std::nullopt, std::nullopt, std::nullopt}),
            R"({"access_token":"a","expires_at":-1,"refresh_token":null,"issuer":null,"client_id":null})");
  // The byte 0xff cannot occur in UTF-8, so this token cannot be written as JSON; the failure has
  // to come back as an error value and not as an exception.
  EXPECT_EQ(ruvo::auth::encode_stored_token({"a\xff", 1, {}, {}, {}}).error(), "Invalid RUVO session");

  // expires_at must be a JSON integer that fits 64 signed bits: 9223372036854775807 is read, one
  // more is refused, and so is 3600.0 although its value is whole. A repeated key is refused too,
  // where a lenient parser would silently keep one of the two values.
  const struct {
    const char* text;
    std::optional<StoredToken> expected;  // none: "Sign in to RUVO again"
  } cases[] = {
      {R"({"access_token":"a","expires_at":7})", StoredToken{"a", 7, {}, {}, {}}},
      {R"( {"client_id":"c","extra":[1],"expires_at":-3,"issuer":null,"access_token":""} )",
       StoredToken{"", -3, {}, {}, "c"}},
      {R"({"access_token":"a","expires_at":9223372036854775807,"refresh_token":"r"})",
       StoredToken{"a", INT64_MAX, "r", {}, {}}},
      {R"({"access_token":"a"})", std::nullopt},
      {R"({"expires_at":1})", std::nullopt},
      {R"({"access_token":"a","expires_at":1,"expires_at":2})", std::nullopt},
      {R"({"access_token":"a","expires_at":1.5})", std::nullopt},
      {R"({"access_token":"a","expires_at":3600.0})", std::nullopt},
      {R"({"access_token":"a","expires_at":9223372036854775808})", std::nullopt},
      {R"({"access_token":"a","expires_at":"1"})", std::nullopt},
      {R"({"access_token":1,"expires_at":1})", std::nullopt},
      {R"({"access_token":"a","expires_at":1,"refresh_token":5})", std::nullopt},
      {R"({"access_token":"a","expires_at":1} x)", std::nullopt},
      {R"(["a",1])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = ruvo::auth::decode_stored_token(c.text);
    if (c.expected) {
      ASSERT_TRUE(read) << c.text;
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      // The reason for a refusal is not told apart: broken JSON, a wrong type and an empty text
      // give the same sentence, which sends the user back to sign-in.
      EXPECT_EQ(read.error(), "Sign in to RUVO again") << c.text;
    }
  }
}

// Runs one reply per row through validate_customer_token_response. The limits are tested on both
// sides: a token of 16384 characters passes and one of 16385 fails, a lifetime of 86400 passes and
// 86401 or 0 fails. Whitespace inside a token is refused, including the non-ASCII spaces U+00A0
// and U+3000. An explicit null refresh_token is an error, while a missing one is allowed.
TEST(AccountTokenReply, ChecksEveryMemberBeforeAnythingIsStored) {
  // The starting point for the rows below. They mostly change a single member of it, so a refusal
  // can be traced to that member.
  const Json good = {{"access_token", "at"}, {"token_type", "Bearer"}, {"expires_in", 3600}, {"refresh_token", "rt"}};
  // Works on a copy, so rows do not affect one another.
  auto with = [&](const char* key, Json value) {
    Json reply = good;
    reply[key] = std::move(value);
    return reply;
  };
  auto without = [&](const char* key) {
    Json reply = good;
    reply.erase(key);
    return reply;
  };
  const struct {
    Json reply;
    std::string error;  // empty: accepted
  } cases[] = {
      {good, ""},
      {with("token_type", "bEaReR"), ""},
      {with("expires_in", 86400), ""},
      {with("access_token", std::string(16384, 'a')), ""},
      {with("access_token", std::string(16385, 'a')), "Invalid access token"},
      {with("access_token", ""), "Invalid access token"},
      {with("access_token", "a\nb"), "Invalid access token"},
      {with("access_token", "a\u00a0b"), "Invalid access token"},
      {with("access_token", "a\u3000b"), "Invalid access token"},
      {with("access_token", 5), "Invalid access token"},
      {without("access_token"), "Invalid access token"},
      {Json::array({good}), "Invalid access token"},
      {with("token_type", "mac"), "Unsupported token type"},
      {without("token_type"), "Unsupported token type"},
      {with("expires_in", 86401), "Invalid token lifetime"},
      {with("expires_in", 0), "Invalid token lifetime"},
      {with("expires_in", -5), "Invalid token lifetime"},
      {with("expires_in", 3600.0), "Invalid token lifetime"},
      {with("expires_in", "3600"), "Invalid token lifetime"},
      {without("expires_in"), "Invalid token lifetime"},
      {with("refresh_token", nullptr), "Invalid refresh token"},
      {with("refresh_token", ""), "Invalid refresh token"},
      {with("refresh_token", "r t"), "Invalid refresh token"},
  };
  for (const auto& c : cases) {
    // "old" is the refresh token held before this reply, and 1000 is the current time in Unix
    // seconds.
    const auto token = ruvo::auth::validate_customer_token_response(c.reply, kIssuer, "cid", "old", 1000);
    if (c.error.empty()) {
      ASSERT_TRUE(token) << c.reply.dump() << ": " << token.error();
      EXPECT_EQ(token->issuer, kIssuer);
      EXPECT_EQ(token->client_id, "cid");
    } else {
      ASSERT_FALSE(token) << c.reply.dump();
      EXPECT_EQ(token.error(), c.error) << c.reply.dump();
    }
  }
  // The lifetime becomes an absolute time, 1000 + 3600 = 4600, and the reply's own "rt" takes the
  // place of "old".
  EXPECT_EQ(*ruvo::auth::validate_customer_token_response(good, kIssuer, "cid", "old", 1000),
            (StoredToken{"at", 4600, "rt", kIssuer, "cid"}));
  // A reply that leaves refresh_token out keeps the one already held; otherwise the session could
  // not be renewed a second time.
  EXPECT_EQ(ruvo::auth::validate_customer_token_response(without("refresh_token"), kIssuer, "cid", "old", 1000)
                ->refresh_token,
            "old");
  // With no earlier refresh token there is nothing to keep, and the session is stored as one that
  // cannot be renewed.
  EXPECT_EQ(ruvo::auth::validate_customer_token_response(without("refresh_token"), kIssuer, "cid", std::nullopt, 1000)
                ->refresh_token,
            std::nullopt);
}

// Maps the issuer's error code to the sentence shown to the user.
TEST(AccountTokenReply, MapsOAuthRefusalsToOneSentence) {
  const std::string not_enabled =
      "RUVO account sign-in is not enabled for this app. Contact " + kSupport + " (account application / Device Code grant).";
  const std::string provisioning = "RUVO managed AI is not provisioned: the account provider's API identifier is "
                                   "missing. Contact " + kSupport + ".";
  // Matching is by exact letters: "Access_Denied" and a description with a small "service not
  // found" fall through to the general sentence. The description counts for invalid_request, where
  // "Service not found" with a capital S means that the audience is unknown to the issuer. A
  // non-text error, a bare string and an empty object also have to give the general sentence
  // without throwing.
  const struct {
    Json reply;
    std::string message;
  } cases[] = {
      {{{"error", "access_denied"}}, kAccessMessage},
      {{{"error", "invalid_scope"}}, kAccessMessage},
      {{{"error", "invalid_audience"}}, kAccessMessage},
      {{{"error", "expired_token"}}, "Sign-in expired; try again"},
      {{{"error", "invalid_client"}}, not_enabled},
      {{{"error", "unauthorized_client"}}, not_enabled},
      {{{"error", "invalid_request"}, {"error_description", "Service not found: https://gateway"}}, provisioning},
      {{{"error", "invalid_request"}, {"error_description", "service not found: x"}}, kGeneralMessage},
      {{{"error", "invalid_request"}}, kGeneralMessage},
      {{{"error", "Access_Denied"}}, kGeneralMessage},
      {{{"error", 5}}, kGeneralMessage},
      {Json("access_denied"), kGeneralMessage},
      {Json::object(), kGeneralMessage},
  };
  for (const auto& c : cases) EXPECT_EQ(ruvo::auth::map_account_oauth_error(c.reply), c.message) << c.reply.dump();
}

// Builds a valid device reply and applies changes to it. A null in the changes removes the member,
// so this helper cannot send a member whose value is null; other values replace a member or add
// one, such as "error".
Json device_reply(const Json& changes = Json::object()) {
  Json reply = {{"device_code", "device-1"},
                {"user_code", "WDJB-MJHT"},
                {"verification_uri", "https://account.ruvo.example/device"},
                {"expires_in", 600},
                {"interval", 5}};
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null()) {
      reply.erase(key);
    } else {
      reply[key] = value;
    }
  }
  return reply;
}

// The refresh_token key is left out when none is given. Writing null instead would make the reply
// invalid, since the session refuses an explicit null.
std::string token_reply(const std::string& access, int expires_in = 3600, std::optional<std::string> refresh = {}) {
  Json reply = {{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", expires_in}};
  if (refresh) reply["refresh_token"] = *refresh;
  return reply.dump();
}

// One TLS fake as both the issuer and the gateway, a keychain in memory and a clock moved by hand.
class AccountSessionTest : public ::testing::Test {
 protected:
  // The environment is reset first, and the server comes before the routes because they need its
  // port. One port stands for both hosts. The keychain and the clock are shared with the session,
  // so a test's edits to either reach the session without a further call.
  AccountSessionTest()
      : env_(default_account_configuration()),
        server_(FakeHttpServerOptions{.tls = ruvo::testing::test_pki().server}),
        routes_(ruvo::testing::account_routes(server_.port(), server_.port())),
        keychain_(std::make_shared<MemoryKeychain>()),
        clock_(std::make_shared<ManualAccountClock>()),
        session_(std::make_shared<AccountSession>(keychain_, clock_)) {}

  void answer_device(const Json& reply, int status = 200) {
    server_.answer("POST", "/oauth/device/code", {.status = status, .body = reply.dump()});
  }
  // The answer stays in place until it is replaced, so one call can serve several polls or
  // renewals.
  void answer_token(int status, std::string body) {
    server_.answer("POST", "/oauth/token", {.status = status, .body = std::move(body)});
  }
  // Counts from the start of the test and covers sign-in polls as well as renewals, since both
  // post to this path. Tests therefore compare running totals or differences.
  std::size_t token_requests() const { return server_.requests_to("POST", "/oauth/token").size(); }

  // Writes to the keychain behind the session's back, so the session generation does not move.
  // Tests rely on that when they count generation steps across several stores.
  void store(const StoredToken& token) { keychain_->items["ruvo_customer_access"] = *ruvo::auth::encode_stored_token(token); }
  // Expects a readable record if there is one, as the decoded result is dereferenced without a
  // check.
  std::optional<StoredToken> stored() const {
    const auto it = keychain_->items.find("ruvo_customer_access");
    if (it == keychain_->items.end()) return std::nullopt;
    return *ruvo::auth::decode_stored_token(it->second);
  }
  // Stays at the clock's starting time and does not follow advance(). After a test moves the clock
  // by 5 seconds, the session's own time is now() + 5.
  std::int64_t now() const { return ManualAccountClock::kUnixStart; }

  // Starts a sign-in with the default device reply and moves the clock to its first poll.
  void start_and_wait_interval() {
    answer_device(device_reply());
    // A failed assertion ends this helper but not the test that called it.
    ASSERT_TRUE(session_->start_sign_in());
    // The default reply asks for an interval of 5 seconds; a poll made earlier would answer false
    // without sending a request.
    clock_->advance(std::chrono::seconds(5));
  }

  // Order matters: members are built from top to bottom and destroyed from bottom to top, so the
  // fixture lets go of its session before the routes and the server that it uses.
  ScopedEnvironment env_;
  FakeHttpServer server_;
  ScopedHttpTestSettings routes_;
  std::shared_ptr<MemoryKeychain> keychain_;
  std::shared_ptr<ManualAccountClock> clock_;
  std::shared_ptr<AccountSession> session_;
};

TEST_F(AccountSessionTest, StartSendsTheDeviceRequestAndChecksTheReply) {
  // Removes the interval from the reply; the result below shows that 5 seconds is then assumed.
  answer_device(device_reply({{"interval", nullptr}}));
  auto started = session_->start_sign_in();
  ASSERT_TRUE(started) << started.error();
  // Comparing the whole object shows that the device code stays inside the session and is not
  // handed to the caller.
  EXPECT_EQ(ruvo::auth::to_json(*started),
            (Json{{"user_code", "WDJB-MJHT"}, {"verification_uri", "https://account.ruvo.example/device"},
                  {"interval", 5}, {"expires_in", 600}}));
  const auto sent = server_.requests_to("POST", "/oauth/device/code");
  ASSERT_EQ(sent.size(), 1u);
  // The body is compared as one string, so the order and the percent-encoding of the fields are
  // pinned along with their values.
  EXPECT_EQ(sent[0].body, "client_id=" + kClientId +
                              "&audience=https%3A%2F%2Fgateway.ruvo.example&scope=openid+ai%3Achat+offline_access");
  EXPECT_EQ(sent[0].header("content-type"), "application/x-www-form-urlencoded");

  // Accepted are an interval up to 60, a lifetime from 1 to 1800, a device code up to 4096
  // characters and a user code up to 64. The verification address must have the issuer's host and
  // port over https, with no user, query or fragment; its path is free. Refusals split by kind: a
  // missing member or a wrong type, -1 included, makes the reply invalid, a value of the right
  // type but out of range gives the verification message, and a relative address such as "device"
  // has its own.
  const struct {
    Json changes;
    int status;
    std::string error;  // empty: accepted
    // Rows that leave this out expect 5, including the one that sends 0: a zero interval is raised
    // to 5 and does not allow polling without a pause.
    std::int64_t interval = 5;
  } cases[] = {
      {{{"interval", 0}}, 200, ""},
      {{{"interval", 5}}, 200, ""},
      {{{"interval", 60}}, 200, "", 60},
      {{{"expires_in", 1800}}, 200, ""},
      {{{"verification_uri", "https://account.ruvo.example:443/device?"}}, 200, ruvo::auth::kInvalidVerificationResponse},
      {{{"verification_uri", "https://ACCOUNT.ruvo.example:443/activate"}}, 200, ""},
      {{{"interval", 61}}, 200, ruvo::auth::kInvalidVerificationResponse},
      {{{"expires_in", 1801}}, 200, ruvo::auth::kInvalidVerificationResponse},
      {{{"expires_in", 0}}, 200, ruvo::auth::kInvalidVerificationResponse},
      {{{"device_code", std::string(4096, 'd')}}, 200, ""},
      {{{"device_code", std::string(4097, 'd')}}, 200, ruvo::auth::kInvalidVerificationResponse},
      {{{"device_code", ""}}, 200, ruvo::auth::kInvalidVerificationResponse},
      {{{"user_code", std::string(64, 'U')}}, 200, ""},
      {{{"user_code", std::string(65, 'U')}}, 200, ruvo::auth::kInvalidVerificationResponse},
      {{{"verification_uri", "https://evil.example/device"}}, 200, ruvo::auth::kInvalidVerificationResponse},
      {{{"verification_uri", "https://account.ruvo.example:8443/device"}}, 200, ruvo::auth::kInvalidVerificationResponse},
      {{{"verification_uri", "http://account.ruvo.example/device"}}, 200, ruvo::auth::kInvalidVerificationResponse},
      {{{"verification_uri", "https://me@account.ruvo.example/device"}}, 200, ruvo::auth::kInvalidVerificationResponse},
      {{{"verification_uri", "https://account.ruvo.example/device?code=1"}}, 200, ruvo::auth::kInvalidVerificationResponse},
      {{{"verification_uri", "https://account.ruvo.example/device#x"}}, 200, ruvo::auth::kInvalidVerificationResponse},
      {{{"verification_uri", "javascript:alert(1)"}}, 200, ruvo::auth::kInvalidVerificationResponse},
      {{{"verification_uri", "device"}}, 200, ruvo::auth::kInvalidVerificationAddress},
      {{{"expires_in", -1}}, 200, ruvo::auth::kAccountResponseInvalid},
      {{{"interval", 5.5}}, 200, ruvo::auth::kAccountResponseInvalid},
      {{{"user_code", nullptr}}, 200, ruvo::auth::kAccountResponseInvalid},
      {{{"device_code", 7}}, 200, ruvo::auth::kAccountResponseInvalid},
      {{{"error", "invalid_client"}}, 401,
       "RUVO account sign-in is not enabled for this app. Contact " + kSupport +
           " (account application / Device Code grant)."},
      {{{"error", "access_denied"}}, 400, kAccessMessage},
  };
  // An accepted row leaves an attempt pending, and the next start replaces it. That is why a
  // refused row after an accepted one can still expect that no attempt is left.
  for (const auto& c : cases) {
    answer_device(device_reply(c.changes), c.status);
    auto result = session_->start_sign_in();
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.changes.dump() << ": " << result.error();
      EXPECT_EQ(result->interval, c.interval) << c.changes.dump();
    } else {
      ASSERT_FALSE(result) << c.changes.dump();
      EXPECT_EQ(result.error(), c.error) << c.changes.dump();
      // A refused start leaves no attempt behind.
      EXPECT_EQ(session_->poll_sign_in().error(), ruvo::auth::kStartSignInFirst);
    }
  }
}

TEST_F(AccountSessionTest, StartWithoutAnAnswerOrWithABadConfiguration) {
  {
    // These settings carry the routes as well as the limits, so the routes are built again
    // together with the shorter limit.
    const ScopedHttpTestSettings short_limits([&] {
      auto settings = ruvo::testing::account_routes(server_.port(), server_.port());
      settings.limits = ruvo::testing::uniform_http_limits(std::chrono::milliseconds(300));
      return settings;
    }());
    // The 5 s delay outlasts the 300 ms limit, so the start ends without an answer.
    server_.answer("POST", "/oauth/device/code", {.body = device_reply().dump(), .delay = std::chrono::seconds(5)});
    EXPECT_EQ(session_->start_sign_in().error(), "Account service is unavailable");
  }
  // The session was built under the default configuration, yet it reports this issuer: the
  // environment is read when a sign-in starts, not when the session is made.
  const ScopedEnvironment bad("RUVO_ACCOUNT_ISSUER", "http://account.ruvo.example/");
  EXPECT_EQ(session_->start_sign_in().error(), ruvo::auth::kIssuerNotAnOrigin);
}

// Checks each wait one second before its end and again at its end. The request count shows whether
// the issuer was asked, because a poll that is too early and one that is told to wait both answer
// false.
TEST_F(AccountSessionTest, PollsArePacedAndSlowDownWidensTheInterval) {
  // 58 is chosen so that a slow_down, which adds 5, runs into the cap of 60.
  answer_device(device_reply({{"interval", 58}}));
  ASSERT_TRUE(session_->start_sign_in());
  answer_token(400, R"({"error":"slow_down"})");

  EXPECT_EQ(session_->poll_sign_in(), false);  // before the interval: nobody is asked
  // 57 of 58 seconds have passed, so nothing is sent yet.
  clock_->advance(std::chrono::seconds(57));
  EXPECT_EQ(session_->poll_sign_in(), false);
  EXPECT_EQ(token_requests(), 0u);
  clock_->advance(std::chrono::seconds(1));
  EXPECT_EQ(session_->poll_sign_in(), false);  // slow_down: 58 + 5 capped at 60
  EXPECT_EQ(token_requests(), 1u);
  // 59 seconds after the slow_down is still too early under an interval of 60.
  clock_->advance(std::chrono::seconds(59));
  EXPECT_EQ(session_->poll_sign_in(), false);
  EXPECT_EQ(token_requests(), 1u);
  // The 60th second. Without the cap the interval would be 63 and this poll would send nothing.
  clock_->advance(std::chrono::seconds(1));
  EXPECT_EQ(session_->poll_sign_in(), false);  // at 60 it stays 60
  EXPECT_EQ(token_requests(), 2u);
  clock_->advance(std::chrono::seconds(59));
  EXPECT_EQ(session_->poll_sign_in(), false);
  EXPECT_EQ(token_requests(), 2u);

  const auto sent = server_.requests_to("POST", "/oauth/token");
  EXPECT_EQ(sent[0].body, "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=device-1"
                          "&client_id=" + kClientId);

  // From 5 seconds: slow_down adds 5.
  answer_device(device_reply());
  // A new start takes its interval from its own reply and does not inherit the widened 60 seconds,
  // so a poll after 5 seconds is sent.
  ASSERT_TRUE(session_->start_sign_in());
  clock_->advance(std::chrono::seconds(5));
  EXPECT_EQ(session_->poll_sign_in(), false);
  // The interval is now 5 + 5 = 10 seconds. After 9 of them the count stays at 3, and one second
  // later the fourth request goes out.
  clock_->advance(std::chrono::seconds(9));
  EXPECT_EQ(session_->poll_sign_in(), false);
  EXPECT_EQ(token_requests(), 3u);
  clock_->advance(std::chrono::seconds(1));
  answer_token(400, R"({"error":"authorization_pending"})");
  EXPECT_EQ(session_->poll_sign_in(), false);
  EXPECT_EQ(token_requests(), 4u);
}

// Polls once with the row's answer, then once more an interval later to find out whether the
// attempt survived. An OAuth refusal other than authorization_pending ends it, and so does a 500
// whose body is JSON without an error code. A reply that cannot be read, or a 200 with an unusable
// token, reports an error but keeps the attempt.
TEST_F(AccountSessionTest, PollOutcomes) {
  const struct {
    int status;
    std::string body;
    std::optional<bool> answer;  // none: fails with `error`
    std::string error;
    bool attempt_stays;
  } cases[] = {
      {400, R"({"error":"authorization_pending"})", false, "", true},
      {400, R"({"error":"access_denied"})", std::nullopt, kAccessMessage, false},
      {400, R"({"error":"expired_token"})", std::nullopt, "Sign-in expired; try again", false},
      {400, R"({"error":"invalid_grant"})", std::nullopt, kGeneralMessage, false},
      {500, R"("down")", std::nullopt, kGeneralMessage, false},
      {502, "<html>", std::nullopt, "Invalid account response", true},
      {200, R"({"access_token":"at","token_type":"mac","expires_in":60})", std::nullopt, "Unsupported token type", true},
  };
  for (const auto& c : cases) {
    // Begins a new attempt for the row, replacing one that the row before may have kept.
    start_and_wait_interval();
    answer_token(c.status, c.body);
    const auto polled = session_->poll_sign_in();
    if (c.answer) {
      ASSERT_TRUE(polled) << c.body << ": " << polled.error();
      EXPECT_EQ(*polled, *c.answer) << c.body;
    } else {
      ASSERT_FALSE(polled) << c.body;
      EXPECT_EQ(polled.error(), c.error) << c.body;
    }
    // Lets the interval pass, so an attempt that is still alive really asks the issuer and gets
    // "pending". A dead one fails before sending.
    clock_->advance(std::chrono::seconds(5));
    answer_token(400, R"({"error":"authorization_pending"})");
    const auto next = session_->poll_sign_in();
    if (c.attempt_stays) {
      EXPECT_EQ(next, false) << c.body;
    } else {
      EXPECT_EQ(next.error(), ruvo::auth::kStartSignInFirst) << c.body;
    }
    // None of the rows is an approval, so nothing may have been stored, not even from the 200 with
    // the wrong token type.
    EXPECT_FALSE(stored()) << c.body;
  }

  // The device code's lifetime runs out: no request, the attempt ends.
  answer_device(device_reply({{"expires_in", 30}}));
  ASSERT_TRUE(session_->start_sign_in());
  const auto before = token_requests();
  // Exactly 30 of 30 seconds already counts as expired. The 5-second interval has passed too, so
  // the unchanged request count is due to the expiry and not to pacing.
  clock_->advance(std::chrono::seconds(30));
  EXPECT_EQ(session_->poll_sign_in().error(), "Sign-in expired; try again");
  EXPECT_EQ(token_requests(), before);
  EXPECT_EQ(session_->poll_sign_in().error(), ruvo::auth::kStartSignInFirst);

  // No answer is no error: the next interval tries again.
  {
    // The attempt is started under the normal limits; the 300 ms limit below applies just to the
    // poll.
    start_and_wait_interval();
    auto settings = ruvo::testing::account_routes(server_.port(), server_.port());
    settings.limits = ruvo::testing::uniform_http_limits(std::chrono::milliseconds(300));
    const ScopedHttpTestSettings short_limits(std::move(settings));
    server_.answer("POST", "/oauth/token", {.body = "{}", .delay = std::chrono::seconds(5)});
    // False is the same answer as for "pending", so the caller simply goes on polling through a
    // short outage.
    EXPECT_EQ(session_->poll_sign_in(), false);
  }
}

TEST_F(AccountSessionTest, ApprovalStoresTheSessionOnce) {
  start_and_wait_interval();
  const auto generation = session_->session_generation();
  answer_token(200, token_reply("access-1"));  // no refresh token
  EXPECT_EQ(session_->poll_sign_in(), true);
  // The poll came 5 seconds after the clock's start, so the lifetime counts from there: now() + 5
  // + 3600.
  EXPECT_EQ(stored(), (StoredToken{"access-1", now() + 5 + 3600, std::nullopt, kIssuer, kClientId}));
  EXPECT_EQ(session_->session_generation(), generation + 1);
  // Success uses up the attempt; the same device code cannot be polled again.
  EXPECT_EQ(session_->poll_sign_in().error(), ruvo::auth::kStartSignInFirst);

  // A keychain that refuses the save: the message, and the attempt stays for another try.
  keychain_->items.clear();
  keychain_->refused_stores.insert("ruvo_customer_access");
  start_and_wait_interval();
  // The issuer has approved, but the caller gets an error and not true, since a session that was
  // not saved would be gone for the next call.
  EXPECT_EQ(session_->poll_sign_in().error(), "Could not save RUVO session in the OS keyring");
  keychain_->refused_stores.clear();
  clock_->advance(std::chrono::seconds(5));
  EXPECT_EQ(session_->poll_sign_in(), true);
  // The keychain was emptied above, so this record comes from the retry and not from the first
  // sign-in, which stored the same token text.
  EXPECT_EQ(stored()->access_token, "access-1");
}

// Whoever acts last wins: a cancel or a newer start makes the outcome of an older request void,
// even if that request succeeds later.
TEST_F(AccountSessionTest, CancelAndNewStartsOvertakeRequestsInFlight) {
  // Cancel while a poll's request is outstanding.
  start_and_wait_interval();
  // The handler blocks until release(), which keeps the poll's request open while the test acts.
  // Its answer is a valid token, so nothing but the cancel can keep it from being stored.
  server_.route("POST", "/oauth/token", [&](const httplib::Request&, httplib::Response& response) {
    server_.wait_for_release();
    response.set_content(token_reply("late"), "application/json");
  });
  auto polling = std::async(std::launch::async, [&] { return session_->poll_sign_in(); });
  // Without this wait the cancel could come before the poll has sent anything, and the test would
  // no longer cover a request in flight.
  ASSERT_TRUE(server_.wait_for_requests(2));  // the device request, then the token request
  EXPECT_EQ(session_->poll_sign_in(), false);  // in flight: a second poll sends nothing
  session_->cancel_sign_in();
  server_.release();
  // The token arrives after the cancel and is dropped, and the polling thread learns that the
  // sign-in was cancelled.
  EXPECT_EQ(polling.get().error(), ruvo::auth::kSignInCancelled);
  EXPECT_FALSE(stored());
  EXPECT_EQ(session_->poll_sign_in().error(), ruvo::auth::kStartSignInFirst);
  // One request in total: neither the poll made during the open request nor the one after the
  // cancel was sent.
  EXPECT_EQ(token_requests(), 1u);

  // A second start while the first start's device request is outstanding.
  std::atomic<int> device_requests = 0;
  server_.route("POST", "/oauth/device/code", [&](const httplib::Request&, httplib::Response& response) {
    if (device_requests++ == 0) (void)server_.wait_for_release();
    response.set_content(device_reply({{"device_code", fmt::format("device-{}", device_requests.load())}}).dump(),
                         "application/json");
  });
  // The server's count runs from the start of the test, so the wait below is for one request
  // beyond those seen so far.
  const auto seen = server_.requests().size();
  auto first = std::async(std::launch::async, [&] { return session_->start_sign_in(); });
  ASSERT_TRUE(server_.wait_for_requests(seen + 1));
  auto second = session_->start_sign_in();
  ASSERT_TRUE(second) << second.error();
  server_.release();
  // The older start reports a cancellation although its device reply did arrive, because the newer
  // start took its place.
  EXPECT_EQ(first.get().error(), ruvo::auth::kSignInCancelled);
  clock_->advance(std::chrono::seconds(5));
  answer_token(400, R"({"error":"authorization_pending"})");
  EXPECT_EQ(session_->poll_sign_in(), false);
  EXPECT_NE(server_.requests_to("POST", "/oauth/token").back().body.find("device_code=device-2"), std::string::npos);

  // Cancel: the issuer is not contacted and later polls have nothing to poll.
  const auto before = server_.requests().size();
  session_->cancel_sign_in();
  clock_->advance(std::chrono::seconds(5));
  EXPECT_EQ(session_->poll_sign_in().error(), ruvo::auth::kStartSignInFirst);
  EXPECT_EQ(server_.requests().size(), before);
}

// With a refresh token, 61 seconds left uses the stored token and 60 renews it. Without one the
// token is used longer, down to 11 seconds; at 10 the session is expired. The last row stores an
// expires_at of 0, the mark of a refused token, and its status is "renewing" because a refresh
// token can still save it.
TEST_F(AccountSessionTest, TokenIsRenewedOnlyWithinAMinuteOfExpiry) {
  answer_token(200, token_reply("renewed", 3600, "refresh-2"));
  const struct {
    std::int64_t expires_in;
    bool refresh;
    std::string token;  // or the failure
    std::string state;  // before the call
    std::size_t requests;
  } cases[] = {
      {61, true, "current", "signed_in", 0},
      {60, true, "renewed", "signed_in", 1},
      {11, false, "current", "signed_in", 0},
      {10, false, "RUVO session expired; sign in again", "expired", 0},
      {-now(), true, "renewed", "renewing", 1},
  };
  for (const auto& c : cases) {
    const auto before = token_requests();
    const std::optional<std::string> refresh = c.refresh ? std::optional<std::string>("refresh-1") : std::nullopt;
    store({"current", now() + c.expires_in, refresh, kIssuer, kClientId});
    // The status has to be read before access_token(), which may renew the session and rewrite the
    // record.
    const auto status = session_->session_status();
    EXPECT_EQ(status.state, c.state) << c.expires_in;
    EXPECT_EQ(status.expires_at, now() + c.expires_in);
    EXPECT_EQ(status.renewable, c.refresh);
    const auto token = session_->access_token();
    EXPECT_EQ(token ? *token : token.error(), c.token) << c.expires_in;
    // The count was taken before both calls, so it also shows that asking for the status sends
    // nothing.
    EXPECT_EQ(token_requests() - before, c.requests) << c.expires_in;
  }
  const auto renewal = server_.requests_to("POST", "/oauth/token").back();
  EXPECT_EQ(renewal.body, "grant_type=refresh_token&client_id=" + kClientId + "&refresh_token=refresh-1");
  // The reply's refresh-2 has replaced refresh-1, and the new expiry counts from the clock, which
  // this test does not move.
  EXPECT_EQ(stored(), (StoredToken{"renewed", now() + 3600, "refresh-2", kIssuer, kClientId}));
  EXPECT_EQ(session_->session_status().state, "signed_in");

  keychain_->items.clear();
  EXPECT_EQ(ruvo::auth::to_json(session_->session_status()),
            (Json{{"state", "signed_out"}, {"expires_at", nullptr}, {"renewable", false}}));
  EXPECT_EQ(session_->access_token().error(), "Sign in to your RUVO account to use managed AI");
  // This record lacks expires_at and cannot be read. The token call then gives another message
  // than for an empty keychain, though the status is "signed_out" in both cases.
  keychain_->items["ruvo_customer_access"] = R"({"access_token":"a"})";
  EXPECT_EQ(session_->access_token().error(), "Sign in to RUVO again");
  EXPECT_EQ(session_->session_status().state, "signed_out");
}

TEST_F(AccountSessionTest, RenewalKeepsOrDropsTheSessionByTheReply) {
  // 30 seconds left is within the last minute, so each call below has to renew before it can
  // return a token.
  const StoredToken expiring{"old", now() + 30, "refresh-1", std::nullopt, std::nullopt};
  // A session without issuer and client id is accepted and gets both at its renewal; a reply without refresh_token
  // keeps the old one.
  store(expiring);
  answer_token(200, token_reply("new", 1800));
  EXPECT_EQ(*session_->access_token(), "new");
  EXPECT_EQ(stored(), (StoredToken{"new", now() + 1800, "refresh-1", kIssuer, kClientId}));

  // Taken after the successful renewal above, so the comparison after the loop covers just the
  // failed ones.
  const auto generation = session_->session_generation();
  // Only invalid_grant means that the refresh token itself is dead, and so it alone deletes the
  // record. The other failures may pass, and dropping the session for them would force a needless
  // sign-in. In the fourth row the lower-case "bearer" is fine; the lifetime of 0 is what fails.
  const struct {
    int status;
    std::string body;
    std::string error;
    bool kept;
  } cases[] = {
      {400, R"({"error":"invalid_grant"})", "RUVO session expired or was revoked; sign in again", false},
      {400, R"({"error":"invalid_request"})", "RUVO session renewal is temporarily unavailable; try again", true},
      {503, "{}", "RUVO session renewal is temporarily unavailable; try again", true},
      {200, R"({"access_token":"x","token_type":"bearer","expires_in":0})", "Invalid token lifetime", true},
      {200, "not json", "Invalid account response", true},
  };
  for (const auto& c : cases) {
    // Puts the record back for each row, since the invalid_grant row removes it.
    store(expiring);
    answer_token(c.status, c.body);
    EXPECT_EQ(session_->access_token().error(), c.error) << c.body;
    if (c.kept) {
      EXPECT_EQ(stored(), expiring) << c.body;
    } else {
      EXPECT_FALSE(stored()) << c.body;
    }
  }
  EXPECT_EQ(session_->session_generation(), generation + 1);  // only invalid_grant moves it

  // Nobody answers.
  store(expiring);
  auto settings = ruvo::testing::account_routes(server_.port(), server_.port());
  settings.limits = ruvo::testing::uniform_http_limits(std::chrono::milliseconds(300));
  const ScopedHttpTestSettings short_limits(std::move(settings));
  server_.answer("POST", "/oauth/token", {.body = token_reply("late"), .delay = std::chrono::seconds(5)});
  EXPECT_EQ(session_->access_token().error(), "RUVO session renewal is unavailable; try again when connected");
  // A renewal that gets no answer keeps the session, so the next call can try again.
  EXPECT_EQ(stored(), expiring);
}

// A refresh token may be good for a single use, so two callers at the same moment must not both
// spend it.
TEST_F(AccountSessionTest, TwoCallersShareOneRenewal) {
  store({"old", now() + 59, "refresh-1", kIssuer, kClientId});
  // The 300 ms delay keeps the first renewal open while the second caller arrives. That caller
  // waits and then finds a token with an hour left, so it has no need to ask.
  server_.answer("POST", "/oauth/token", {.body = token_reply("new", 3600, "refresh-2"), .delay = std::chrono::milliseconds(300)});
  auto first = std::async(std::launch::async, [&] { return session_->access_token(); });
  auto second = std::async(std::launch::async, [&] { return session_->access_token(); });
  EXPECT_EQ(*first.get(), "new");
  EXPECT_EQ(*second.get(), "new");
  EXPECT_EQ(token_requests(), 1u);
}

// A renewal that finishes after a sign-out must not bring the session back.
TEST_F(AccountSessionTest, SignOutDuringARenewalStoresNothing) {
  store({"old", now() + 5, "refresh-1", kIssuer, kClientId});
  // Holds the renewal's answer until release(), so the sign-out falls between its request and its
  // reply.
  server_.route("POST", "/oauth/token", [&](const httplib::Request&, httplib::Response& response) {
    (void)server_.wait_for_release();
    response.set_content(token_reply("new", 3600, "refresh-2"), "application/json");
  });
  server_.answer("POST", "/oauth/revoke", {.body = "{}"});
  const auto generation = session_->session_generation();
  auto renewing = std::async(std::launch::async, [&] { return session_->access_token(); });
  ASSERT_TRUE(server_.wait_for_requests(1));
  // Runs on its own thread because it cannot finish until the renewal does, and the renewal waits
  // for the release() further down. A direct call here would block the test.
  auto signing_out = std::async(std::launch::async, [&] { return session_->sign_out(); });
  // Sign-out moves the counters before it waits for the session lock the renewal holds.
  (void)ruvo::testing::eventually([&] { return session_->session_generation() != generation; });
  // The release must come after this point. If the renewal were answered before the counter moved,
  // it would count as current and store its token.
  ASSERT_NE(session_->session_generation(), generation);
  server_.release();
  // The issuer did grant a new token, but the renewal sees that the generation has moved and gives
  // up the result.
  EXPECT_EQ(renewing.get().error(), "RUVO session changed; try again");
  EXPECT_TRUE(signing_out.get());
  EXPECT_FALSE(stored());
}

TEST_F(AccountSessionTest, ConfigurationChangeRefusesTheSessionAndSignOutDoesNotRevoke) {
  store({"current", now() + 3600, "refresh-1", kIssuer, kClientId});
  {
    const ScopedEnvironment other("RUVO_ACCOUNT_CLIENT_ID", "another-client");
    EXPECT_EQ(session_->access_token().error(), "RUVO account configuration changed; sign in again");
    // The status is taken from the stored record alone and does not compare it with the
    // configuration, so it still says signed in although the token is refused.
    EXPECT_EQ(session_->session_status().state, "signed_in");
    ASSERT_TRUE(session_->sign_out());
  }
  EXPECT_FALSE(stored());
  // No request at all was sent: the token was refused before any renewal, and the sign-out deleted
  // the record without passing its refresh token to an issuer under another client id.
  EXPECT_TRUE(server_.requests().empty());

  // The issuer in other letters is another issuer.
  store({"current", now() + 3600, "refresh-1", kIssuer, kClientId});
  // The recorded issuer is compared as text. Host names ignore case, but a different spelling
  // still counts as a changed configuration.
  const ScopedEnvironment capitals("RUVO_ACCOUNT_ISSUER", "https://ACCOUNT.ruvo.example/");
  EXPECT_EQ(session_->access_token().error(), "RUVO account configuration changed; sign in again");
  // Overrides the scope above. An unusable configuration is reported with its own error, ahead of
  // any comparison with the session.
  const ScopedEnvironment broken("RUVO_ACCOUNT_ISSUER", "https://account.ruvo.example");
  EXPECT_EQ(session_->access_token().error(), ruvo::auth::kIssuerNotAnOrigin);
}

TEST_F(AccountSessionTest, AccountRecordComesFromTheGatewayUnchanged) {
  store({"current", now() + 3600, "refresh-1", kIssuer, kClientId});
  // The members are not in alphabetical order, and "z" comes before "a", so comparing the dumped
  // text also shows that the order is kept.
  const std::string record =
      R"({"plan":"pro","status":"active","requests_used":12,"monthly_requests":500,"period":"2026-12","expires_at":1800000000,"unlimited":false,"extra":{"z":1,"a":[true]}})";
  // A 200 is passed on whatever its JSON holds, even an array. The last two rows differ by body
  // alone: a 500 with "{}" is judged by its status, while an empty body fails earlier as an
  // unreadable reply.
  const struct {
    int status;
    std::string body;
    std::string error;  // empty: the body
  } cases[] = {
      {200, record, ""},
      {200, "[1,2]", ""},
      {401, R"({"error":"invalid_token"})", "RUVO session expired; sign in again"},
      {403, R"({"error":"no_subscription"})", "RUVO subscription service is unavailable"},
      {500, "{}", "RUVO subscription service is unavailable"},
      {500, "", "Invalid account response"},
  };
  // The session is stored once for the whole table. The rows after the 401 still reach the
  // gateway, so a 401 here is reported without marking the stored token as expired.
  for (const auto& c : cases) {
    server_.answer("GET", "/v1/customer/account", {.status = c.status, .body = c.body});
    auto answer = session_->account_status();
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->dump(), c.body);
    } else {
      ASSERT_FALSE(answer) << c.body;
      EXPECT_EQ(answer.error(), c.error);
    }
  }
  const auto sent = server_.requests_to("GET", "/v1/customer/account");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].header("authorization"), "Bearer current");
  // The request lands on the loopback server, but the Host header still has the gateway's name.
  EXPECT_EQ(sent[0].header("host"), "gateway.ruvo.example");

  keychain_->items.clear();
  EXPECT_EQ(session_->account_status().error(), "Sign in to your RUVO account to use managed AI");
  // Without a session the call fails before anything is sent, so the count equals the one taken
  // earlier.
  EXPECT_EQ(server_.requests_to("GET", "/v1/customer/account").size(), sent.size());
}

// The local record is what signs the user out; telling the issuer comes second and cannot fail the
// call. The parts below cover nothing to revoke, a normal revocation, a stalled issuer, a refusing
// issuer and a keychain that will not delete.
TEST_F(AccountSessionTest, SignOutDeletesFirstAndRevokesWithinItsOwnLimit) {
  // Nothing stored: nothing sent.
  ASSERT_TRUE(session_->sign_out());
  EXPECT_TRUE(server_.requests().empty());

  store({"current", now() + 3600, "refresh-1", kIssuer, kClientId});
  server_.answer("POST", "/oauth/revoke", {.body = "{}"});
  const auto generation = session_->session_generation();
  ASSERT_TRUE(session_->sign_out());
  EXPECT_FALSE(stored());
  EXPECT_EQ(session_->session_generation(), generation + 1);
  const auto revoked = server_.requests_to("POST", "/oauth/revoke");
  ASSERT_EQ(revoked.size(), 1u);
  // The refresh token is the one revoked, not the access token, since it could be used to obtain
  // new access tokens.
  EXPECT_EQ(revoked[0].body, "client_id=" + kClientId + "&token=refresh-1");

  // No refresh token, or no issuer recorded: nothing to revoke.
  for (const auto& token : {StoredToken{"a", now() + 3600, std::nullopt, kIssuer, kClientId},
                            StoredToken{"a", now() + 3600, "r", std::nullopt, kClientId}}) {
    store(token);
    ASSERT_TRUE(session_->sign_out());
    EXPECT_FALSE(stored());
  }
  // The count is still 1 from the first sign-out: neither of the two records led to a request.
  EXPECT_EQ(server_.requests_to("POST", "/oauth/revoke").size(), 1u);

  // The issuer stalls (it answers only when released): sign-out ends at the revocation's own limit, since the
  // account limit is far longer than the test lasts, and says so in the log only.
  {
    ruvo::testing::LogCapture log("warn");
    auto settings = ruvo::testing::account_routes(server_.port(), server_.port());
    // The two limits lie far apart on purpose. If the revocation used the general limit of one
    // hour, sign_out() would hang here and not return after 300 ms.
    settings.limits.set(ruvo::auth::AccountHttpLimits{.request = std::chrono::hours(1), .revocation = std::chrono::milliseconds(300)});
    const ScopedHttpTestSettings slow_issuer(std::move(settings));
    const auto revocation_answered = std::make_shared<std::atomic<bool>>(false);  // the handler outlives this block
    server_.route("POST", "/oauth/revoke",
                  [this, revocation_answered](const httplib::Request&, httplib::Response& response) {
                    server_.wait_for_release();
                    response.set_content("{}", "application/json");
                    *revocation_answered = true;
                  });
    store({"current", now() + 3600, "refresh-1", kIssuer, kClientId});
    ASSERT_TRUE(session_->sign_out());
    // The flag is set after the handler has been released. It is still false here, so sign_out()
    // returned while the issuer was holding the request.
    EXPECT_FALSE(*revocation_answered) << "the sign-out waited for the issuer";
    // Lets the blocked handler finish, so it does not hold up the server for the rest of the test.
    server_.release();
    EXPECT_FALSE(stored());
    EXPECT_NE(log.text().find("ruvo_vevudo::customer_auth: Local RUVO sign-out completed; provider revocation "
                              "unavailable"),
              std::string::npos)
        << log.text();
  }

  // A refusal to revoke is logged the same way; a refusal to delete is the answer and nothing is revoked.
  server_.answer("POST", "/oauth/revoke", {.status = 503, .body = "{}"});
  store({"current", now() + 3600, "refresh-1", kIssuer, kClientId});
  // A 503 from the issuer changes nothing for the caller, as the record is already gone.
  ASSERT_TRUE(session_->sign_out());
  keychain_->refused_removals.insert("ruvo_customer_access");
  store({"current", now() + 3600, "refresh-1", kIssuer, kClientId});
  const auto revocations = server_.requests_to("POST", "/oauth/revoke").size();
  EXPECT_EQ(session_->sign_out().error(), "Could not remove RUVO session from the OS keyring");
  // Deletion comes first, so when it fails the issuer hears nothing and the session that is still
  // stored keeps a working refresh token.
  EXPECT_EQ(server_.requests_to("POST", "/oauth/revoke").size(), revocations);
}

// The token is passed in so that a late refusal of an old token cannot expire a session that has
// been renewed in the meantime.
TEST_F(AccountSessionTest, RefusedTokenIsMarkedExpiredOnlyWhileItIsStored) {
  store({"current", now() + 3600, "refresh-1", kIssuer, kClientId});
  session_->expire_session_if_current("other");
  EXPECT_EQ(stored()->expires_at, now() + 3600);
  session_->expire_session_if_current("current");
  // Just the expiry changes, to 0. The refresh token stays, which is why the status is "renewing"
  // and not "expired".
  EXPECT_EQ(stored(), (StoredToken{"current", 0, "refresh-1", kIssuer, kClientId}));
  EXPECT_EQ(session_->session_status().state, "renewing");

  // The wait for a session change returns once the generation moves.
  const auto snapshot = session_->session_generation();
  auto waiting = std::async(std::launch::async, [&] { session_->wait_for_session_change(snapshot); });
  // A timeout is the expected result: it shows that the waiter really blocks while the generation
  // equals its snapshot.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_TRUE(session_->sign_out());
  EXPECT_EQ(waiting.wait_for(ruvo::testing::kHangGuard), std::future_status::ready);
}

TEST_F(AccountSessionTest, NoTokenReachesTheLog) {
  // Captures from the most detailed level, and starts before the first token exists, so the whole
  // life of the session is covered.
  ruvo::testing::LogCapture log("trace");
  start_and_wait_interval();
  // A lifetime of 30 seconds is within the last minute, so the access_token() call below must
  // renew. That brings a second pair of tokens past the log.
  answer_token(200, token_reply("secret-access-1", 30, "secret-refresh-1"));
  ASSERT_EQ(session_->poll_sign_in(), true);
  answer_token(200, token_reply("secret-access-2", 3600, "secret-refresh-2"));
  ASSERT_EQ(*session_->access_token(), "secret-access-2");
  server_.answer("GET", "/v1/customer/account", {.body = R"({"plan":"pro"})"});
  ASSERT_TRUE(session_->account_status());
  // A failing revocation makes the sign-out write its warning, one more place where a token could
  // slip into the text.
  server_.answer("POST", "/oauth/revoke", {.status = 500, .body = "{}"});
  ASSERT_TRUE(session_->sign_out());
  // The service's error code is logged on one line of its own.
  start_and_wait_interval();
  answer_token(400, R"({"error":"odd\nforged: line"})");
  ASSERT_FALSE(session_->poll_sign_in());
  const auto text = log.text();
  // The JSON decodes to a real line break. Finding a backslash and an "n" shows that it was
  // escaped, so a service cannot start a log line of its own.
  EXPECT_NE(text.find("(odd\\nforged: line)"), std::string::npos) << text;
  EXPECT_NE(text.find("RUVO sign-in completed"), std::string::npos) << text;
  // The first two are common beginnings and match both generations of tokens; "device-1" is the
  // device code that the polls sent.
  for (const auto* secret : {"secret-access", "secret-refresh", "device-1"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
  }
}

}  // namespace
