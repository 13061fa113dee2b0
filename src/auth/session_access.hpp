#pragma once
// What the AI client needs of the Ruvo account: whether the account configuration is usable and a session is stored
// (together they make the gateway the default AI backend), the session's access token, the session generation and
// the 401 hand-back.
// The account sign-in installs its implementation with set_session_access(); until then the account is
// "not configured", so the gateway is never chosen by default and gateway requests are refused.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include "base/result.hpp"

namespace ruvo::auth {

class SessionAccess {
 public:
  virtual ~SessionAccess() = default;

  // Success when the account issuer and client id resolve to a usable configuration; the error says why not.
  virtual ruvo::Result<void, std::string> account_config_usable() = 0;
  // True while an account session is stored (valid, due for renewal or expired), false once signed out.
  virtual bool has_session() = 0;
  // The stored session's access token, renewed when due. With a deadline, waiting for another renewal and the
  // renewal itself end by it. The error is shown to the user as it is.
  virtual ruvo::Result<std::string, std::string> access_token(
      std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  // Advances whenever the stored session is replaced, removed or found revoked.
  virtual std::uint64_t session_generation() = 0;
  // The gateway refused `token` with 401: mark the stored session expired if it still holds that token, so the next
  // request renews it. Failures are ignored.
  virtual void expire_session_if_current(const std::string& token) = 0;
};

inline constexpr const char* kAccountNotConfigured = "RUVO account sign-in is not configured";
inline constexpr const char* kSignInRequired = "Sign in to your RUVO account to use managed AI";

// The installed implementation, or the "not configured" one.
std::shared_ptr<SessionAccess> session_access();
// Installs an implementation; nullptr restores "not configured".
void set_session_access(std::shared_ptr<SessionAccess> access);

}  // namespace ruvo::auth
