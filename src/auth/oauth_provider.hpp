#pragma once
// The redirect addresses of sign-in; the providers' endpoints, scopes and profile URLs are rows of
// git/providers.hpp.
#include "git/providers.hpp"

namespace ruvo::auth {

using git::ProviderKind;

// The redirect addresses the providers' OAuth applications list: configurations made from the deployment settings at
// start-up use the first, those made when a login starts or by command the second. Both reach the loopback server.
inline constexpr const char* kStartupRedirectUri = "http://localhost:9845/auth/callback";
inline constexpr const char* kLoopbackRedirectUri = "http://127.0.0.1:9845/auth/callback";

}  // namespace ruvo::auth
