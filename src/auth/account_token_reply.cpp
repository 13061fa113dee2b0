/*
 * Checks the account service's token reply member by member and builds the session to store from
 * it, or turns its error reply into a sentence for the user. The checks run in a fixed order and
 * the first failure decides the message, so a reply with several faults reports just one. Nothing
 * is kept between calls: the current time, issuer, client id and earlier refresh token all come
 * from the caller.
 */
#include "auth/account_token_reply.hpp"

#include <unicode/uchar.h>

#include <fmt/core.h>

#include "auth/account_config.hpp"
#include "base/text.hpp"

namespace ruvo::auth {
namespace {

// Counted in bytes, not characters: a token of two-byte characters reaches the limit at 8192 of
// them.
constexpr std::size_t kMaxTokenBytes = 16384;
constexpr std::int64_t kMaxLifetimeSeconds = 86400;

// 1 to 16384 bytes of UTF-8 without any Unicode White_Space character.
bool is_token_text(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // The UTF-8 check comes before the walk over code points below, so the walk sees well-formed
  // text.
  if (text.empty() || text.size() > kMaxTokenBytes || !text::is_valid_utf8(text)) return false;
  bool blank = false;
  text::for_each_code_point(text, [&](std::int32_t c, std::string_view) { blank = blank || u_isUWhiteSpace(c); });
  return !blank;
}

}  // namespace

Result<StoredToken> validate_customer_token_response(const Json& reply, const std::string& issuer,
                                                     const std::string& client_id,
                                                     const std::optional<std::string>& fallback_refresh_token,
                                                     std::int64_t now_unix) {
  if (!reply.is_object()) return std::unexpected(kInvalidAccessToken);
  const auto access = reply.find("access_token");
  if (access == reply.end() || !is_token_text(*access)) return std::unexpected(kInvalidAccessToken);
  const auto type = reply.find("token_type");
  // The type is compared without regard to ASCII case, so "Bearer" and "bearer" both pass; a
  // missing type is refused.
  if (type == reply.end() || !type->is_string() || !text::iequals_ascii(type->get_ref<const std::string&>(), "bearer")) {
    return std::unexpected(kUnsupportedTokenType);
  }
  const auto lifetime = reply.find("expires_in");
  std::int64_t seconds = 0;
  // is_number_integer() is also true for unsigned values, hence the second test: this branch takes
  // the negative ones, which the range check then refuses.
  if (lifetime != reply.end() && lifetime->is_number_integer() && !lifetime->is_number_unsigned()) {
    seconds = lifetime->get<std::int64_t>();
  } else if (lifetime != reply.end() && lifetime->is_number_unsigned()) {
    // Clamped before the cast so that a huge value never reaches the signed type: 90000 becomes
    // 86401 and fails the range check below.
    seconds = lifetime->get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxLifetimeSeconds)
                  ? kMaxLifetimeSeconds + 1
                  : static_cast<std::int64_t>(lifetime->get<std::uint64_t>());
  }
  // An absent, text or fractional expires_in has left seconds at 0 and fails here too.
  if (seconds < 1 || seconds > kMaxLifetimeSeconds) return std::unexpected(kInvalidTokenLifetime);
  std::optional<std::string> refresh = fallback_refresh_token;
  // The fallback survives only when the key is absent. A null or empty refresh_token is refused,
  // not read as "keep the old one".
  if (const auto given = reply.find("refresh_token"); given != reply.end()) {
    if (!is_token_text(*given)) return std::unexpected(kInvalidRefreshToken);
    refresh = given->get<std::string>();
  }
  // With now_unix 1000 and expires_in 3600 the session expires at 4600. Issuer and client id are
  // the caller's, so a reply cannot change them.
  return StoredToken{access->get<std::string>(), now_unix + seconds, std::move(refresh), issuer, client_id};
}

std::string oauth_error_code(const Json& reply) {
  if (!reply.is_object()) return {};
  const auto error = reply.find("error");
  return error != reply.end() && error->is_string() ? error->get<std::string>() : std::string();
}

// Codes without a case of their own, the empty one included, fall through to the general sentence
// at the end.
std::string map_account_oauth_error(const Json& reply) {
  const std::string code = oauth_error_code(reply);
  if (code == "invalid_scope" || code == "access_denied" || code == "invalid_audience") {
    return fmt::format("RUVO account access is not configured or was declined. Contact {}.", kAccountSupportEmail);
  }
  if (code == "expired_token") return "Sign-in expired; try again";
  if (code == "invalid_client" || code == "unauthorized_client") {
    return fmt::format("RUVO account sign-in is not enabled for this app. Contact {} (account application / Device "
                       "Code grant).",
                       kAccountSupportEmail);
  }
  if (code == "invalid_request") {
    // Searching the reply needs no object check here: a reply that is no object gives an empty
    // code and does not reach this branch.
    const auto description = reply.find("error_description");
    if (description != reply.end() && description->is_string() &&
        description->get_ref<const std::string&>().starts_with("Service not found:")) {
      return fmt::format(
          "RUVO managed AI is not provisioned: the account provider's API identifier is missing. Contact {}.",
          kAccountSupportEmail);
    }
  }
  return fmt::format("RUVO account service could not complete sign-in. Try again or contact {}.", kAccountSupportEmail);
}

}  // namespace ruvo::auth
