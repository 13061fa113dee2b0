#pragma once
// The fixed facts of each hosted Git provider, one row per provider, read by sign-in (auth/), the hosted-provider
// operations (hosting/) and the network operations of the Git engine: whatever differs by provider and is not
// behaviour is a field here.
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
  const char* authorize_url;  // the OAuth authorization endpoint
  const char* token_url;      // the OAuth token endpoint
  const char* scopes;         // asked for in every sign-in, joined with blanks
  const char* profile_url;    // the REST request that names the signed-in user
};

// GitHub, GitLab, Bitbucket, in that order.
const ProviderInfo (&all_providers())[3];
const ProviderInfo& provider_info(ProviderKind kind);

// "github", "GitLab", "BITBUCKET" (any letter case, nothing trimmed); anything else: "Unknown provider: {text}".
ruvo::Result<ProviderKind, std::string> parse_provider(std::string_view text);

}  // namespace ruvo::git
