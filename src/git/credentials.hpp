#pragma once
// Network credentials for one transfer, in a fixed order: Git's credential helpers, the signed-in provider's token
// (only for that provider's own https host), the SSH agent (offered once per transfer), then the system's default
// credentials.
#include <git2.h>

#include <optional>
#include <string>
#include <string_view>

#include "git/git_error.hpp"
#include "git/git_manager.hpp"

namespace ruvo::git {

inline constexpr const char* kAuthenticationFailed =
    "Authentication failed. Configure a Git credential helper, SSH agent, or Ruvo OAuth account.";

// The public host whose https remotes receive a provider's token (lowercase).
std::string_view provider_host(ProviderKind kind);
// The user name that goes with a provider token when the URL names none.
std::string_view provider_token_user(ProviderKind kind);

// What the credentials callback owns for one transfer.
struct CredentialContext {
  CredentialContext(git_config* config, std::optional<ProviderToken> token)
      : config(config), token(std::move(token)) {}

  git_config* config;  // the configuration whose credential helpers are asked; may be null
  std::optional<ProviderToken> token;
  bool agent_offered = false;  // an agent that holds no accepted key would otherwise be asked forever
  std::optional<GitError> refusal;

  // The error of a failed transfer: the callback's own sentence when it ended the transfer, else libgit2's.
  GitError take_error(int rc);
};

// The credentials callback (libgit2's signature, with the context as payload).
int provide_git_credentials(git_credential** out, const char* url, const char* username_from_url,
                            unsigned int allowed_types, void* payload);

// Sets the credentials callback and its payload; other callbacks stay as they are.
void install_credentials_callback(git_remote_callbacks& callbacks, CredentialContext& context);

struct HelperCredentials {
  std::string username;
  std::string password;
};

// Git's credential helpers (action "get") configured for `url`; none when they do not supply both values or when a
// field would carry a line break or NUL into the helper protocol.
std::optional<HelperCredentials> credentials_from_helpers(git_config* config, std::string_view url,
                                                          const std::optional<std::string>& username_from_url);

// The protocol lines sent to a helper, or none when a field cannot be sent safely.
std::optional<std::string> credential_helper_input(std::string_view url, const std::optional<std::string>& username,
                                                   bool send_path);

}  // namespace ruvo::git
