#pragma once
// The Git-provider sign-in manager: provider configurations, the current session and the OAuth callback server.
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "git/provider_token.hpp"

namespace ruvo::auth {

using git::ProviderKind;

struct ProviderInfo {
  ProviderKind kind;
  const char* key;           // "github"
  const char* upper;         // "GITHUB"
  const char* display_name;  // "GitHub"
};

// GitHub, GitLab, Bitbucket, in that order.
const ProviderInfo (&all_providers())[3];
const ProviderInfo& provider_info(ProviderKind kind);

struct ProviderConfig {
  ProviderKind provider;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string redirect_uri;
};

struct UserInfo {
  std::string id;
  std::string username;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> avatar_url;
};

struct AuthToken {
  ProviderKind provider;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_at;
  UserInfo user_info;
};

class AuthManager {
 public:
  void configure_provider(ProviderConfig config);
  std::optional<ProviderConfig> provider_config(ProviderKind kind) const;

  void set_current_session(std::optional<AuthToken> token);
  std::optional<AuthToken> current_session() const;

  // A usable access token for network operations (renewed when it expires within 300 s), or why there is none.
  std::expected<git::ProviderToken, std::string> get_valid_token();

  // Tells a running OAuth callback server to stop; nothing when none runs.
  void stop_callback_server();

 private:
  mutable std::shared_mutex configs_mutex_;
  std::map<ProviderKind, ProviderConfig> configs_;
  mutable std::shared_mutex session_mutex_;
  std::optional<AuthToken> session_;
};

// Reads the stored sign-in from the keychain (blocking); none when nothing usable is stored.
std::optional<AuthToken> load_stored_provider_token();

}  // namespace ruvo::auth
