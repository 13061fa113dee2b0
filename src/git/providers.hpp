#pragma once
// The fixed facts of each hosted Git provider, one row per provider, read by the network operations of the Git engine
// and by those above it, sign-in (auth/) and the hosted-provider operations (hosting/): whatever differs by provider,
// is not behaviour and is needed by more than sign-in is a field here. Sign-in's own facts (OAuth endpoints, scopes,
// the profile request) are in auth/oauth_provider.hpp.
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
  const char* api_base;       // the public REST API, fixed in the program: a token must never be sent elsewhere
};

// GitHub, GitLab, Bitbucket, in that order.
const ProviderInfo (&all_providers())[3];
const ProviderInfo& provider_info(ProviderKind kind);

// "github", "GitLab", "BITBUCKET" (any letter case, nothing trimmed); anything else: "Unknown provider: {text}".
ruvo::Result<ProviderKind, std::string> parse_provider(std::string_view text);

}  // namespace ruvo::git
