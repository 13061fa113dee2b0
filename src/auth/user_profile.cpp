/*
 * Asks a provider's profile endpoint whom an access token belongs to and maps the JSON reply to a
 * UserInfo. fetch_user_info deals with transport, status and parsing in that order, then hands the
 * parsed body to map_user_info. The lookup helpers turn a missing or wrongly typed field into an
 * empty value, so an odd reply gives a partly empty user, not an error.
 */
#include "auth/user_profile.hpp"

#include <cstdint>

#include "auth/oauth_provider.hpp"
#include "auth/provider_http.hpp"
#include "base/result.hpp"

namespace ruvo::auth {
namespace {

// The pointer refers into `object` and is valid only while that value lives unchanged.
const Json* find(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string integer_text(const Json* value) {
  if (value == nullptr) return {};
  // Tested first because is_number_integer() also holds for unsigned values: 9223372036854775808
  // gives empty text here instead of wrapping to a negative id.
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    return number <= static_cast<std::uint64_t>(INT64_MAX) ? std::to_string(number) : std::string();
  }
  if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
  return {};
}

std::string text_or_empty(const Json* value) { return value != nullptr && value->is_string() ? value->get<std::string>() : ""; }

// Keeps an empty string as a present value; JSON null counts as none.
std::optional<std::string> text_if_string(const Json* value) {
  if (value != nullptr && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

}  // namespace

UserInfo map_user_info(ProviderKind provider, const Json& body) {
  UserInfo user;
  user.email = text_if_string(find(body, "email"));
  switch (provider) {
    case ProviderKind::github:
    case ProviderKind::gitlab:
      user.id = integer_text(find(body, "id"));
      user.username = text_or_empty(find(body, provider == ProviderKind::github ? "login" : "username"));
      user.avatar_url = text_if_string(find(body, "avatar_url"));
      user.name = text_if_string(find(body, "name"));
      break;
    case ProviderKind::bitbucket: {
      user.id = text_or_empty(find(body, "uuid"));
      user.username = text_or_empty(find(body, "username"));
      user.name = text_if_string(find(body, "display_name"));
      const Json* links = find(body, "links");
      // find takes a reference, so each level is checked for null before the next lookup.
      const Json* avatar = links != nullptr ? find(*links, "avatar") : nullptr;
      user.avatar_url = text_if_string(avatar != nullptr ? find(*avatar, "href") : nullptr);
      break;
    }
  }
  return user;
}

ruvo::Result<UserInfo, std::string> fetch_user_info(const platform::HttpClient& http, ProviderKind provider,
                                                     const std::string& access_token) {
  platform::HttpRequest request;
  request.url = oauth_endpoints(provider).profile_url;
  request.headers.emplace_back("Authorization", "Bearer " + access_token);
  if (provider == ProviderKind::github) request.headers.emplace_back("User-Agent", "Ruvo-Agent");
  auto sent = http.send(request);
  if (!sent) return std::unexpected(describe_provider_failure(sent.error()));
  if (!sent->success()) {
    return std::unexpected("The provider refused the profile request: HTTP " + platform::status_text(sent->status));
  }
  auto body = parse_outside_json(sent->body, "not JSON");
  // Replaces the parser's own error, so too deep nesting and a repeated key are reported this way
  // too.
  if (!body) return std::unexpected(std::string("The provider's profile reply is not JSON"));
  return map_user_info(provider, *body);
}

}  // namespace ruvo::auth
