/*
 * Turns a login into one compact JSON object and back, and does the time arithmetic behind its
 * expiry. Reading goes from raw text to a JSON object, then member by member through small typed
 * readers, and the first failure ends the parse with an error text, so a half-filled token is
 * never returned. The expiry passes through the same pair of RFC 3339 functions in both
 * directions, so a change to one needs a matching change to the other. The functions keep no state
 * between calls.
 */
#include "auth/auth_token.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <limits>
#include <regex>

#include <fmt/core.h>

namespace ruvo::auth {
namespace {


// The display name is also the stored form: parse_auth_token compares against the same field, so
// renaming a provider there makes logins stored under the old name unreadable.
const char* provider_json_name(ProviderKind kind) { return git::provider_info(kind).display_name; }

// The object's members by key, refusing one given twice.
ruvo::Result<const Json*, std::string> member(const Json& object, const char* key, bool required) {
  // The result points into the object, so it is valid only while that object lives. A missing
  // optional key gives a null pointer, while a key present with a JSON null gives a pointer to
  // that null; callers have to treat the two cases themselves.
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) return std::unexpected(fmt::format("missing field `{}`", key));
    return nullptr;
  }
  return &*it;
}

ruvo::Result<std::string, std::string> required_text(const Json& object, const char* key) {
  // Two layers are unwrapped below: *value is the pointer from member, **value the JSON itself.
  // The pointer cannot be null here because the key was asked for as required. A JSON null is
  // refused as a wrong type.
  RUVO_ASSIGN_OR_RETURN(value, member(object, key, true));
  if (!(*value)->is_string()) return std::unexpected(fmt::format("{} at `{}`", invalid_type(**value, "a string"), key));
  return (*value)->get<std::string>();
}

ruvo::Result<std::optional<std::string>, std::string> optional_text_member(const Json& object, const char* key) {
  RUVO_ASSIGN_OR_RETURN(value, member(object, key, false));
  // The null pointer must be tested before is_null() is called through it. A missing key and an
  // explicit null both read as no value, which matches the nulls that auth_token_text writes.
  if (*value == nullptr || (*value)->is_null()) return std::optional<std::string>();
  if (!(*value)->is_string()) return std::unexpected(fmt::format("{} at `{}`", invalid_type(**value, "a string"), key));
  return std::optional<std::string>((*value)->get<std::string>());
}

ruvo::Result<UserInfo, std::string> read_user(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct UserInfo"));
  UserInfo user;
  // Members are read in a fixed order, so when several are wrong the error names the first in this
  // order, not the first in the text.
  RUVO_ASSIGN_OR_RETURN(id, required_text(value, "id"));
  RUVO_ASSIGN_OR_RETURN(username, required_text(value, "username"));
  RUVO_ASSIGN_OR_RETURN(email, optional_text_member(value, "email"));
  RUVO_ASSIGN_OR_RETURN(avatar, optional_text_member(value, "avatar_url"));
  RUVO_ASSIGN_OR_RETURN(name, optional_text_member(value, "name"));
  return UserInfo{std::move(*id), std::move(*username), std::move(*email), std::move(*avatar), std::move(*name)};
}

}  // namespace

TimePoint current_time() {
  // The system clock's own tick may be coarser or finer than a nanosecond; the cast gives the one
  // unit that TimePoint uses.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

RUVO_JSON_RECORD(UserInfo, id, username, email, avatar_url, name)

std::string auth_token_text(const AuthToken& token) {
  Json object = Json::object();
  object["provider"] = provider_json_name(token.provider);
  object["access_token"] = token.access_token;
  object["refresh_token"] = json_or_null(token.refresh_token);
  object["expires_at"] = json_or_null(token.expires_at, format_rfc3339);
  object["user_info"] = json_or_null(token.user_info);
  // An indent of -1 keeps everything on one line. The replace handler puts U+FFFD in place of
  // bytes that are not UTF-8, where the default handler would throw.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

ruvo::Result<AuthToken, std::string> parse_auth_token(std::string_view text) {
  RUVO_ASSIGN_OR_RETURN(parsed, parse_outside_json(text, "Stored login is not JSON"));
  const Json& object = *parsed;
  if (!object.is_object()) return std::unexpected(invalid_type(object, "struct AuthToken"));

  AuthToken token;
  RUVO_ASSIGN_OR_RETURN(provider, required_text(object, "provider"));
  // token.provider already holds a default, so a name that matches nothing has to be tracked
  // separately; otherwise it would pass as GitHub.
  bool known = false;
  for (const auto& info : git::all_providers()) {
    if (*provider == info.display_name) {
      token.provider = info.kind;
      known = true;
    }
  }
  if (!known) {
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of `GitHub`, `GitLab`, `Bitbucket`", *provider));
  }
  RUVO_ASSIGN_OR_RETURN(access, required_text(object, "access_token"));
  token.access_token = std::move(*access);
  RUVO_ASSIGN_OR_RETURN(refresh, optional_text_member(object, "refresh_token"));
  token.refresh_token = std::move(*refresh);
  RUVO_ASSIGN_OR_RETURN(expires, optional_text_member(object, "expires_at"));
  // Without a stored time expires_at stays empty, which means the login never expires. A time that
  // is present but malformed fails the whole parse instead of being taken as no expiry.
  if (*expires) {
    RUVO_ASSIGN_OR_RETURN(when, parse_rfc3339(**expires));
    token.expires_at = *when;
  }
  RUVO_ASSIGN_OR_RETURN(user, member(object, "user_info", false));
  if (*user != nullptr && !(*user)->is_null()) {
    RUVO_ASSIGN_OR_RETURN(read, read_user(**user));
    token.user_info = std::move(*read);
  }
  return token;
}

std::string format_rfc3339(TimePoint when) {
  using namespace std::chrono;
  // floor rounds towards the past, also before 1970, so the time of day left over is never
  // negative. A cast would round towards zero and give a negative time for such dates.
  const auto day = floor<days>(when);
  const year_month_day date(day);
  const hh_mm_ss<nanoseconds> time(when - day);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 time.hours().count(), time.minutes().count(), time.seconds().count());
  const auto nanos = time.subseconds().count();
  if (nanos != 0) {
    // The shortest of three widths that loses nothing is chosen: 250,000,000 ns gives .250, 1,000
    // ns gives .000001, and 1,500 ns needs all nine digits, .000001500.
    if (nanos % 1'000'000 == 0) {
      text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      text += fmt::format(".{:06}", nanos / 1'000);
    } else {
      text += fmt::format(".{:09}", nanos);
    }
  }
  return text + "Z";
}

ruvo::Result<TimePoint, std::string> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  static const std::regex pattern(
      R"((\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(?:([Zz])|([+-])(\d{2}):(\d{2})))");
  std::match_results<std::string_view::const_iterator> match;
  const auto invalid = [&] { return std::unexpected(fmt::format("invalid RFC 3339 date-time `{}`", text)); };
  // regex_match must cover the whole text, so leading or trailing characters are refused. It also
  // guarantees that the groups given to stoi below hold at most four digits.
  if (!std::regex_match(text.begin(), text.end(), match, pattern)) return invalid();
  const auto number = [&](int group) { return std::stoi(match[group].str()); };
  const year_month_day date{year(number(1)), month(static_cast<unsigned>(number(2))),
                            day(static_cast<unsigned>(number(3)))};
  const int hour = number(4), minute = number(5), second = number(6);
  // date.ok() refuses days such as February 30. Second 60 is let through for leap seconds and
  // rolls over in the sum below: 23:59:60 becomes 00:00:00 of the next day.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return invalid();
  std::int64_t nanos = 0;
  if (match[7].matched) {
    std::string digits = match[7].str();
    // Padding on the right scales the fraction to nanoseconds: "25" becomes "250000000", a quarter
    // of a second. Reading the digits unpadded would give 25 ns.
    digits.resize(9, '0');
    nanos = std::stoll(digits);
  }
  // Dates past 2262 do not fit the nanosecond clock.
  if (static_cast<int>(date.year()) > 2261 || static_cast<int>(date.year()) < 1678) return invalid();
  TimePoint when = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos);
  if (match[9].matched) {
    const auto offset = hours(number(10)) + minutes(number(11));
    if (number(10) > 23 || number(11) > 59) return invalid();
    // The text holds local time, so the offset is taken away to reach UTC: 14:00:00+02:00 becomes
    // 12:00:00Z, and 14:00:00-02:00 becomes 16:00:00Z.
    when += match[9].str() == "+" ? -offset : offset;
  }
  return when;
}

std::optional<TimePoint> expiry_after(TimePoint now, std::int64_t lifetime_seconds) {
  constexpr std::int64_t kLongestSpan = std::numeric_limits<std::int64_t>::max() / 1'000;  // 9,223,372,036,854,775
  // A negative lifetime counts as 0 too, so the login expires at now.
  if (lifetime_seconds > kLongestSpan || lifetime_seconds < 0) lifetime_seconds = 0;
  // The latest expiry that is written and read back: the nanosecond clock ends in 2262.
  using namespace std::chrono;
  const TimePoint latest = sys_days(year(2262) / January / 1);
  // The room left is compared in whole seconds before anything is added, because the addition in
  // nanoseconds could overflow for a large lifetime.
  if (now >= latest || lifetime_seconds > duration_cast<seconds>(latest - now).count()) return std::nullopt;
  return now + std::chrono::seconds(lifetime_seconds);
}

}  // namespace ruvo::auth
