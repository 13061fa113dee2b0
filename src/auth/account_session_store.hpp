#pragma once
// The account session in the OS keychain: one item (service "com.ruvo.vevudo", account "ruvo_customer_access")
// whose password is the session as compact JSON. Nothing is kept in memory: every operation reads the item again.
// Callers serialise these calls with the account session lock (account_session.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/token_store.hpp"
#include "base/result.hpp"

namespace ruvo::auth {

inline constexpr const char* kSessionKeychainAccount = "ruvo_customer_access";

inline constexpr const char* kSignInToUseManagedAi = "Sign in to your RUVO account to use managed AI";
inline constexpr const char* kSignInAgain = "Sign in to RUVO again";
inline constexpr const char* kSessionStorageUnavailable = "Could not open secure RUVO session storage";
inline constexpr const char* kInvalidSession = "Invalid RUVO session";
inline constexpr const char* kSessionNotSaved = "Could not save RUVO session in the OS keyring";
inline constexpr const char* kSessionNotRemoved = "Could not remove RUVO session from the OS keyring";

struct StoredToken {
  std::string access_token;
  std::int64_t expires_at = 0;  // Unix seconds
  std::optional<std::string> refresh_token;
  std::optional<std::string> issuer;
  std::optional<std::string> client_id;

  bool operator==(const StoredToken&) const = default;
};

// All five keys in order, null for an absent value, no white space.
Result<std::string> encode_stored_token(const StoredToken& token);
// Keys in any order, unknown ones skipped; a duplicated or missing required key, a wrong type (a fractional or out of
// range expires_at included), malformed JSON or trailing text fails.
Result<StoredToken> decode_stored_token(std::string_view text);

Result<StoredToken> load_customer_session(TokenKeychain& keychain);
Result<void> save_customer_session(TokenKeychain& keychain, const StoredToken& token);
// A missing item counts as deleted.
Result<void> delete_customer_session(TokenKeychain& keychain);

}  // namespace ruvo::auth
