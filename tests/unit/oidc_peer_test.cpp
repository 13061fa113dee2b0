// The OAuth 2 test server (oidc-provider) driven with plain HTTP requests: the authorization-code grant with PKCE and
// the device authorization grant with refresh and revocation, as the sign-in code will send them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "support/oidc_peer.hpp"

namespace {

using nlohmann::json;
using ruvo::platform::HttpClient;
using ruvo::platform::HttpRequest;
using ruvo::testing::OidcPeer;
using ruvo::testing::OidcTestUser;
using ruvo::testing::query_parameter;

// Plays the client's part in two OAuth 2 grants, request by request, and pins down the endpoints,
// error codes and single-use rules that a client has to handle. post_form sends the form requests
// and returns the status with the parsed JSON. authorization_url builds the address a browser
// would open, and sign_in_for_code has OidcTestUser follow it to the redirect that carries the
// code. The two halves of a PKCE pair travel apart: the challenge goes into that address, the
// verifier into the later token request. Each test starts its own OidcPeer and is skipped when the
// peer gives a reason.
constexpr const char* kRedirect = "http://127.0.0.1:9845/auth/callback";
// Extension grants are named by a full URI, unlike authorization_code or refresh_token, and the
// server expects the whole string as grant_type.
constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// A macro and not a function, because GTEST_SKIP and ASSERT_EQ return from the function they stand
// in, and that has to be the test body. The skip reason is asked first: a peer that cannot run
// here is no failure, one that reports an error is.
#define REQUIRE_PEER(peer)                                                   \
  if (!(peer).skip_reason().empty()) GTEST_SKIP() << (peer).skip_reason(); \
  ASSERT_EQ((peer).error(), "")

struct Reply {
  // Stays 0 when no response arrived, which is no HTTP status and so fails the comparisons with
  // 200 or 400.
  long status = 0;
  json body;
};

// basic_credentials is expected in base64 already. Left empty, no Authorization header is sent and
// the client has to name itself in the form.
Reply post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                const std::string& basic_credentials = {}) {
  auto request = HttpRequest::post_form(url, fields);
  request.headers.emplace_back("Accept", "application/json");
  if (!basic_credentials.empty()) request.headers.emplace_back("Authorization", "Basic " + basic_credentials);
  auto response = HttpClient::create({.timeout = std::chrono::seconds(20)})->send(request);
  EXPECT_TRUE(response) << url << ": " << response.error().message;
  if (!response) return {};
  // The false turns exceptions off, so a body that is not JSON gives a discarded value instead of
  // a throw and the status can still be checked. Revocation needs this, as its answer may have no
  // body.
  return {response->status, json::parse(response->body, nullptr, false)};
}

std::string authorization_url(const OidcPeer& peer, const std::string& client, const std::string& state,
                              const ruvo::testing::Pkce* pkce, const std::string& login_hint = {}) {
  std::vector<std::pair<std::string, std::string>> query = {
      {"response_type", "code"}, {"client_id", client}, {"redirect_uri", kRedirect},
      {"scope", "openid offline_access"}, {"state", state},
      // Without prompt=consent the server drops offline_access (OpenID Connect's rule), and with it the refresh token.
      {"prompt", "consent"}};
  // A null pkce leaves both parameters out, which is how the refusal of a request without a
  // challenge is provoked. The verifier is not sent here; it stays with the caller until the
  // exchange.
  if (pkce != nullptr) {
    query.emplace_back("code_challenge", pkce->challenge);
    query.emplace_back("code_challenge_method", "S256");
  }
  if (!login_hint.empty()) query.emplace_back("login_hint", login_hint);
  return peer.issuer() + "/authorize?" + ruvo::platform::form_urlencode(query);
}

// Signs in as the test user and returns the code the redirect back carries.
std::string sign_in_for_code(const OidcPeer& peer, const std::string& client, const ruvo::testing::Pkce& pkce,
                             const std::string& state) {
  OidcTestUser user(peer.issuer());
  auto back = user.authorize(authorization_url(peer, client, state, &pkce));
  EXPECT_TRUE(back) << back.error();
  // ASSERT macros work only in functions that return void, so a failure is noted with EXPECT and
  // followed by an explicit return. The caller sees it as an empty code.
  if (!back) return {};
  EXPECT_TRUE(back->starts_with(std::string(kRedirect) + "?")) << *back;
  // state has to come back unchanged, as a client uses it to match the answer to the request it
  // sent.
  EXPECT_EQ(query_parameter(*back, "state"), state) << *back;
  return query_parameter(*back, "code").value_or("");
}

TEST(OidcPeer, AuthorizationCodeGrantRequiresAndChecksPkce) {
  const OidcPeer peer;
  REQUIRE_PEER(peer);

  HttpRequest discovery;
  discovery.url = peer.issuer() + "/.well-known/openid-configuration";
  auto metadata = HttpClient::create({.timeout = std::chrono::seconds(20)})->send(discovery);
  ASSERT_TRUE(metadata) << metadata.error().message;
  const auto described = json::parse(metadata->body);
  EXPECT_EQ(described["authorization_endpoint"], peer.issuer() + "/authorize");
  EXPECT_EQ(described["token_endpoint"], peer.issuer() + "/oauth/token");
  EXPECT_EQ(described["device_authorization_endpoint"], peer.issuer() + "/oauth/device/code");
  EXPECT_EQ(described["revocation_endpoint"], peer.issuer() + "/oauth/revoke");
  // Only S256 is offered. With the "plain" method the challenge would be the verifier itself, so
  // reading the address would be enough to redeem the code.
  EXPECT_EQ(described["code_challenge_methods_supported"], json::array({"S256"}));

  // No challenge: refused on the way back to the client.
  auto refused = OidcTestUser(peer.issuer()).authorize(authorization_url(peer, ruvo::testing::kOidcPublicClient, "s0", nullptr));
  // The call itself succeeds: the refusal is carried as query parameters of the redirect, the same
  // way as a code would be.
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(query_parameter(*refused, "error"), "invalid_request") << *refused;
  EXPECT_EQ(query_parameter(*refused, "code"), std::nullopt);

  // The user declines.
  const auto pkce = ruvo::testing::make_pkce();
  auto declined = OidcTestUser(peer.issuer())
                      .authorize(authorization_url(peer, ruvo::testing::kOidcPublicClient, "s1", &pkce, "deny"));
  ASSERT_TRUE(declined) << declined.error();
  EXPECT_EQ(query_parameter(*declined, "error"), "access_denied") << *declined;

  // A code exchanged with another verifier is refused.
  const auto token_url = peer.issuer() + "/oauth/token";
  const auto stolen = sign_in_for_code(peer, ruvo::testing::kOidcPublicClient, pkce, "s2");
  ASSERT_FALSE(stolen.empty());
  // Everything but the verifier is right. A second make_pkce gives one that does not hash to the
  // challenge sent earlier, so invalid_grant can be put down to PKCE alone.
  const auto wrong = post_form(token_url, {{"grant_type", "authorization_code"},
                                           {"code", stolen},
                                           {"redirect_uri", kRedirect},
                                           {"code_verifier", ruvo::testing::make_pkce().verifier},
                                           {"client_id", ruvo::testing::kOidcPublicClient}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body["error"], "invalid_grant");

  // The public client: client_id in the form.
  const auto code = sign_in_for_code(peer, ruvo::testing::kOidcPublicClient, pkce, "s3");
  const auto tokens = post_form(token_url, {{"grant_type", "authorization_code"},
                                            {"code", code},
                                            {"redirect_uri", kRedirect},
                                            {"code_verifier", pkce.verifier},
                                            {"client_id", ruvo::testing::kOidcPublicClient}});
  ASSERT_EQ(tokens.status, 200) << tokens.body.dump();
  EXPECT_EQ(tokens.body["token_type"], "Bearer");
  EXPECT_FALSE(tokens.body["access_token"].get<std::string>().empty());
  EXPECT_TRUE(tokens.body["expires_in"].is_number_integer());

  // The confidential client: HTTP Basic with its secret (both parts form-encoded first, as RFC 6749 asks).
  const auto confidential_code = sign_in_for_code(peer, ruvo::testing::kOidcConfidentialClient, pkce, "s4");
  // The form has no client_id; the Authorization header identifies the client and proves its
  // secret in one go.
  const auto basic = post_form(token_url,
                               {{"grant_type", "authorization_code"},
                                {"code", confidential_code},
                                {"redirect_uri", kRedirect},
                                {"code_verifier", pkce.verifier}},
                               "cnT9ju41JTB8YLMzwyHeIVJhvBrjiOtsaSNeKBEcc5Nnm6RubfB0");  // id:secret in base64
  ASSERT_EQ(basic.status, 200) << basic.body.dump();
  // The scope asked for offline_access and the user consented, so a refresh token has to come with
  // the access token.
  EXPECT_TRUE(basic.body.contains("refresh_token")) << basic.body.dump();
}

TEST(OidcPeer, DeviceCodeGrantWithRefreshAndRevocation) {
  const OidcPeer peer;
  REQUIRE_PEER(peer);
  const auto token_url = peer.issuer() + "/oauth/token";

  const auto device = post_form(peer.issuer() + "/oauth/device/code",
                                {{"client_id", ruvo::testing::kOidcPublicClient},
                                 {"audience", "https://gateway.ruvo.example"},
                                 {"scope", "openid ai:chat offline_access"}});
  ASSERT_EQ(device.status, 200) << device.body.dump();
  EXPECT_EQ(device.body["verification_uri"], peer.issuer() + "/device");
  EXPECT_TRUE(device.body["expires_in"].is_number_integer());
  // The device keeps this code and polls with it, while the shorter-lived role of user_code is to
  // be entered by the person who approves the sign-in.
  const auto device_code = device.body["device_code"].get<std::string>();
  const auto user_code = device.body["user_code"].get<std::string>();

  // The same request is sent three times: before the approval, after it and once more at the end.
  // Only the server's state changes the answer.
  const std::vector<std::pair<std::string, std::string>> poll = {
      {"grant_type", kDeviceGrant}, {"device_code", device_code}, {"client_id", ruvo::testing::kOidcPublicClient}};
  const auto pending = post_form(token_url, poll);
  // Waiting is reported as a 400 as well, so a polling client has to read the error field before
  // it gives up.
  EXPECT_EQ(pending.status, 400);
  EXPECT_EQ(pending.body["error"], "authorization_pending");

  OidcTestUser user(peer.issuer());
  auto approved = user.approve_device(user_code);
  ASSERT_TRUE(approved) << approved.error();

  const auto tokens = post_form(token_url, poll);
  ASSERT_EQ(tokens.status, 200) << tokens.body.dump();
  EXPECT_EQ(tokens.body["token_type"], "Bearer");
  EXPECT_FALSE(tokens.body["access_token"].get<std::string>().empty());
  ASSERT_TRUE(tokens.body["refresh_token"].is_string()) << tokens.body.dump();

  const auto renewed = post_form(token_url, {{"grant_type", "refresh_token"},
                                             {"client_id", ruvo::testing::kOidcPublicClient},
                                             {"refresh_token", tokens.body["refresh_token"].get<std::string>()}});
  ASSERT_EQ(renewed.status, 200) << renewed.body.dump();
  EXPECT_NE(renewed.body["access_token"], tokens.body["access_token"]);
  // The server may replace the refresh token on renewal or leave it out of the answer, in which
  // case the earlier one remains in use. Revoking has to aim at whichever is current.
  const auto refresh_token = renewed.body.value("refresh_token", tokens.body["refresh_token"].get<std::string>());

  const auto revoked = post_form(peer.issuer() + "/oauth/revoke",
                                 {{"client_id", ruvo::testing::kOidcPublicClient}, {"token", refresh_token}});
  EXPECT_EQ(revoked.status, 200);
  // A revocation endpoint also answers 200 for a token it does not know, so only a refused refresh
  // shows that the token has really stopped working.
  const auto after = post_form(token_url, {{"grant_type", "refresh_token"},
                                           {"client_id", ruvo::testing::kOidcPublicClient},
                                           {"refresh_token", refresh_token}});
  EXPECT_EQ(after.status, 400);
  EXPECT_EQ(after.body["error"], "invalid_grant");

  // A device code serves once.
  EXPECT_EQ(post_form(token_url, poll).body["error"], "invalid_grant");
}

}  // namespace
