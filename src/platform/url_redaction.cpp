#include "platform/url_redaction.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace ruvo::platform {
namespace {

// User information before the host, as a view into the URL: "user:pass" of "scheme://user:pass@host/..." (up to the
// authority's last "@") and "user" of "user@host:path"; none when the URL has none.
std::optional<std::string_view> user_info(std::string_view url) {
  if (const size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    const size_t authority_start = scheme_end + 3;
    size_t authority_end = url.find_first_of("/?#", authority_start);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    return authority.substr(0, at);
  }
  const std::string_view head = url.substr(0, url.find('/'));
  const size_t colon = head.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const size_t at = head.substr(0, colon).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return head.substr(0, at);
}

std::string hide_user_info(std::string_view url) {
  const auto user = user_info(url);
  if (!user) return std::string(url);
  const size_t start = static_cast<size_t>(user->data() - url.data());
  std::string out(url.substr(0, start));
  out += "***@";
  out.append(url.substr(start + user->size() + 1));  // after the "@"
  return out;
}

// The pieces of a URL that may be secret: user information, query (after the first "?" up to the next "#") and
// fragment (after the first "#").
std::array<std::string_view, 3> secret_parts(std::string_view url) {
  std::string_view query;
  if (const size_t question = url.find('?'); question != std::string_view::npos) {
    query = url.substr(question + 1);
    query = query.substr(0, query.find('#'));
  }
  std::string_view fragment;
  if (const size_t hash = url.find('#'); hash != std::string_view::npos) fragment = url.substr(hash + 1);
  return {user_info(url).value_or(std::string_view()), query, fragment};
}

// Shorter parts ("git" of git@host, "x=1") are ordinary words that a message may hold for other reasons.
constexpr size_t kMinimumSecretLength = 4;

size_t code_points(std::string_view text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

}  // namespace

std::string redact_url(std::string_view url) {
  std::string out = hide_user_info(url);
  // Query and fragment may carry tokens: everything from the first "?" or "#" on is replaced.
  const size_t cut = out.find_first_of("?#");
  if (cut == std::string::npos) return out;
  const char marker = out[cut];
  out.resize(cut);
  out += marker == '?' ? "?***" : "#***";
  return out;
}

std::string redact_url_in_text(std::string_view message, std::string_view url) {
  if (url.empty()) return std::string(message);
  const std::string redacted = redact_url(url);
  std::vector<std::string_view> secrets;
  for (const auto part : secret_parts(url)) {
    if (code_points(part) >= kMinimumSecretLength) secrets.push_back(part);
  }
  // Longest first, so that a part containing another is masked whole.
  std::sort(secrets.begin(), secrets.end(), [](auto a, auto b) { return a.size() > b.size(); });

  // One pass from left to right: what was inserted is never looked at again.
  std::string out;
  out.reserve(message.size());
  size_t at = 0;
  while (at < message.size()) {
    const std::string_view rest = message.substr(at);
    if (rest.starts_with(url)) {
      out += redacted;
      at += url.size();
      continue;
    }
    const auto secret = std::find_if(secrets.begin(), secrets.end(), [&](auto part) { return rest.starts_with(part); });
    if (secret != secrets.end()) {
      out += "***";
      at += secret->size();
      continue;
    }
    out += message[at++];
  }
  return out;
}

}  // namespace ruvo::platform
