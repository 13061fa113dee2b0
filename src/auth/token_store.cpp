/*
 * Keeps provider tokens in a keychain, one entry per provider plus one naming the active provider.
 * Storing writes both, loading follows the active entry to its token, and removing one provider
 * clears the active entry only if it names that provider. The functions take the TokenKeychain as
 * a parameter, so the same logic runs over any implementation.
 */
#include "auth/token_store.hpp"

#include <vector>

#include <fmt/core.h>

#include "platform/keychain.hpp"
#include "base/text.hpp"
#include "base/result.hpp"

namespace ruvo::auth {
namespace {

class SystemTokenKeychain final : public TokenKeychain {
 public:
  ruvo::Result<void, std::string> store(const std::string& account, std::string_view secret) override {
    return platform::keychain_store({kKeychainService, account}, secret);
  }
  ruvo::Result<std::optional<std::string>, std::string> read(const std::string& account) override {
    return platform::keychain_read({kKeychainService, account});
  }
  ruvo::Result<void, std::string> remove(const std::string& account) override {
    RUVO_ASSIGN_OR_RETURN(removed, platform::keychain_delete({kKeychainService, account}));
    return {};
  }
};

}  // namespace

std::shared_ptr<TokenKeychain> system_token_keychain() { return std::make_shared<SystemTokenKeychain>(); }

std::string token_account(ProviderKind provider) { return std::string("token_") + git::provider_info(provider).key; }

ruvo::Result<void, std::string> store_provider_token(TokenKeychain& keychain, ProviderKind provider,
                                                      std::string_view token_text) {
  // The token goes first, so when its write fails the active entry stays as it was instead of
  // naming a provider whose token was not stored.
  RUVO_RETURN_IF_ERROR(keychain.store(token_account(provider), token_text));
  return keychain.store(kActiveProviderAccount, git::provider_info(provider).key);
}

std::optional<AuthToken> load_provider_token(TokenKeychain& keychain, ProviderKind provider, TimePoint now) {
  auto text = keychain.read(token_account(provider));
  if (!text || !*text) return std::nullopt;
  auto token = parse_auth_token(**text);
  if (!token || token->provider != provider) return std::nullopt;
  // An expired login that can be renewed is kept: the first get_valid_token renews it or, when the provider refuses,
  // drops it.
  if (token->expires_at && *token->expires_at <= now && !token->refresh_token) return std::nullopt;
  return std::move(*token);
}

std::optional<AuthToken> load_stored_provider_token(TokenKeychain& keychain, TimePoint now) {
  auto active = keychain.read(kActiveProviderAccount);
  if (!active) return std::nullopt;
  // An active entry settles the choice: if its key is unknown or its token cannot be used, the
  // result is empty and no other provider is tried. The search below runs only when the entry is
  // absent.
  if (*active) {
    auto provider = git::parse_provider(**active);
    if (!provider) return std::nullopt;
    return load_provider_token(keychain, *provider, now);
  }
  for (const auto& info : git::all_providers()) {
    if (auto token = load_provider_token(keychain, info.kind, now)) return token;
  }
  return std::nullopt;
}

ruvo::Result<void, std::string> remove_provider_token(TokenKeychain& keychain, ProviderKind provider) {
  RUVO_RETURN_IF_ERROR(keychain.remove(token_account(provider)));
  // Read once the token is gone, so an error here leaves the token removed and the active entry in
  // place.
  RUVO_ASSIGN_OR_RETURN(active, keychain.read(kActiveProviderAccount));
  if (*active && git::parse_provider(**active) == provider) return keychain.remove(kActiveProviderAccount);
  return {};
}

ruvo::Result<void, std::string> clear_stored_provider_tokens(TokenKeychain& keychain) {
  std::vector<std::string> failures;
  for (const auto& info : git::all_providers()) {
    // A failure is noted and the loop goes on, so one stuck entry does not keep the others from
    // being deleted.
    if (auto removed = keychain.remove(token_account(info.kind)); !removed) {
      failures.push_back(fmt::format("{}: {}", info.key, removed.error()));
    }
  }
  if (auto removed = keychain.remove(kActiveProviderAccount); !removed) {
    failures.push_back(fmt::format("active provider: {}", removed.error()));
  }
  if (failures.empty()) return {};
  return std::unexpected(fmt::format("Could not clear all stored OAuth tokens: {}", text::join(failures, "; ")));
}

}  // namespace ruvo::auth
