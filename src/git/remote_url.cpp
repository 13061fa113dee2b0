/*
 * Judges a remote URL by its text alone, without contacting the server. validate_remote_url tests
 * for blank text, then control characters, then embedded credentials, and answers the sentence for
 * the first test that fails. The credential test reads the user information before the host, then
 * the parameter names in the query, then those in the fragment. No state is kept.
 */
#include "git/remote_url.hpp"

#include <unicode/utf8.h>

#include <array>

#include "base/text.hpp"
#include "base/result.hpp"

namespace ruvo::git {
namespace {

// Compared with the whole name after is_sensitive_name has normalised it, so entries must be lower
// case and use "_" for "-". Short ones such as "sig" match only exactly, which leaves "design"
// alone.
constexpr std::array<std::string_view, 18> kSensitiveNames = {
    "jwt",        "sig",         "auth",         "token",         "passwd",       "secret",
    "bearer",     "apikey",      "api_key",      "password",      "signature",    "credential",
    "credentials", "oauth_token", "access_token", "authorization", "client_secret", "private_token",
};
// The underscore in "_key" and "_sig" keeps ordinary words out: "x_api_key" matches, "monkey" does
// not.
constexpr std::array<std::string_view, 7> kSensitiveEndings = {
    "token", "credential", "credentials", "secret", "_key", "signature", "_sig",
};

// Gives -1 for a character that is not a hex digit; form_decode tests for that before it combines
// two digits.
int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Form decoding of a parameter name: "+" is a space, %XX an escaped byte; a "%" without two hex digits stays.
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      bytes += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter "A". The two digits are skipped here and the loop
      // steps past the "%".
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  // Converted only once all bytes are joined, because one character may be spread over several
  // escapes.
  return text::to_utf8_lossy(bytes);
}

// Decoding comes first so that an escaped name cannot slip past the lists: "Access%2DToken"
// becomes "access-token", then "access_token", which is listed.
bool is_sensitive_name(std::string_view raw_name) {
  std::string name = text::ascii_lower(form_decode(raw_name));
  for (auto& ch : name) {
    if (ch == '-') ch = '_';
  }
  for (const auto sensitive : kSensitiveNames) {
    if (name == sensitive) return true;
  }
  for (const auto ending : kSensitiveEndings) {
    if (name.ends_with(ending)) return true;
  }
  return false;
}

// Query or fragment text read as form-encoded pairs; only the names are judged.
bool has_sensitive_url_parameter(std::string_view text) {
  size_t start = 0;
  // For "a=1&b=2", of length 7, `start` goes 0, 4, 8 and the loop ends. Empty pieces, as in
  // "a&&b", are skipped.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    // A piece without "=" is taken whole as a name, so a bare "token" counts too.
    if (!piece.empty() && is_sensitive_name(piece.substr(0, piece.find('=')))) return true;
    start = end + 1;
  }
  return false;
}

bool user_info_has_credentials(std::string_view url) {
  if (const size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    const std::string_view scheme = url.substr(0, scheme_end);
    const size_t authority_start = scheme_end + 3;
    size_t authority_end = url.find_first_of("/?#", authority_start);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return false;
    // Over http(s) any user information is sent to the server, so even a bare user name counts.
    if (text::iequals_ascii(scheme, "http") || text::iequals_ascii(scheme, "https")) return true;
    return authority.substr(0, at).find(':') != std::string_view::npos;
  }
  const std::string_view head = url.substr(0, url.find('/'));
  const size_t at = head.rfind('@');
  if (at == std::string_view::npos) return false;
  // "git@host:path" names a user only; "user:password@host:path" carries a password.
  return head.substr(0, at).find(':') != std::string_view::npos;
}

bool has_control_character(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // Advances `i` past one character and sets `c` negative for malformed bytes, which the test
    // for values below 0x20 then catches.
    U8_NEXT(bytes, i, length, c);
    // Bytes that are not UTF-8 cannot be shown or checked, so they are refused like control characters.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  }
  return false;
}

}  // namespace

ruvo::Result<void, std::string> validate_remote_url(std::string_view url) {
  // Trimming serves this test only; surrounding spaces do not fail a URL that has other text.
  if (text::trim(url).empty()) return std::unexpected("Remote URL must not be empty");
  if (has_control_character(url)) return std::unexpected("Remote URL must not contain control characters");
  if (url_has_embedded_credentials(url)) {
    return std::unexpected(
        "Remote URLs must not contain embedded credentials; use a Git credential helper, SSH agent, or Ruvo sign-in "
        "instead");
  }
  return {};
}

bool url_has_embedded_credentials(std::string_view url) {
  if (user_info_has_credentials(url)) return true;
  if (const size_t question = url.find('?'); question != std::string_view::npos) {
    // The query stops at "#", so that the fragment is not taken for part of its last parameter.
    const size_t query_end = url.find('#', question + 1);
    const std::string_view query =
        url.substr(question + 1, query_end == std::string_view::npos ? std::string_view::npos : query_end - question - 1);
    if (has_sensitive_url_parameter(query)) return true;
  }
  if (const size_t hash = url.find('#'); hash != std::string_view::npos) {
    if (has_sensitive_url_parameter(url.substr(hash + 1))) return true;
  }
  return false;
}

}  // namespace ruvo::git
