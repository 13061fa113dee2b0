/*
 * Turns an account session into one JSON text and back, and reads, writes or deletes that text in
 * the keychain. Saving encodes first and stores only text that passed the UTF-8 check. Loading
 * reads the item and decodes it member by member, so a record with one bad member yields no
 * session at all. Failures come back as fixed messages, without the keychain's or the parser's own
 * error.
 */
#include "auth/account_session_store.hpp"

#include <limits>

#include "base/json.hpp"
#include "base/text.hpp"

namespace ruvo::auth {
namespace {


// An optional text member: absent or null is none, a string is the value, anything else is refused.
bool read_optional_text(const Json& object, const char* key, std::optional<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

Result<std::string> encode_stored_token(const StoredToken& token) {
  Json record = {{"access_token", token.access_token},
                       {"expires_at", token.expires_at},
                       {"refresh_token", json_or_null(token.refresh_token)},
                       {"issuer", json_or_null(token.issuer)},
                       {"client_id", json_or_null(token.client_id)}};
  // The writer would throw on text that is not UTF-8.
  bool utf8 = text::is_valid_utf8(token.access_token);
  // An absent value needs no check since it is written as null; the test for absence comes first
  // because the text is reached by dereferencing the optional.
  for (const auto* value : {&token.refresh_token, &token.issuer, &token.client_id}) {
    utf8 = utf8 && (!*value || text::is_valid_utf8(**value));
  }
  // Has to come before dump(), the call that would throw.
  if (!utf8) return std::unexpected(kInvalidSession);
  return record.dump();
}

Result<StoredToken> decode_stored_token(std::string_view text) {
  auto parsed = parse_outside_json(text, kSignInAgain);
  if (!parsed || !parsed->is_object()) return std::unexpected(kSignInAgain);
  const Json& record = *parsed;
  StoredToken token;
  const auto access = record.find("access_token");
  if (access == record.end() || !access->is_string()) return std::unexpected(kSignInAgain);
  token.access_token = access->get<std::string>();
  const auto expires = record.find("expires_at");
  if (expires == record.end()) return std::unexpected(kSignInAgain);
  // The parser keeps a non-negative integer as unsigned, a negative one as signed, anything else as a float.
  if (expires->is_number_unsigned()) {
    // 9223372036854775807 still fits the signed field; one more would turn negative in the cast
    // below and read as a date long past, so it is refused.
    if (expires->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(kSignInAgain);
    }
    token.expires_at = static_cast<std::int64_t>(expires->get<std::uint64_t>());
  } else if (expires->is_number_integer()) {
    token.expires_at = expires->get<std::int64_t>();
  } else {
    return std::unexpected(kSignInAgain);
  }
  // A session without these members still decodes; one holding, say, a number as issuer fails as a
  // whole.
  if (!read_optional_text(record, "refresh_token", token.refresh_token) ||
      !read_optional_text(record, "issuer", token.issuer) || !read_optional_text(record, "client_id", token.client_id)) {
    return std::unexpected(kSignInAgain);
  }
  return token;
}

Result<StoredToken> load_customer_session(TokenKeychain& keychain) {
  auto secret = keychain.read(kSessionKeychainAccount);
  // A failed read and a missing item give the same answer, so the caller cannot tell them apart by
  // the message.
  if (!secret || !*secret) return std::unexpected(kSignInToUseManagedAi);
  return decode_stored_token(**secret);
}

Result<void> save_customer_session(TokenKeychain& keychain, const StoredToken& token) {
  RUVO_ASSIGN_OR_RETURN(text, encode_stored_token(token));
  if (!keychain.store(kSessionKeychainAccount, *text)) return std::unexpected(kSessionNotSaved);
  return {};
}

Result<void> delete_customer_session(TokenKeychain& keychain) {
  if (!keychain.remove(kSessionKeychainAccount)) return std::unexpected(kSessionNotRemoved);
  return {};
}

}  // namespace ruvo::auth
