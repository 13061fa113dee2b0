#pragma once
// The Git-provider sign-in manager: provider configurations, the login waiting for its callback, the current login,
// the loopback callback server, and the flows over them (login start, callback, completion, renewal, sign-out).
//
// Locks, outermost first: flow_ (one sign-in step at a time: start, callback, completion, renewal, sign-out), then
// the short locks of configs_, pending_, current_ and server_, each taken alone and never across a network request
// or keychain call. The Git engine's lock is never taken here: callers install the token afterwards.
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "auth/auth_token.hpp"
#include "auth/callback_server.hpp"
#include "auth/oauth_client.hpp"
#include "auth/oauth_provider.hpp"
#include "auth/token_store.hpp"
#include "base/result.hpp"

namespace ruvo::auth {

using ProviderConfig = OAuthConfig;

// The one login that waits for its callback.
struct PendingLogin {
  std::string code_verifier;
  std::string csrf_state;
  ProviderKind provider = ProviderKind::github;
};

class AuthManager : public std::enable_shared_from_this<AuthManager> {
 public:
  explicit AuthManager(std::shared_ptr<TokenKeychain> keychain = system_token_keychain());
  ~AuthManager();
  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;

  // Stores the configuration under its provider, replacing an earlier one.
  void configure_provider(OAuthConfig config);
  std::optional<OAuthConfig> provider_config(ProviderKind kind) const;
  std::vector<ProviderKind> list_auth_providers() const;

  void set_current_session(std::optional<AuthToken> token);
  std::optional<AuthToken> current_session() const;
  std::optional<PendingLogin> pending_login() const;
  TokenKeychain& keychain() { return *keychain_; }

  // Draws the PKCE verifier and state, remembers the pending login, makes sure the callback server listens on
  // 127.0.0.1:9845, and answers the authorization URL. The manager must be held by a shared_ptr.
  ruvo::Result<std::string, std::string> start_oauth_flow(ProviderKind provider);

  // A sign-in again after the provider's host refused the current login: that login no longer counts as a sign-in
  // (no token, no renewal) until a new login replaces it, so a status check waits for the browser instead of taking
  // the refused token for the new sign-in. It stays stored: sign-out still removes it.
  void set_aside_current_login();

  // The callback route: true when the sign-in completed (the server is then stopped).
  bool handle_oauth_callback(const std::map<std::string, std::string>& query);

  // complete_oauth_login's sign-in part: the pending login is consumed at once, a wrong state stops the server.
  ruvo::Result<void, std::string> complete_oauth_flow(const std::string& code, const std::string& state);

  // The access token of the current login, renewed with its refresh token when it expires within 300 seconds.
  // A failed renewal is logged and the old token is still given while it is valid. Once expired, a login whose
  // refresh token the provider refused is dropped (memory and keychain); one whose renewal could not reach the
  // provider is kept, and the error then says so (renewal_notice).
  ruvo::Result<git::ProviderToken, std::string> get_valid_token();
  // Why the expired current login is kept without a valid token; none otherwise.
  std::optional<std::string> renewal_notice() const;
  // The current login's user, even when the login has expired.
  std::optional<UserInfo> read_auth_status() const;

  // Drops the pending login, stops the callback server, drops the current login and empties the keychain; the
  // in-memory sign-in is gone even when the keychain refused.
  ruvo::Result<void, std::string> logout();

  // Tells a running callback server to stop; nothing when none runs.
  void stop_callback_server();
  bool callback_server_running() const;

 private:
  struct Texts;
  ruvo::Result<AuthToken, std::string> finish_sign_in(const PendingLogin& pending, const std::string& code,
                                                       const Texts& texts);
  ruvo::Result<void, std::string> save_login(const AuthToken& token);
  struct RenewalFailure {
    std::string message;
    std::optional<TokenFailure> kind;  // none: a failure before any request (configuration, client, keychain)
  };
  // Called under flow_.
  ruvo::Result<void, RenewalFailure> renew(const AuthToken& login);
  void forget_unrenewed(const AuthToken& login, const RenewalFailure& failure);

  std::shared_ptr<TokenKeychain> keychain_;
  mutable std::shared_mutex configs_mutex_;
  std::map<ProviderKind, OAuthConfig> configs_;
  mutable std::mutex pending_mutex_;
  std::optional<PendingLogin> pending_;
  mutable std::shared_mutex current_mutex_;
  std::optional<AuthToken> current_;
  std::optional<std::string> renewal_notice_;  // with current_
  bool current_set_aside_ = false;             // with current_
  std::mutex flow_;
  mutable std::mutex server_mutex_;
  std::shared_ptr<CallbackServer> server_;
};

}  // namespace ruvo::auth
