#include "git/url_redaction.hpp"

namespace ruvo::git {
namespace {

// User information before the host: "scheme://user:pass@host/..." and "user@host:path".
std::string hide_user_info(std::string_view url) {
  if (const size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    const size_t authority_start = scheme_end + 3;
    size_t authority_end = url.find_first_of("/?#", authority_start);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, authority_start));
    out += "***@";
    out.append(url.substr(authority_start + at + 1));
    return out;
  }
  const std::string_view head = url.substr(0, url.find('/'));
  const size_t colon = head.rfind(':');
  if (colon == std::string_view::npos) return std::string(url);
  const size_t at = head.substr(0, colon).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return "***@" + std::string(url.substr(at + 1));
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
  std::string out;
  out.reserve(message.size());
  size_t from = 0;
  while (true) {
    const size_t found = message.find(url, from);
    if (found == std::string_view::npos) break;
    out.append(message.substr(from, found - from));
    out += redacted;
    from = found + url.size();
  }
  out.append(message.substr(from));
  return out;
}

}  // namespace ruvo::git
