#include "platform/web_url.hpp"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <algorithm>

#include <fmt/core.h>

#include "platform/curl_handles.hpp"
#include "platform/curl_library.hpp"
#include "base/text.hpp"
#include "base/result.hpp"

namespace ruvo::platform {
namespace {

UrlError invalid(std::string message) { return UrlError{UrlErrorKind::invalid, std::move(message)}; }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Percent-encode sets of the URL rules; every byte outside printable ASCII is always encoded.
enum class EncodeSet { userinfo, path, query, fragment };

bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (set) {
    case EncodeSet::fragment:
      return c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::path:
      return c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return needs_encoding(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void append_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
}

bool is_single_dot(std::string_view segment) { return segment == "." || text::iequals_ascii(segment, "%2e"); }

bool is_double_dot(std::string_view segment) {
  return segment == ".." || text::iequals_ascii(segment, ".%2e") || text::iequals_ascii(segment, "%2e.") ||
         text::iequals_ascii(segment, "%2e%2e");
}

// The path as the URL rules read it, in the form libcurl reads the same way: backslashes are separators, encoded dot
// segments are dots (libcurl resolves those), and the bytes the rules encode are encoded.
std::string prepared_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find_first_of("/\\", start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (is_double_dot(segment)) {
      out += "..";
    } else if (is_single_dot(segment)) {
      out += '.';
    } else {
      append_encoded(out, segment, EncodeSet::path);
    }
    if (end == path.size()) break;
    out += '/';
    start = end + 1;
  }
  return out;
}

// A special URL (scheme, ':', the rest) as the URL rules read it, written in the form libcurl reads the same way:
// blanks around it dropped, tabs and line breaks removed, any run of slashes and backslashes after the scheme made
// "//", a backslash ending the authority, every "@" but the last one of the authority encoded, and the path, query
// and fragment encoded as the rules encode them.
struct PreparedUrl {
  std::string text;
  bool has_fragment = false;
};

PreparedUrl prepare_special_url(std::string_view input, std::size_t scheme_length) {
  PreparedUrl prepared;
  std::string& out = prepared.text;
  out.assign(input.substr(0, scheme_length));
  out += "://";
  std::size_t p = scheme_length + 1;
  while (p < input.size() && (input[p] == '/' || input[p] == '\\')) ++p;
  const std::string_view rest = input.substr(p);
  const auto authority_end = std::min(rest.find_first_of("/\\?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  const auto last_at = authority.rfind('@');
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '@' && i != last_at) {
      out += "%40";
    } else {
      out += authority[i];
    }
  }
  std::string_view after = rest.substr(authority_end);
  std::string_view fragment;
  if (const auto hash = after.find('#'); hash != std::string_view::npos) {
    prepared.has_fragment = true;
    fragment = after.substr(hash + 1);
    after = after.substr(0, hash);
  }
  const auto question = after.find('?');
  out += prepared_path(after.substr(0, question));
  if (question != std::string_view::npos) {
    out += '?';
    append_encoded(out, after.substr(question + 1), EncodeSet::query);
  }
  if (prepared.has_fragment) {
    out += '#';
    append_encoded(out, fragment, EncodeSet::fragment);
  }
  return prepared;
}

UrlError curl_refusal(CURLUcode code) {
  switch (code) {
    case CURLUE_NO_HOST:
      return invalid("empty host");
    case CURLUE_BAD_PORT_NUMBER:
      return invalid("invalid port number");
    case CURLUE_BAD_IPV6:
      return invalid("invalid IPv6 address");
    case CURLUE_BAD_HOSTNAME:
      return invalid("invalid domain character");
    default:
      return invalid(text::ascii_lower(curl_library().url_strerror(code)));
  }
}

// Whether the last label (a final empty one aside) is a number, which makes the host an IPv4 address or nothing.
bool ends_in_a_number(std::string_view domain) {
  if (domain.ends_with('.')) domain.remove_suffix(1);
  const auto dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return (last.starts_with("0x") || last.starts_with("0X")) && std::all_of(last.begin() + 2, last.end(), is_ascii_hex);
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// UTS #46 processing with the options browsers use: non-transitional, bidi and joiner checks, no hyphen or DNS
// length checks.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                        &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  if (idna == nullptr) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                static_cast<int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status)) return std::nullopt;
  constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                               UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  out.resize(static_cast<size_t>(length));
  return out;
}

bool is_forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// libcurl's host part (percent-decoded, numeric IPv4 forms already made dotted quads, IPv6 in brackets) by the URL
// rules.
ruvo::Result<UrlHost, UrlError> read_curl_host(CURLU* url, const std::string& host_text) {
  UrlHost host;
  if (host_text.starts_with('[')) {
    // A zone belongs to one machine's interfaces; the URL rules have none.
    if (curl_url_part(url, CURLUPART_ZONEID)) return std::unexpected(invalid("invalid IPv6 address"));
    std::array<unsigned char, 16> bytes{};
    const std::string inner = host_text.substr(1, host_text.size() - 2);
    if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::unexpected(invalid("invalid IPv6 address"));
    for (std::size_t i = 0; i < host.ipv6.size(); ++i) {
      host.ipv6[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    }
    host.kind = UrlHostKind::ipv6;
    host.serialised = serialise_ipv6(host.ipv6);
    return host;
  }
  if (!text::is_valid_utf8(host_text)) return std::unexpected(invalid("invalid international domain name"));
  auto ascii = domain_to_ascii(host_text);
  if (!ascii || ascii->empty()) return std::unexpected(invalid("invalid international domain name"));
  for (const char c : *ascii) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return std::unexpected(invalid("invalid domain character"));
  }
  if (ends_in_a_number(*ascii)) {
    // libcurl has already written every IPv4 form it takes as a dotted quad; what is left names no address.
    in_addr address{};
    if (inet_pton(AF_INET, ascii->c_str(), &address) != 1) return std::unexpected(invalid("invalid IPv4 address"));
    host.kind = UrlHostKind::ipv4;
    host.ipv4 = ntohl(address.s_addr);
    host.serialised = std::move(*ascii);
    return host;
  }
  host.kind = UrlHostKind::domain;
  host.serialised = std::move(*ascii);
  return host;
}

}  // namespace

ruvo::Result<UrlHost, UrlError> parse_url_host(std::string_view input) {
  if (input.empty()) return std::unexpected(invalid("empty host"));
  // Only a host: nothing that would start a port, user information or a path.
  const bool bracketed = input.starts_with('[') && input.ends_with(']');
  if (input.find_first_of(bracketed ? "/\\?#@" : "/\\?#@:") != std::string_view::npos) {
    return std::unexpected(invalid("invalid domain character"));
  }
  RUVO_ASSIGN_OR_RETURN(url, parse_web_url(fmt::format("http://{}/", input)));
  return UrlHost{url->host_kind, std::move(url->host), url->ipv4, url->ipv6};
}

bool is_loopback_host(const UrlHost& host) {
  switch (host.kind) {
    case UrlHostKind::domain:
      return text::iequals_ascii(host.serialised, "localhost");
    case UrlHostKind::ipv4:
      return (host.ipv4 >> 24) == 127;
    case UrlHostKind::ipv6:
      return host.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  }
  return false;
}

bool is_loopback_host(std::string_view host) {
  const auto parsed = parse_url_host(host);
  return parsed && is_loopback_host(*parsed);
}

ruvo::Result<WebUrl, UrlError> parse_web_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces are dropped, tabs and line breaks anywhere are removed.
  std::string_view trimmed = raw;
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) trimmed.remove_prefix(1);
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) trimmed.remove_suffix(1);
  std::string input;
  std::copy_if(trimmed.begin(), trimmed.end(), std::back_inserter(input),
               [](char c) { return c != '\t' && c != '\n' && c != '\r'; });

  std::size_t scheme_length = 0;
  if (input.empty() || !is_ascii_alpha(input[0])) return std::unexpected(invalid("relative URL without a base"));
  while (scheme_length < input.size() &&
         (is_ascii_alpha(input[scheme_length]) || is_ascii_digit(input[scheme_length]) ||
          input[scheme_length] == '+' || input[scheme_length] == '-' || input[scheme_length] == '.')) {
    ++scheme_length;
  }
  if (scheme_length == input.size() || input[scheme_length] != ':') {
    return std::unexpected(invalid("relative URL without a base"));
  }
  WebUrl url;
  url.scheme = text::ascii_lower(std::string_view(input).substr(0, scheme_length));
  const auto scheme_port = default_port(url.scheme);
  if (!scheme_port) {
    return std::unexpected(UrlError{UrlErrorKind::unsupported_scheme, fmt::format("unsupported URL scheme {}", url.scheme)});
  }

  const PreparedUrl prepared = prepare_special_url(input, scheme_length);
  // ws and wss may be missing from libcurl's build; its reading of them is the same.
  auto parsed = read_curl_url(prepared.text, CURLU_NON_SUPPORT_SCHEME);
  if (!parsed) return std::unexpected(curl_refusal(parsed.error()));
  CURLU* handle = parsed->get();

  if (auto user = curl_url_part(handle, CURLUPART_USER)) append_encoded(url.username, *user, EncodeSet::userinfo);
  if (auto password = curl_url_part(handle, CURLUPART_PASSWORD)) {
    append_encoded(url.password, *password, EncodeSet::userinfo);
  }
  const auto host_text = curl_url_part(handle, CURLUPART_HOST);
  if (!host_text || host_text->empty()) return std::unexpected(invalid("empty host"));
  RUVO_ASSIGN_OR_RETURN(host, read_curl_host(handle, *host_text));
  url.host_kind = host->kind;
  url.host = std::move(host->serialised);
  url.ipv4 = host->ipv4;
  url.ipv6 = host->ipv6;
  if (const auto port_text = curl_url_part(handle, CURLUPART_PORT)) {
    const int port = std::atoi(port_text->c_str());  // libcurl has checked it: 0 to 65535
    if (port != *scheme_port) url.port = static_cast<std::uint16_t>(port);
  }
  url.path = curl_url_part(handle, CURLUPART_PATH).value_or(std::string());
  if (url.path.empty()) url.path.push_back('/');
  if (auto query = curl_url_part(handle, CURLUPART_QUERY)) url.query = std::move(*query);
  // libcurl forgets an empty fragment; the URL still has one.
  if (auto fragment = curl_url_part(handle, CURLUPART_FRAGMENT)) {
    url.fragment = std::move(*fragment);
  } else if (prepared.has_fragment) {
    url.fragment.emplace();
  }
  url.as_written = prepared.text == raw && (url.host_kind != UrlHostKind::domain || text::ascii_lower(*host_text) == url.host);
  return url;
}

}  // namespace ruvo::platform
