#pragma once
// Who signed in: one authenticated request to the provider's REST API, mapped to a UserInfo.
#include <expected>
#include <string>

#include "auth/auth_token.hpp"
#include "base/json.hpp"
#include "platform/http_client.hpp"
#include "base/result.hpp"

namespace ruvo::auth {

// The reply's fields by provider (GitHub and GitLab: integer "id", "login"/"username"; Bitbucket: "uuid",
// "username", "display_name", links.avatar.href). A body that is not an object gives empty id and username.
UserInfo map_user_info(ProviderKind provider, const Json& body);

// Sends the profile request with the bearer token (GitHub's also carries "User-Agent: Ruvo-Agent"). A transport
// failure gives the client's description; a status outside 2xx is a refused sign-in ("The provider refused the
// profile request: HTTP 401 Unauthorized"); a body that is not JSON "The provider's profile reply is not JSON".
ruvo::Result<UserInfo, std::string> fetch_user_info(const platform::HttpClient& http, ProviderKind provider,
                                                     const std::string& access_token);

}  // namespace ruvo::auth
