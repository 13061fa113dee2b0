#pragma once
// What sign-in knows of each provider beside the shared rows of git/providers.hpp: its OAuth endpoints, the scopes
// every sign-in asks for and the REST request that names the signed-in user; and the redirect addresses of sign-in.
#include "git/providers.hpp"

namespace ruvo::auth {

using git::ProviderKind;

struct OAuthEndpoints {
  const char* authorize_url;  // the OAuth authorization endpoint
  const char* token_url;      // the OAuth token endpoint
  const char* scopes;         // asked for in every sign-in, joined with blanks
  const char* profile_url;    // the REST request that names the signed-in user (below the provider's REST API)
};
const OAuthEndpoints& oauth_endpoints(ProviderKind kind);

// The redirect addresses the providers' OAuth applications list: configurations made from the deployment settings at
// start-up use the first, those made when a login starts or by command the second. Both reach the loopback server.
inline constexpr const char* kStartupRedirectUri = "http://localhost:9845/auth/callback";
inline constexpr const char* kLoopbackRedirectUri = "http://127.0.0.1:9845/auth/callback";

}  // namespace ruvo::auth
