/*
 * Maps a provider kind to its fixed row of endpoints and scopes, held in one static object per
 * provider, so callers may keep the returned reference while the program runs.
 */
#include "auth/oauth_provider.hpp"

namespace ruvo::auth {

const OAuthEndpoints& oauth_endpoints(ProviderKind kind) {
  static const OAuthEndpoints github{"https://github.com/login/oauth/authorize",
                                     "https://github.com/login/oauth/access_token", "repo read:user user:email",
                                     "https://api.github.com/user"};
  static const OAuthEndpoints gitlab{"https://gitlab.com/oauth/authorize", "https://gitlab.com/oauth/token",
                                     "api read_user read_repository", "https://gitlab.com/api/v4/user"};
  static const OAuthEndpoints bitbucket{"https://bitbucket.org/site/oauth2/authorize",
                                        "https://bitbucket.org/site/oauth2/access_token", "repository account",
                                        "https://api.bitbucket.org/2.0/user"};
  switch (kind) {
    case ProviderKind::github: return github;
    case ProviderKind::gitlab: return gitlab;
    case ProviderKind::bitbucket: return bitbucket;
  }
  // Reached only with a value outside the three cases; the switch has no default, so a compiler
  // can warn when a new kind lacks one.
  return github;
}

}  // namespace ruvo::auth
