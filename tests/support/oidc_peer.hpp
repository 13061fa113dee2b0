#pragma once
// The OAuth 2 authorization server of the tests (tests/support/oidc_peer.mjs: oidc-provider from the locked npm
// packages) as a child process, and a test user who signs in through it with plain HTTP requests.
//
// Its endpoints are the account service's: "{issuer}/authorize", "{issuer}/oauth/token", "{issuer}/oauth/device/code",
// "{issuer}/oauth/revoke", the user's device page "{issuer}/device". PKCE (S256) is required. Clients:
// kOidcPublicClient (no secret, the client_id form field) and kOidcConfidentialClient (HTTP Basic with
// kOidcConfidentialSecret); both accept the redirect URIs http://127.0.0.1:9845/auth/callback and
// http://localhost:9845/auth/callback. The test user approves every request at once, or declines one whose
// authorization request carries login_hint=deny.
#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/node_peer.hpp"
#include "base/result.hpp"

namespace ruvo::testing {

inline constexpr const char* kOidcPublicClient = "ruvo-test-public";
inline constexpr const char* kOidcConfidentialClient = "ruvo-test-confidential";
inline constexpr const char* kOidcConfidentialSecret = "ruvo-test-secret";

struct OidcPeerOptions {
  std::optional<TlsIdentity> tls;  // serve HTTPS with this identity
  std::string issuer;              // e.g. "https://account.ruvo.example" (with a route to port()); empty: the loopback URL
  // A Git hosting service's endpoint paths in place of "/authorize" and "/oauth/token" (e.g. GitHub's
  // "/login/oauth/authorize" and "/login/oauth/access_token"); empty keeps the account service's.
  std::string authorization_path;
  std::string token_path;
  // A refresh token with every code, as the hosting services give, not only when offline_access was asked for.
  bool refresh_always = false;
};

class OidcPeer {
 public:
  explicit OidcPeer(const OidcPeerOptions& options = {});

  // Why the peer is not running (node or the npm packages missing, start-up failed); empty when it runs.
  const std::string& skip_reason() const { return peer_.skip_reason(); }
  // Why the peer, though installed, did not start; empty when it runs. A test fails on it.
  const std::string& error() const { return error_; }
  // Without a trailing "/": "http://127.0.0.1:PORT" unless options.issuer named another.
  const std::string& issuer() const { return issuer_; }
  int port() const { return port_; }

 private:
  NodePeer peer_;
  std::string issuer_;
  int port_ = 0;
  std::string error_;
};

// A PKCE pair: a random verifier of 64 characters and its S256 challenge.
struct Pkce {
  std::string verifier;
  std::string challenge;
};
Pkce make_pkce();

// A user agent for the peer's pages: keeps cookies, follows redirects by hand while they stay on `origin`, submits
// the hidden fields of a page's form.
class OidcTestUser {
 public:
  explicit OidcTestUser(std::string origin);

  // Opens an authorization URL and follows the sign-in to its end: the redirect back to the client (its Location,
  // e.g. "http://127.0.0.1:9845/auth/callback?code=...&state=..."), or why it did not get there.
  ruvo::Result<std::string, std::string> authorize(const std::string& authorization_url);
  // Enters the user code on the device page and confirms it; fails with what the page said otherwise.
  ruvo::Result<void, std::string> approve_device(const std::string& user_code);

 private:
  struct Page {
    long status = 0;
    std::string url;
    std::string location;  // set when the walk stopped at a redirect that leaves the origin
    std::string body;
  };
  ruvo::Result<Page, std::string> visit(platform::HttpRequest request);
  ruvo::Result<Page, std::string> submit_hidden_form(const Page& page, const std::string& action_path,
                                                      std::vector<std::pair<std::string, std::string>> extra = {});
  std::string cookie_header(const std::string& url) const;
  void keep_cookies(const platform::HttpResponse& response, const std::string& url);

  std::string origin_;
  platform::HttpClient client_;
  struct Cookie {
    std::string value;
    std::string path;
  };
  std::map<std::pair<std::string, std::string>, Cookie> cookies_;  // (name, path)
};

// One query parameter of a URL ("code" of the redirect back to the client), decoded.
std::optional<std::string> query_parameter(const std::string& url, const std::string& name);

}  // namespace ruvo::testing
