#include "auth/auth_manager.hpp"

#include <mutex>

namespace ruvo::auth {

const ProviderInfo (&all_providers())[3] {
  static const ProviderInfo providers[3] = {
      {ProviderKind::github, "github", "GITHUB", "GitHub"},
      {ProviderKind::gitlab, "gitlab", "GITLAB", "GitLab"},
      {ProviderKind::bitbucket, "bitbucket", "BITBUCKET", "Bitbucket"},
  };
  return providers;
}

const ProviderInfo& provider_info(ProviderKind kind) {
  for (const auto& info : all_providers()) {
    if (info.kind == kind) return info;
  }
  return all_providers()[0];
}

void AuthManager::configure_provider(ProviderConfig config) {
  std::unique_lock lock(configs_mutex_);
  const auto kind = config.provider;
  configs_.insert_or_assign(kind, std::move(config));
}

std::optional<ProviderConfig> AuthManager::provider_config(ProviderKind kind) const {
  std::shared_lock lock(configs_mutex_);
  if (auto it = configs_.find(kind); it != configs_.end()) return it->second;
  return std::nullopt;
}

void AuthManager::set_current_session(std::optional<AuthToken> token) {
  std::unique_lock lock(session_mutex_);
  session_ = std::move(token);
}

std::optional<AuthToken> AuthManager::current_session() const {
  std::shared_lock lock(session_mutex_);
  return session_;
}

std::expected<git::ProviderToken, std::string> AuthManager::get_valid_token() {
  auto session = current_session();
  if (!session) return std::unexpected("Not authenticated");
  if (!provider_config(session->provider)) return std::unexpected("Provider not configured");
  // Renewal arrives with the sign-in flows; until then a stored session is used as it is.
  return git::ProviderToken{session->provider, session->access_token};
}

void AuthManager::stop_callback_server() {}

std::optional<AuthToken> load_stored_provider_token() {
  // The keychain store arrives with the sign-in flows; until then nothing is stored.
  return std::nullopt;
}

}  // namespace ruvo::auth
