#pragma once
// The fixed facts of each hosted Git provider, one row per provider: what the Git engine's network operations need
// (the name that selects it, the host whose remotes get its token, the user sent with it), and the names the layers
// above share with them (display name, configuration prefix). A fact that one service alone reads lives beside it:
// sign-in's OAuth endpoints, scopes and profile request in auth/oauth_provider.hpp, the REST API's address in
// hosting/api_client.hpp.
#include <string>
#include <string_view>

#include "git/provider_token.hpp"
#include "base/result.hpp"

namespace ruvo::git {

struct ProviderInfo {
  ProviderKind kind;
  const char* key;            // "github": commands, results, cache keys, keychain accounts
  const char* upper;          // "GITHUB": the prefix of the configuration keys
  const char* display_name;   // "GitHub": messages and the stored login
  const char* web_host;       // "github.com": the public host its remotes name; its https remotes receive the token
  const char* token_user;     // sent with the token when the remote's URL names no user
};

// GitHub, GitLab, Bitbucket, in that order.
const ProviderInfo (&all_providers())[3];
const ProviderInfo& provider_info(ProviderKind kind);

// "github", "GitLab", "BITBUCKET" (any letter case, nothing trimmed); anything else: "Unknown provider: {text}".
ruvo::Result<ProviderKind, std::string> parse_provider(std::string_view text);

}  // namespace ruvo::git
