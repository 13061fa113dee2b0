#pragma once
// The three Git hosting services a user can sign in to: their ids, names, configuration keys, fixed OAuth endpoints,
// the scopes a sign-in asks for and where the signed-in user's profile is read.
#include <expected>
#include <string>
#include <string_view>

#include "git/provider_token.hpp"
#include "result.hpp"

namespace ruvo::auth {

using git::ProviderKind;

struct ProviderInfo {
  ProviderKind kind;
  const char* key;             // "github": commands, results, keychain accounts
  const char* upper;           // "GITHUB": the prefix of the configuration keys
  const char* display_name;    // "GitHub": messages and the stored login
  const char* authorize_url;   // the OAuth authorization endpoint
  const char* token_url;       // the OAuth token endpoint
  const char* scopes;          // asked for in every sign-in, joined with blanks
  const char* profile_url;     // the REST request that names the signed-in user
};

// GitHub, GitLab, Bitbucket, in that order.
const ProviderInfo (&all_providers())[3];
const ProviderInfo& provider_info(ProviderKind kind);

// "github", "GitLab", "BITBUCKET" (any letter case, nothing trimmed); anything else: "Unknown provider: {text}".
ruvo::Result<ProviderKind, std::string> parse_provider(std::string_view text);

// The redirect addresses the providers' OAuth applications list: configurations made from the deployment settings at
// start-up use the first, those made when a login starts or by command the second. Both reach the loopback server.
inline constexpr const char* kStartupRedirectUri = "http://localhost:9845/auth/callback";
inline constexpr const char* kLoopbackRedirectUri = "http://127.0.0.1:9845/auth/callback";

}  // namespace ruvo::auth
