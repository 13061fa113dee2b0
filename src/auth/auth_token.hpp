#pragma once
// A Git-provider login as it is kept in memory and in the keychain: the tokens, their expiry and the signed-in user,
// with its compact JSON text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "auth/oauth_provider.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace ruvo::auth {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// The wall clock, as logins' expiry times are kept.
TimePoint current_time();

struct UserInfo {
  std::string id;
  std::string username;
  std::optional<std::string> email;
  std::optional<std::string> avatar_url;
  std::optional<std::string> name;

  bool operator==(const UserInfo&) const = default;
};

struct AuthToken {
  ProviderKind provider = ProviderKind::github;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<TimePoint> expires_at;  // none: never expires
  std::optional<UserInfo> user_info;

  bool operator==(const AuthToken&) const = default;
};

// {"id","username","email","avatar_url","name"}, absent fields as null.
Json to_json(const UserInfo& user);
// One compact object: provider (the display name), access_token, refresh_token, expires_at, user_info; every key
// written, absent values as null.
std::string auth_token_text(const AuthToken& token);
// Reads that text: keys in any order, unknown keys skipped; a key given twice, a missing required key, a wrong type,
// an unknown provider name (matched exactly) or trailing text is an error.
ruvo::Result<AuthToken, std::string> parse_auth_token(std::string_view text);

// RFC 3339 in UTC: 2025-03-01T12:00:00Z, with .250 / six / nine fraction digits only when the nanoseconds are not 0.
std::string format_rfc3339(TimePoint when);
// Any RFC 3339 date-time with any offset, as UTC.
ruvo::Result<TimePoint, std::string> parse_rfc3339(std::string_view text);

// now + lifetime seconds. A lifetime above 9,223,372,036,854,775 seconds counts as 0; a sum past what a time point
// holds (year 2262) gives none, a login that does not expire by time.
std::optional<TimePoint> expiry_after(TimePoint now, std::int64_t lifetime_seconds);

}  // namespace ruvo::auth
