#pragma once
// The provider logins kept in the OS keychain under the service "com.ruvo.vevudo": one item "token_{provider id}" per
// provider holding the login's JSON text, and "active_provider" naming the one in use. Every call blocks on the
// keychain: run it on the blocking pool. Nothing is cached.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_token.hpp"
#include "base/result.hpp"

namespace ruvo::auth {

inline constexpr const char* kKeychainService = "com.ruvo.vevudo";
inline constexpr const char* kActiveProviderAccount = "active_provider";

// The keychain items of this service, by account. The system's keychain in the program; tests put one in memory in
// its place only to produce refusals the real daemon cannot be made to give.
class TokenKeychain {
 public:
  virtual ~TokenKeychain() = default;
  virtual ruvo::Result<void, std::string> store(const std::string& account, std::string_view secret) = 0;
  // None when there is no such item.
  virtual ruvo::Result<std::optional<std::string>, std::string> read(const std::string& account) = 0;
  // Success also when there was no such item.
  virtual ruvo::Result<void, std::string> remove(const std::string& account) = 0;
};

// The Secret Service through platform/keychain.hpp.
std::shared_ptr<TokenKeychain> system_token_keychain();

// "token_github".
std::string token_account(ProviderKind provider);

// Writes the login's text under its provider's item, then names the provider in "active_provider". The first
// refusal ends it with the keychain's text.
ruvo::Result<void, std::string> store_provider_token(TokenKeychain& keychain, ProviderKind provider,
                                                      std::string_view token_text);
// The provider's stored login; none when it is missing, unreadable, another provider's, or expired at `now` without
// a refresh token (an expired login with one is loaded for renewal).
std::optional<AuthToken> load_provider_token(TokenKeychain& keychain, ProviderKind provider, TimePoint now);
// The login to use at start-up: the one "active_provider" names; without that item the first valid one of GitHub,
// GitLab, Bitbucket. Never fails: any problem gives none.
std::optional<AuthToken> load_stored_provider_token(TokenKeychain& keychain, TimePoint now);
// Removes one provider's item, and "active_provider" when it names that provider.
ruvo::Result<void, std::string> remove_provider_token(TokenKeychain& keychain, ProviderKind provider);
// Removes every provider's item and "active_provider", trying each even after a refusal; the refusals are reported
// together: "Could not clear all stored OAuth tokens: github: ...; active provider: ...".
ruvo::Result<void, std::string> clear_stored_provider_tokens(TokenKeychain& keychain);

}  // namespace ruvo::auth
