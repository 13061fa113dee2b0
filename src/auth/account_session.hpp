#pragma once
// The Ruvo account session: the device-code sign-in, the stored session's renewal, its status, the account record
// and sign-out, over the issuer (the account service) and the customer gateway.
//
// Two locks keep it consistent: the sign-in lock guards the one pending device-code attempt, the session lock every
// read and write of the stored session (held across a renewal request, so one renewal runs at a time). Where both
// are held the sign-in lock is taken first. Two counters tell work in flight that it was overtaken: the sign-in
// generation (a start, cancel or sign-out) and the session generation (a sign-in saved, a renewal refused as
// invalid_grant, a sign-out begun).
//
// Calls block on the network and the keychain: run them on the blocking pool. Tokens never reach a log line.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "auth/account_config.hpp"
#include "auth/account_session_store.hpp"
#include "auth/token_store.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace ruvo::auth {

inline constexpr const char* kAccountServiceUnavailable = "Account service is unavailable";
inline constexpr const char* kInvalidVerificationAddress = "Invalid verification address";
inline constexpr const char* kInvalidIssuer = "Invalid issuer";
inline constexpr const char* kInvalidVerificationResponse = "Invalid account verification response";
inline constexpr const char* kSignInCancelled = "Sign-in was cancelled";
inline constexpr const char* kStartSignInFirst = "Start RUVO sign-in first";
inline constexpr const char* kSignInExpired = "Sign-in expired; try again";
inline constexpr const char* kConfigurationChanged = "RUVO account configuration changed; sign in again";
inline constexpr const char* kSessionExpired = "RUVO session expired; sign in again";
inline constexpr const char* kRenewalUnavailable = "RUVO session renewal is unavailable; try again when connected";
inline constexpr const char* kSessionChanged = "RUVO session changed; try again";
inline constexpr const char* kSessionRevoked = "RUVO session expired or was revoked; sign in again";
inline constexpr const char* kRenewalRefused = "RUVO session renewal is temporarily unavailable; try again";
inline constexpr const char* kAccountRecordUnavailable = "RUVO account service is unavailable";
inline constexpr const char* kSubscriptionUnavailable = "RUVO subscription service is unavailable";
inline constexpr const char* kRevocationUnavailable = "Local RUVO sign-out completed; provider revocation unavailable";

// The clocks the session reads: a monotonic one paces the sign-in, the wall clock (Unix seconds) dates tokens.
class AccountClock {
 public:
  virtual ~AccountClock() = default;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  virtual std::int64_t unix_now() = 0;
};
std::shared_ptr<AccountClock> system_account_clock();

struct DeviceSignInStart {
  std::string user_code;
  std::string verification_uri;
  std::int64_t interval = 5;  // seconds, at least 5
  std::uint64_t expires_in = 0;
};
Json to_json(const DeviceSignInStart& start);

struct CustomerSessionStatus {
  std::string state;  // "signed_out", "signed_in", "renewing" or "expired"
  std::optional<std::int64_t> expires_at;
  bool renewable = false;
};
Json to_json(const CustomerSessionStatus& status);

class AccountSession {
 public:
  AccountSession(std::shared_ptr<TokenKeychain> keychain, std::shared_ptr<AccountClock> clock);

  // Asks the issuer for a device code; the user code and the address where the user approves it.
  Result<DeviceSignInStart> start_sign_in();
  // Asks the issuer once (at most once per interval, whatever the caller's pace) whether the user approved; true
  // once the new session is stored.
  Result<bool> poll_sign_in();
  // Drops the pending attempt without contacting the issuer.
  void cancel_sign_in();

  // A valid access token, renewed when it expires within 60 seconds. With a deadline, the wait for a renewal already
  // running and the renewal request end by it (kRenewalUnavailable when it passes).
  Result<std::string> access_token(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // The stored session's state; contacts nobody.
  CustomerSessionStatus session_status();
  // The gateway's plan and usage record, as the gateway sent it.
  Result<Json> account_status();
  // Ends any pending sign-in, deletes the stored session, then revokes its refresh token at the issuer it came from
  // (within the revocation limit; a failed revocation is logged, not reported).
  Result<void> sign_out();

  std::uint64_t session_generation() const { return session_generation_.load(); }
  // Returns once the session generation differs from `snapshot` (checked every 250 ms), or when `stop` fires.
  void wait_for_session_change(std::uint64_t snapshot, std::stop_token stop = {}) const;
  // The gateway refused `token`: while it is still the stored one, the session is saved back as expired so the next
  // access_token() renews it. Failures are ignored.
  void expire_session_if_current(const std::string& token);

 private:
  struct PendingSignIn {
    std::string issuer;
    std::string client_id;
    std::string device_code;
    std::chrono::steady_clock::time_point expires_at;
    std::chrono::steady_clock::time_point next_poll_at;
    std::chrono::seconds interval{5};
    std::uint64_t generation = 0;
    bool in_flight = false;
  };

  std::shared_ptr<TokenKeychain> keychain_;
  std::shared_ptr<AccountClock> clock_;
  std::mutex pending_mutex_;  // the sign-in lock; taken before session_mutex_
  std::optional<PendingSignIn> pending_;
  std::atomic<std::uint64_t> sign_in_generation_{0};
  std::timed_mutex session_mutex_;  // the session lock
  std::atomic<std::uint64_t> session_generation_{0};
};

// The process's account session, made on first use with the system keychain and clocks.
std::shared_ptr<AccountSession> account_session();
// Replaces it (tests); null makes the next account_session() call build the system one again.
void set_account_session(std::shared_ptr<AccountSession> session);
// Makes the process's account session the one the AI client asks for tokens (auth::set_session_access).
void install_account_session_access();

}  // namespace ruvo::auth
