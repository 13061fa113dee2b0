/*
 * Signs a customer in by device code, keeps the tokens in a keychain, renews them on demand and
 * removes them at sign-out. A caller starts a sign-in, then polls until it gets true or an error.
 * sign_in_generation_ numbers the attempts, so that a reply to an abandoned one is dropped;
 * session_generation_ does the same for the stored session and is what waiters watch.
 * pending_mutex_ guards the attempt and is released during requests, while session_mutex_ guards
 * the keychain entry and stays held through a renewal. The end of the file holds the process-wide
 * session and the adapter the AI client calls.
 */
#include "auth/account_session.hpp"

#include <algorithm>
#include <condition_variable>

#include "auth/account_reply.hpp"
#include "auth/account_token_reply.hpp"
#include "auth/session_access.hpp"
#include "platform/http_test_settings.hpp"
#include "platform/web_url.hpp"
#include "log/logging.hpp"
#include "log/targets.hpp"
#include "base/text.hpp"
#include "base/result.hpp"

namespace ruvo::auth {
namespace {

constexpr const char* kSignInScope = "openid ai:chat offline_access";
constexpr const char* kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";
// Bounds of the pause between polls. A shorter interval from the service is raised to 5 seconds,
// and each slow_down answer adds 5 up to 60.
constexpr std::chrono::seconds kMinimumInterval{5};
constexpr std::chrono::seconds kMaximumInterval{60};
constexpr std::chrono::seconds kSlowDownStep{5};
// With more than 60 seconds left a token is returned as it is. Below that a session with a refresh
// token is renewed, and one without is still used while more than 10 seconds remain: at 30 seconds
// left the first renews and the second returns its token.
constexpr std::int64_t kRenewWithinSeconds = 60;
constexpr std::int64_t kUsableForSeconds = 10;

// Sign-in attempts are timed on the steady clock, so setting the system time neither shortens nor
// extends them. Token expiry is an absolute Unix time and needs the wall clock.
class SystemAccountClock final : public AccountClock {
 public:
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
  std::int64_t unix_now() override {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
};

struct DeviceResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;
  // Stands when the reply leaves interval out or sends null; expires_in has no such default and
  // must be present.
  std::uint64_t interval = 5;
};

// An unsigned integer member (the parser keeps non-negative integers as unsigned; negatives and floats are refused).
bool read_unsigned(const Json& value, std::uint64_t& out) {
  if (!value.is_number_unsigned()) return false;
  out = value.get<std::uint64_t>();
  return true;
}

bool read_text(const Json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<DeviceResponse> read_device_response(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  DeviceResponse device;
  if (!read_text(body, "device_code", device.device_code) || !read_text(body, "user_code", device.user_code) ||
      !read_text(body, "verification_uri", device.verification_uri)) {
    return std::nullopt;
  }
  const auto expires = body.find("expires_in");
  if (expires == body.end() || !read_unsigned(*expires, device.expires_in)) return std::nullopt;
  if (const auto interval = body.find("interval"); interval != body.end() && !interval->is_null()) {
    if (!read_unsigned(*interval, device.interval)) return std::nullopt;
  }
  return device;
}

bool same_origin(const platform::WebUrl& a, const platform::WebUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// The device reply's limits: the address on the issuer's origin without credentials, query or fragment; a code
// lifetime of at most 30 minutes, an interval of at most a minute, codes of sane length.
Result<void> check_device_response(const DeviceResponse& device, const std::string& issuer) {
  auto address = platform::parse_web_url(device.verification_uri);
  // Only text that is no URL at all gets this message. Another parse failure, such as a foreign
  // scheme, leaves address without a value and is refused by the combined check below.
  if (!address && address.error().kind == platform::UrlErrorKind::invalid) {
    return std::unexpected(kInvalidVerificationAddress);
  }
  auto origin = platform::parse_web_url(issuer);
  if (!origin) return std::unexpected(kInvalidIssuer);
  const bool valid = address && same_origin(*address, *origin) && !address->has_credentials() && !address->query &&
                     !address->fragment && device.expires_in >= 1 && device.expires_in <= 1800 &&
                     device.interval <= 60 && !device.device_code.empty() && device.device_code.size() <= 4096 &&
                     !device.user_code.empty() && device.user_code.size() <= 64;
  if (!valid) return std::unexpected(kInvalidVerificationResponse);
  return {};
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// An OAuth error code from the service as it may appear in a log line: short, one line, printable.
std::string loggable_code(const std::string& code) { return text::escape_bytes(code.substr(0, 64)); }

}  // namespace

std::shared_ptr<AccountClock> system_account_clock() { return std::make_shared<SystemAccountClock>(); }

Json to_json(const DeviceSignInStart& start) {
  return Json{{"user_code", start.user_code},
              {"verification_uri", start.verification_uri},
              {"interval", start.interval},
              {"expires_in", start.expires_in}};
}

Json to_json(const CustomerSessionStatus& status) {
  return Json{{"state", status.state},
              {"expires_at", json_or_null(status.expires_at)},
              {"renewable", status.renewable}};
}

AccountSession::AccountSession(std::shared_ptr<TokenKeychain> keychain, std::shared_ptr<AccountClock> clock)
    : keychain_(std::move(keychain)), clock_(std::move(clock)) {}

Result<DeviceSignInStart> AccountSession::start_sign_in() {
  // fetch_add returns the old value, so a counter at 4 becomes 5 and the ticket is 5 too. It is
  // raised before any request, so an older start still waiting for its reply finds that it has
  // been replaced.
  const std::uint64_t ticket = sign_in_generation_.fetch_add(1) + 1;
  {
    std::lock_guard lock(pending_mutex_);
    // The old attempt goes at once: if this start fails later, there is nothing left to poll and
    // poll_sign_in asks for a new start.
    pending_.reset();
  }
  RUVO_ASSIGN_OR_RETURN(config, resolve_account_config());
  RUVO_ASSIGN_OR_RETURN(client, build_account_client());
  const auto request = platform::HttpRequest::post_form(
      config->issuer + "oauth/device/code",
      {{"client_id", config->client_id}, {"audience", account_gateway_base()}, {"scope", kSignInScope}});
  auto reply = send_account_request(*client, request);
  if (!reply) {
    if (!reply.error().response_arrived) {
      log::warn(log::targets::customer_auth, "RUVO device authorization got no response: {}", reply.error().message);
      return std::unexpected(kAccountServiceUnavailable);
    }
    return std::unexpected(reply.error().message);
  }
  if (!is_success(reply->status)) {
    log::warn(log::targets::customer_auth, "RUVO device authorization refused with status {} ({})", reply->status,
              loggable_code(oauth_error_code(reply->body)));
    return std::unexpected(map_account_oauth_error(reply->body));
  }
  const auto device = read_device_response(reply->body);
  if (!device) return std::unexpected(kAccountResponseInvalid);
  RUVO_RETURN_IF_ERROR(check_device_response(*device, config->issuer));
  const auto interval = std::max(std::chrono::seconds(device->interval), kMinimumInterval);

  std::lock_guard lock(pending_mutex_);
  // The check must be made under pending_mutex_. cancel_sign_in raises the counter before it takes
  // that lock, so either the change is seen here or the cancel's reset runs afterwards and clears
  // the attempt stored below.
  if (sign_in_generation_.load() != ticket) return std::unexpected(kSignInCancelled);
  const auto now = clock_->steady_now();
  // Both times count from the arrival of the reply. With expires_in 900 and interval 1, the first
  // poll may go out after 5 seconds and the attempt ends after 900; the caller is told the raised
  // interval, not the service's.
  pending_ = PendingSignIn{config->issuer,
                           config->client_id,
                           device->device_code,
                           now + std::chrono::seconds(device->expires_in),
                           now + interval,
                           interval,
                           ticket,
                           false};
  log::info(log::targets::customer_auth, "RUVO device sign-in started");
  return DeviceSignInStart{device->user_code, device->verification_uri, interval.count(), device->expires_in};
}

// Makes at most one request per call. False means "ask again later" and covers a call that comes
// too early, a poll already running, no response, authorization_pending and slow_down; true means
// that the session is saved.
Result<bool> AccountSession::poll_sign_in() {
  std::unique_lock pending_lock(pending_mutex_);
  if (!pending_) return std::unexpected(kStartSignInFirst);
  if (clock_->steady_now() >= pending_->expires_at) {
    pending_.reset();
    return std::unexpected(kSignInExpired);
  }
  if (pending_->in_flight || clock_->steady_now() < pending_->next_poll_at) return false;
  // The flag makes other callers return false while the lock is released. The request works on a
  // copy, because a new start or a cancel may change pending_ in the meantime.
  pending_->in_flight = true;
  const PendingSignIn attempt = *pending_;
  pending_lock.unlock();

  auto client = build_account_client();
  if (!client) {
    pending_lock.lock();
    // A newer attempt may hold the slot by now, and its flag belongs to its own poll, so the flag
    // is cleared only for the same generation.
    if (pending_ && pending_->generation == attempt.generation) pending_->in_flight = false;
    return std::unexpected(client.error());
  }
  const auto request = platform::HttpRequest::post_form(
      attempt.issuer + "oauth/token",
      {{"grant_type", kDeviceCodeGrant}, {"device_code", attempt.device_code}, {"client_id", attempt.client_id}});
  auto reply = send_account_request(*client, request);

  pending_lock.lock();
  // The attempt was cancelled or replaced during the request, so its reply is dropped even if it
  // carries tokens.
  if (!pending_ || pending_->generation != attempt.generation) return std::unexpected(kSignInCancelled);
  pending_->in_flight = false;
  // Counted from the reply, not from the sending: with an interval of 5 and a reply that took 3
  // seconds, two requests start at least 8 seconds apart.
  pending_->next_poll_at = clock_->steady_now() + pending_->interval;
  if (!reply) {
    if (!reply.error().response_arrived) {
      log::debug(log::targets::customer_auth, "RUVO sign-in poll got no response: {}", reply.error().message);
      return false;
    }
    return std::unexpected(reply.error().message);
  }
  if (!is_success(reply->status)) {
    const std::string code = oauth_error_code(reply->body);
    if (code == "slow_down") {
      // The longer pause stays for the rest of the attempt: 5 becomes 10, then 15, and 58 becomes
      // 60. next_poll_at is set again because the value above was computed with the old interval.
      pending_->interval = std::min(pending_->interval + kSlowDownStep, kMaximumInterval);
      pending_->next_poll_at = clock_->steady_now() + pending_->interval;
      log::debug(log::targets::customer_auth, "RUVO sign-in polling slowed to every {} s", pending_->interval.count());
      return false;
    }
    if (code == "authorization_pending") return false;
    // Any code but the two handled above ends the attempt, and the caller has to start a new
    // sign-in.
    pending_.reset();
    log::warn(log::targets::customer_auth, "RUVO sign-in ended by the account service with status {} ({})", reply->status,
              loggable_code(code));
    return std::unexpected(map_account_oauth_error(reply->body));
  }
  RUVO_ASSIGN_OR_RETURN(session, validate_customer_token_response(reply->body, attempt.issuer, attempt.client_id,
                                                                  std::nullopt, clock_->unix_now()));
  // pending_mutex_ is still held, so the order is pending_mutex_ first, then session_mutex_. Code
  // that nested them the other way round could deadlock with this. The wait here can last as long
  // as a renewal that is in progress.
  std::lock_guard session_lock(session_mutex_);
  // The counter is raised without a lock and may have changed during the wait, so it is checked
  // once more before the save. A sign-out that begins after this check waits for both locks and
  // then deletes what was saved.
  if (sign_in_generation_.load() != attempt.generation) return std::unexpected(kSignInCancelled);
  RUVO_RETURN_IF_ERROR(save_customer_session(*keychain_, *session));
  // Raised only after the save, while session_mutex_ is held: whoever sees the new number and then
  // loads the session finds the new tokens.
  session_generation_.fetch_add(1);
  pending_.reset();
  log::info(log::targets::customer_auth, "RUVO sign-in completed");
  return true;
}

void AccountSession::cancel_sign_in() {
  sign_in_generation_.fetch_add(1);
  std::lock_guard lock(pending_mutex_);
  pending_.reset();
}

// Holds session_mutex_ from the load to the save, so two callers do not spend the same refresh
// token: the second waits and then loads the renewed session. A deadline limits both that wait and
// the request; without one the wait for the lock is unlimited.
Result<std::string> AccountSession::access_token(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(session_mutex_, std::defer_lock);
  if (!deadline) {
    lock.lock();
  } else if (!lock.try_lock_until(*deadline)) {
    log::warn(log::targets::customer_auth, "RUVO session renewal got no response: another renewal outlasted the wait");
    return std::unexpected(kRenewalUnavailable);
  }
  RUVO_ASSIGN_OR_RETURN(stored, load_customer_session(*keychain_));
  RUVO_ASSIGN_OR_RETURN(config, resolve_account_config());
  // A stored token of another issuer or client is neither returned nor sent out for renewal. A
  // field the record lacks is not compared.
  if ((stored->issuer && *stored->issuer != config->issuer) ||
      (stored->client_id && *stored->client_id != config->client_id)) {
    return std::unexpected(kConfigurationChanged);
  }
  const std::int64_t now = clock_->unix_now();
  if (stored->expires_at > now + kRenewWithinSeconds) return stored->access_token;
  if (!stored->refresh_token) {
    if (stored->expires_at > now + kUsableForSeconds) return stored->access_token;
    return std::unexpected(kSessionExpired);
  }

  // sign_out raises this counter before it waits for session_mutex_, so it can change while the
  // request runs. Comparing it after the reply keeps the renewed token from being saved or handed
  // out once a sign-out has begun.
  const std::uint64_t snapshot = session_generation_.load();
  RUVO_ASSIGN_OR_RETURN(client, build_account_client());
  auto request = platform::HttpRequest::post_form(
      config->issuer + "oauth/token",
      {{"grant_type", "refresh_token"}, {"client_id", config->client_id}, {"refresh_token", *stored->refresh_token}});
  if (deadline) {
    const auto left =
        std::chrono::duration_cast<platform::Milliseconds>(*deadline - std::chrono::steady_clock::now());
    // Waiting for the lock may have used up part of the deadline. With 4 seconds left the request
    // gets 4; with 40 left it keeps the usual limit, 15 by default.
    request.timeout = std::clamp(left, platform::Milliseconds(0), platform::http_limits<AccountHttpLimits>().request);
  }
  auto reply = send_account_request(*client, request);
  if (!reply) {
    if (!reply.error().response_arrived) {
      log::warn(log::targets::customer_auth, "RUVO session renewal got no response: {}", reply.error().message);
      return std::unexpected(kRenewalUnavailable);
    }
    return std::unexpected(reply.error().message);
  }
  if (session_generation_.load() != snapshot) return std::unexpected(kSessionChanged);
  if (!is_success(reply->status)) {
    // invalid_grant alone removes the stored session, since its refresh token will not work again.
    // After any other refusal, a 503 for instance, the session stays and a later call can try once
    // more.
    if (oauth_error_code(reply->body) == "invalid_grant") {
      session_generation_.fetch_add(1);
      log::warn(log::targets::customer_auth, "RUVO session renewal refused: the session was revoked or expired");
      RUVO_RETURN_IF_ERROR(delete_customer_session(*keychain_));
      return std::unexpected(kSessionRevoked);
    }
    log::warn(log::targets::customer_auth, "RUVO session renewal refused with status {}", reply->status);
    return std::unexpected(kRenewalRefused);
  }
  RUVO_ASSIGN_OR_RETURN(renewed, validate_customer_token_response(reply->body, config->issuer, config->client_id,
                                                                  stored->refresh_token, clock_->unix_now()));
  // session_generation_ is left alone: a renewal continues the same session, so those waiting for
  // a change go on waiting.
  RUVO_RETURN_IF_ERROR(save_customer_session(*keychain_, *renewed));
  log::info(log::targets::customer_auth, "RUVO session renewed");
  return renewed->access_token;
}

// Sends no request, but may wait for a renewal that holds session_mutex_. A session that cannot be
// loaded is reported as signed_out, whatever the reason.
CustomerSessionStatus AccountSession::session_status() {
  Result<StoredToken> stored;
  {
    std::lock_guard lock(session_mutex_);
    stored = load_customer_session(*keychain_);
  }
  if (!stored) return CustomerSessionStatus{"signed_out", std::nullopt, false};
  const bool renewable = stored->refresh_token.has_value();
  // With 5 seconds left the state is "renewing" if there is a refresh token and "expired" if not;
  // the renewal itself happens in the next access_token call.
  const char* state = stored->expires_at > clock_->unix_now() + kUsableForSeconds ? "signed_in"
                      : renewable                                                ? "renewing"
                                                                                 : "expired";
  return CustomerSessionStatus{state, stored->expires_at, renewable};
}

// Gets its token through access_token without a deadline, so the call may renew the session first.
// A 401 is reported as an expired session, but the stored one is not changed here.
Result<Json> AccountSession::account_status() {
  RUVO_ASSIGN_OR_RETURN(token, access_token());
  RUVO_ASSIGN_OR_RETURN(client, build_account_client());
  platform::HttpRequest request;
  request.url = account_gateway_base() + "/v1/customer/account";
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  auto reply = send_account_request(*client, request);
  if (!reply) {
    if (!reply.error().response_arrived) {
      log::warn(log::targets::customer_auth, "RUVO account record got no response: {}", reply.error().message);
      return std::unexpected(kAccountRecordUnavailable);
    }
    return std::unexpected(reply.error().message);
  }
  if (reply->status == 401) return std::unexpected(kSessionExpired);
  if (!is_success(reply->status)) {
    log::warn(log::targets::customer_auth, "RUVO account record refused with status {}", reply->status);
    return std::unexpected(kSubscriptionUnavailable);
  }
  return std::move(reply->body);
}

// Removal from this device comes first and decides the result; the revocation at the service is an
// extra whose failure is only logged. Both counters are raised before any lock is taken, so that a
// poll or renewal in flight drops its reply.
Result<void> AccountSession::sign_out() {
  sign_in_generation_.fetch_add(1);
  session_generation_.fetch_add(1);
  {
    std::lock_guard lock(pending_mutex_);
    pending_.reset();
  }
  Result<StoredToken> stored;
  {
    std::lock_guard lock(session_mutex_);
    // Loaded before the deletion because the revocation needs the refresh token and its issuer. A
    // failed load does not stop the deletion, and the lock is released before the request goes
    // out.
    stored = load_customer_session(*keychain_);
    RUVO_RETURN_IF_ERROR(delete_customer_session(*keychain_));
  }
  log::info(log::targets::customer_auth, "RUVO session removed from this device");
  // The refresh token goes back only to the issuer it came from, and only while that is still the configured one.
  if (!stored || !stored->refresh_token || !stored->issuer || !stored->client_id ||
      !same_account_config(resolve_account_config(), *stored->issuer, *stored->client_id)) {
    return {};
  }
  auto client = build_account_client();
  if (!client) return {};
  auto request = platform::HttpRequest::post_form(*stored->issuer + "oauth/revoke",
                                                  {{"client_id", *stored->client_id}, {"token", *stored->refresh_token}});
  request.timeout = platform::http_limits<AccountHttpLimits>().revocation;
  const auto sent = client->send(request);
  const long status = sent ? sent->status : sent.error().status;
  if (!is_success(status)) log::warn(log::targets::customer_auth, "{}", kRevocationUnavailable);
  return {};
}

// Nothing notifies on a change of the counter, so it is looked at every 250 milliseconds. The
// predicate stays false to let each wait run its full time, and a stop request ends it at once.
// The mutex is local and only serves the wait.
void AccountSession::wait_for_session_change(std::uint64_t snapshot, std::stop_token stop) const {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  while (session_generation_.load() == snapshot && !stop.stop_requested()) {
    woken.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; });
  }
}

// The comparison protects a newer session: a late refusal of an old token must not expire the one
// that has replaced it.
void AccountSession::expire_session_if_current(const std::string& token) {
  std::lock_guard lock(session_mutex_);
  auto stored = load_customer_session(*keychain_);
  if (!stored || stored->access_token != token) return;
  // Expiry 0 makes the next access_token call renew, or report an expired session if there is no
  // refresh token. Deleting the entry instead would lose the refresh token.
  stored->expires_at = 0;
  if (auto saved = save_customer_session(*keychain_, *stored); !saved) {
    log::warn(log::targets::customer_auth, "Could not mark the refused RUVO session as expired: {}", saved.error());
  }
}

namespace {

std::mutex& process_session_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns the slot itself, so callers hold process_session_mutex while they use the reference.
// Being a local static, it is built on first use and does not depend on the initialisation order
// of other files.
std::shared_ptr<AccountSession>& process_session() {
  static std::shared_ptr<AccountSession> session;
  return session;
}

// The AI client's view of the process's account session.
class ProcessAccountAccess final : public auth::SessionAccess {
 public:
  ruvo::Result<void, std::string> account_config_usable() override {
    RUVO_ASSIGN_OR_RETURN(config, resolve_account_config());
    return {};
  }
  // An expired session still counts as one. The process's session is looked up on each call, so a
  // replacement made by set_account_session takes effect at once.
  bool has_session() override { return account_session()->session_status().state != "signed_out"; }
  ruvo::Result<std::string, std::string> access_token(
      std::optional<std::chrono::steady_clock::time_point> deadline) override {
    return account_session()->access_token(deadline);
  }
  std::uint64_t session_generation() override { return account_session()->session_generation(); }
  void expire_session_if_current(const std::string& token) override {
    account_session()->expire_session_if_current(token);
  }
};

}  // namespace

// The returned handle keeps its session alive even if the slot is given another one meanwhile.
std::shared_ptr<AccountSession> account_session() {
  std::lock_guard lock(process_session_mutex());
  auto& session = process_session();
  if (!session) session = std::make_shared<AccountSession>(system_token_keychain(), system_account_clock());
  return session;
}

// An empty handle clears the slot, and the next account_session call then builds one on the system
// keychain and clock.
void set_account_session(std::shared_ptr<AccountSession> session) {
  std::lock_guard lock(process_session_mutex());
  process_session() = std::move(session);
}

void install_account_session_access() { auth::set_session_access(std::make_shared<ProcessAccountAccess>()); }

}  // namespace ruvo::auth
