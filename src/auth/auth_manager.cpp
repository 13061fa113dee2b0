/*
 * Signs the user in to a git provider through the browser, keeps the resulting login in memory and
 * in the keychain, and renews it when a token is asked for. Starting a flow records a pending
 * login and listens for the callback; the callback, or a code and state handed in directly,
 * consumes that record, exchanges the code, fetches the profile and saves the login. The flow lock
 * is held across starting, finishing, renewing and signing out, so these run one at a time.
 * Smaller locks guard the configurations, current login, pending login and server, and are taken
 * after the flow lock where both are needed.
 */
#include "auth/auth_manager.hpp"

#include <chrono>

#include "auth/user_profile.hpp"
#include "auth/provider_http.hpp"
#include "log/logging.hpp"
#include "log/targets.hpp"
#include "base/result.hpp"

namespace ruvo::auth {
namespace {

// A token that expires in 299 seconds is renewed on request; one with exactly 300 seconds left is
// not yet due.
constexpr auto kRenewalMargin = std::chrono::seconds(300);

TimePoint now() { return current_time(); }

// A wait of zero seconds asks whether the server has ended without blocking.
bool ready(const std::shared_future<void>& ended) {
  return ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

// The two ways of finishing a sign-in differ in their words.
struct AuthManager::Texts {
  const char* exchanging;
  const char* exchange_failed;
  const char* saved;
};

AuthManager::AuthManager(std::shared_ptr<TokenKeychain> keychain) : keychain_(std::move(keychain)) {}

// The callback holds only a weak reference, so a request that arrives during destruction can no
// longer reach this object and is answered with false.
AuthManager::~AuthManager() {
  std::lock_guard lock(server_mutex_);
  if (server_) server_->stop();
}

void AuthManager::configure_provider(OAuthConfig config) {
  std::unique_lock lock(configs_mutex_);
  // Copied out first because the configuration is moved from in the next statement.
  const auto kind = config.provider;
  configs_.insert_or_assign(kind, std::move(config));
}

std::optional<OAuthConfig> AuthManager::provider_config(ProviderKind kind) const {
  std::shared_lock lock(configs_mutex_);
  if (auto it = configs_.find(kind); it != configs_.end()) return it->second;
  return std::nullopt;
}

std::vector<ProviderKind> AuthManager::list_auth_providers() const {
  std::shared_lock lock(configs_mutex_);
  std::vector<ProviderKind> kinds;
  for (const auto& [kind, config] : configs_) kinds.push_back(kind);
  return kinds;
}

// The one place that replaces the login, so a new login, a renewed one and a sign-out all drop the
// old renewal notice and the set-aside mark with it.
void AuthManager::set_current_session(std::optional<AuthToken> token) {
  std::unique_lock lock(current_mutex_);
  current_ = std::move(token);
  renewal_notice_.reset();
  current_set_aside_ = false;
}

// Keeps the login but stops get_valid_token() from handing it out or renewing it, until
// set_current_session() runs again. current_session() and read_auth_status() still show it.
void AuthManager::set_aside_current_login() {
  std::unique_lock lock(current_mutex_);
  current_set_aside_ = current_.has_value();
}

std::optional<std::string> AuthManager::renewal_notice() const {
  std::shared_lock lock(current_mutex_);
  return renewal_notice_;
}

std::optional<AuthToken> AuthManager::current_session() const {
  std::shared_lock lock(current_mutex_);
  return current_;
}

std::optional<PendingLogin> AuthManager::pending_login() const {
  std::lock_guard lock(pending_mutex_);
  return pending_;
}

// Returns the address to open in the browser. The verifier stays here for the code exchange and
// only its challenge goes into the address; the state is what the callback must bring back.
ruvo::Result<std::string, std::string> AuthManager::start_oauth_flow(ProviderKind provider) {
  std::lock_guard flow(flow_);
  const auto& info = git::provider_info(provider);
  auto config = provider_config(provider);
  if (!config) {
    return std::unexpected(fmt::format("{} OAuth is not configured. Please set {}_CLIENT_ID and {}_CLIENT_SECRET "
                                       "environment variables",
                                       info.display_name, info.upper, info.upper));
  }
  RUVO_ASSIGN_OR_RETURN(client, build_oauth_client(*config));
  RUVO_ASSIGN_OR_RETURN(verifier, random_base64url(32));
  RUVO_ASSIGN_OR_RETURN(state, random_base64url(16));
  const auto url = authorization_url(*client, *state, pkce_challenge(*verifier));
  {
    std::lock_guard lock(pending_mutex_);
    // Stored before the server starts, so even an immediate callback finds it. A second start
    // replaces the first attempt, whose state then no longer matches.
    pending_ = PendingLogin{std::move(*verifier), std::move(*state), provider};
  }

  std::lock_guard server_lock(server_mutex_);
  // The server's handler looks up the pending login at callback time, not at start, which is why a
  // running server can be reused.
  if (server_ && !ready(server_->ended())) return url;  // the server that listens serves this login too
  // A server that has ended is released before another is started on the same fixed port.
  server_.reset();
  log::info(log::targets::auth, "Starting OAuth callback server on port {}", kCallbackPort);
  // The manager owns the server, so a shared pointer in the handler would form a cycle and keep
  // both alive.
  std::weak_ptr<AuthManager> manager = weak_from_this();
  auto started = CallbackServer::start(kCallbackPort, [manager](const std::map<std::string, std::string>& query) {
    auto self = manager.lock();
    return self && self->handle_oauth_callback(query);
  });
  // Without a server no callback can arrive, so the pending login is withdrawn before the error is
  // returned.
  if (!started) {
    std::lock_guard lock(pending_mutex_);
    pending_.reset();
    return std::unexpected(started.error());
  }
  server_ = std::move(*started);
  return url;
}

// The shared second half of both sign-in paths. The caller holds the flow lock, has matched the
// state and has already taken the pending login out, so any failure here means starting again.
ruvo::Result<AuthToken, std::string> AuthManager::finish_sign_in(const PendingLogin& pending, const std::string& code,
                                                                  const Texts& texts) {
  // A copy: a configuration change meanwhile takes effect at the next sign-in.
  auto config = provider_config(pending.provider);
  if (!config) return std::unexpected(std::string("Provider configuration not found"));
  RUVO_ASSIGN_OR_RETURN(client, build_oauth_client(*config));
  log::info(log::targets::auth, "{}", texts.exchanging);
  auto http = make_provider_token_client();
  if (!http) return std::unexpected(std::string("Could not create OAuth HTTP client"));
  auto reply = exchange_code(*client, *http, code, pending.code_verifier);
  if (!reply) return std::unexpected(std::string(texts.exchange_failed));
  log::info(log::targets::auth, "Token exchange successful!");
  // Read before the profile request, so the time that request takes does not lengthen the token's
  // life: with expires_in 3600 and a 5 second fetch, the expiry still counts from here.
  const auto signed_in_at = now();

  log::info(log::targets::auth, "Fetching user info...");
  auto profile_client = make_provider_api_client();
  if (!profile_client) return std::unexpected(std::string("Could not create OAuth HTTP client"));
  RUVO_ASSIGN_OR_RETURN(user, fetch_user_info(*profile_client, pending.provider, reply->access_token));
  // The address stays out of the log: the user name says who signed in.
  log::info(log::targets::auth, "User authenticated: {}", user->username);

  // Without expires_in the login has no expiry, and get_valid_token() then treats it as neither
  // due for renewal nor expired.
  AuthToken token{pending.provider, std::move(reply->access_token), std::move(reply->refresh_token),
                  reply->expires_in ? expiry_after(signed_in_at, *reply->expires_in) : std::nullopt, std::move(*user)};
  RUVO_RETURN_IF_ERROR(save_login(token));
  log::info(log::targets::auth, "{}", texts.saved);
  return token;
}

// Writes the keychain first and memory second: when the store fails, the previous login stays the
// current one.
ruvo::Result<void, std::string> AuthManager::save_login(const AuthToken& token) {
  RUVO_ASSIGN_OR_RETURN(stored, store_provider_token(*keychain_, token.provider, auth_token_text(token)));
  set_current_session(token);
  return {};
}

bool AuthManager::handle_oauth_callback(const std::map<std::string, std::string>& query) {
  const auto state = query.find("state");
  const auto code = query.find("code");
  // A request lacking either parameter leaves the pending login untouched.
  if (state == query.end() || code == query.end()) return false;
  log::info(log::targets::auth, "OAuth callback received");

  ruvo::Result<AuthToken, std::string> outcome;
  {
    std::lock_guard flow(flow_);
    log::info(log::targets::auth, "Handling OAuth callback");
    std::optional<PendingLogin> pending;
    {
      std::lock_guard lock(pending_mutex_);
      if (!pending_) {
        outcome = std::unexpected(std::string("No pending authentication found"));
      } else if (pending_->csrf_state != state->second) {
        // The pending login stays in place on a mismatch, so a stray callback does not end an
        // attempt whose own callback is still to come.
        outcome = std::unexpected(std::string("CSRF token mismatch - possible security attack"));
      } else {
        // Taken out under the lock, so one pending login serves at most one exchange, even if the
        // same callback arrives twice.
        pending = std::exchange(pending_, std::nullopt);
      }
    }
    if (pending) {
      log::info(log::targets::auth, "CSRF token verified");
      static const Texts texts{"Exchanging authorization code for access token...",
                               "Token exchange failed - check your Client ID and Client Secret",
                               "Authentication complete and token stored!"};
      outcome = finish_sign_in(*pending, code->second, texts);
    }
  }
  // The server is left listening after a failure; the next start_oauth_flow() can use it again.
  if (!outcome) {
    log::error(log::targets::auth, "OAuth callback handling failed: {}", outcome.error());
    return false;
  }
  stop_callback_server();
  return true;
}

// Finishes the pending login with a code and state passed in directly. Unlike the callback path,
// it consumes the pending login before comparing the state, so a mismatch ends the attempt.
ruvo::Result<void, std::string> AuthManager::complete_oauth_flow(const std::string& code, const std::string& state) {
  std::lock_guard flow(flow_);
  log::info(log::targets::auth, "Completing OAuth flow");
  std::optional<PendingLogin> pending;
  {
    std::lock_guard lock(pending_mutex_);
    pending = std::exchange(pending_, std::nullopt);
  }
  if (!pending) return std::unexpected(std::string("No pending authentication"));
  if (pending->csrf_state != state) {
    stop_callback_server();
    return std::unexpected(std::string("CSRF token mismatch"));
  }
  log::info(log::targets::auth, "CSRF token verified");
  static const Texts texts{"Exchanging code for token...", "Token exchange failed",
                           "Git provider authentication completed"};
  RUVO_ASSIGN_OR_RETURN(token, finish_sign_in(*pending, code, texts));
  stop_callback_server();
  return {};
}

// Renews first when due, then judges whatever login is current afterwards. A failed renewal is
// therefore no error in itself: with 200 seconds left, the old token is still returned.
ruvo::Result<git::ProviderToken, std::string> AuthManager::get_valid_token() {
  // Whether the current login is due for renewal: it has a refresh token and expires within the margin.
  const auto due = [this] {
    std::shared_lock lock(current_mutex_);
    return current_ && !current_set_aside_ && current_->refresh_token && current_->expires_at &&
           *current_->expires_at < now() + kRenewalMargin;
  };
  if (due()) {
    std::lock_guard flow(flow_);
    // A caller that waited for another's renewal finds nothing left to do.
    std::optional<AuthToken> login;
    // Asked again under the flow lock, since another caller may have renewed while this one
    // waited; using the old refresh token a second time could fail.
    if (due()) login = current_session();
    if (login) {
      if (auto renewed = renew(*login); !renewed) forget_unrenewed(*login, renewed.error());
    }
  }
  std::shared_lock lock(current_mutex_);
  if (!current_ || current_set_aside_) return std::unexpected(std::string("Not authenticated"));
  // No margin here: a token counts as expired only once its time is reached. The notice left by
  // forget_unrenewed() explains why renewal failed, if there is one.
  if (current_->expires_at && *current_->expires_at <= now()) {
    if (renewal_notice_) return std::unexpected(*renewal_notice_);
    return std::unexpected(std::string("The provider sign-in has expired"));
  }
  return git::ProviderToken{current_->provider, current_->access_token};
}

// Needs a login with a refresh token, as due() ensures, and the flow lock held. Only a failed
// token request carries a kind; other failures leave it empty, so forget_unrenewed() treats them
// neither as a refusal nor as an unreachable provider.
ruvo::Result<void, AuthManager::RenewalFailure> AuthManager::renew(const AuthToken& login) {
  const auto failed = [](std::string message, std::optional<TokenFailure> kind = std::nullopt) {
    return std::unexpected(RenewalFailure{std::move(message), kind});
  };
  auto config = provider_config(login.provider);
  if (!config) return failed("Provider not configured");
  auto client = build_oauth_client(*config);
  if (!client) return failed(client.error());
  auto http = make_provider_token_client();
  if (!http) return failed("Could not create OAuth HTTP client");
  auto reply = refresh_access_token(*client, *http, *login.refresh_token);
  if (!reply) return failed("Token refresh failed", reply.error());
  // A provider may omit the refresh token when it has not changed, so the old one is carried over.
  // The profile is carried over too, as renewal does not fetch it.
  AuthToken token{login.provider, std::move(reply->access_token),
                  reply->refresh_token ? std::move(reply->refresh_token) : login.refresh_token,
                  reply->expires_in ? expiry_after(now(), *reply->expires_in) : std::nullopt, login.user_info};
  if (auto saved = save_login(token); !saved) return failed(saved.error());
  log::info(log::targets::auth, "Git provider authentication completed");
  return {};
}

// Decides what a failed renewal costs: the login is removed only when the provider refused it and
// it has also expired. Otherwise it is kept, and the next get_valid_token() tries again.
void AuthManager::forget_unrenewed(const AuthToken& login, const RenewalFailure& failure) {
  const auto& name = git::provider_info(login.provider).display_name;
  const bool expired = login.expires_at && *login.expires_at <= now();
  if (failure.kind == TokenFailure::refused && expired) {
    // The provider refused the refresh token of a login that can no longer be used: it is gone for good.
    log::warn(log::targets::auth, "OAuth token refresh failed: {} (refused by {}; the expired sign-in is removed)",
              failure.message, name);
    {
      std::unique_lock lock(current_mutex_);
      // Cleared only while it is still the login whose renewal failed; one set in the meantime
      // stays.
      if (current_ == login) {
        current_.reset();
        renewal_notice_.reset();
      }
    }
    if (auto removed = remove_provider_token(*keychain_, login.provider); !removed) {
      log::warn(log::targets::auth, "Could not remove the refused {} sign-in from the keychain: {}", name, removed.error());
    }
    return;
  }
  const bool unreachable = failure.kind == TokenFailure::request || failure.kind == TokenFailure::unavailable;
  if (unreachable) {
    log::warn(log::targets::auth, "OAuth token refresh failed: {} ({} could not be reached; the sign-in is kept)",
              failure.message, name);
  } else {
    log::warn(log::targets::auth, "OAuth token refresh failed: {}", failure.message);
  }
  // Until the token expires the caller still receives it, so there is nothing to tell the user
  // yet.
  if (!expired) return;
  std::unique_lock lock(current_mutex_);
  if (current_ != login) return;
  // Read by get_valid_token() in place of its general expiry message, and dropped as soon as a
  // renewal succeeds.
  renewal_notice_ = unreachable ? fmt::format("Your {} sign-in has expired and could not be renewed because {} "
                                              "could not be reached. It is kept and renewed at the next try.",
                                              name, name)
                                : fmt::format("Your {} sign-in has expired and could not be renewed: {}", name,
                                              failure.message);
}

// Tells who signed in, not whether the token still works: an expired or set-aside login is
// reported as well.
std::optional<UserInfo> AuthManager::read_auth_status() const {
  std::shared_lock lock(current_mutex_);
  if (!current_) return std::nullopt;
  return current_->user_info;
}

ruvo::Result<void, std::string> AuthManager::logout() {
  // Waits for a sign-in or renewal in progress, which could otherwise save its token again after
  // the sign-out.
  std::lock_guard flow(flow_);
  {
    std::lock_guard lock(pending_mutex_);
    pending_.reset();
  }
  stop_callback_server();
  // Memory is cleared before the keychain, so the user is signed out in this process even when the
  // removal below returns an error.
  set_current_session(std::nullopt);
  return clear_stored_provider_tokens(*keychain_);
}

void AuthManager::stop_callback_server() {
  std::shared_ptr<CallbackServer> server;
  {
    std::lock_guard lock(server_mutex_);
    // Moved out under the lock and stopped after it is released, so callers that only ask about
    // the server do not wait for the stop. A second caller finds null and does nothing.
    server = std::move(server_);
    server_.reset();
  }
  if (server) server->stop();
}

bool AuthManager::callback_server_running() const {
  std::lock_guard lock(server_mutex_);
  // The pointer can outlive the listening, because a server that ended by itself stays here until
  // the next start or stop; hence the second test.
  return server_ && !ready(server_->ended());
}

}  // namespace ruvo::auth
