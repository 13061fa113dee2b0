#include "platform/web_url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/core.h>

#include "text.hpp"
#include "result.hpp"

namespace ruvo::platform {
namespace {

UrlError invalid(std::string message) { return UrlError{UrlErrorKind::invalid, std::move(message)}; }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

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

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// One part of an IPv4 address: decimal, octal with a leading 0, or hex with 0x. Large values saturate.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    int digit = -1;
    if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * radix + digit;
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;  // already too large for any part
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

ruvo::Result<std::uint32_t, UrlError> parse_ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(invalid("invalid IPv4 address"));
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::unexpected(invalid("invalid IPv4 address"));
    numbers.push_back(*number);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(invalid("invalid IPv4 address"));
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(invalid("invalid IPv4 address"));
  std::uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

ruvo::Result<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view input) {
  const auto fail = [] { return std::unexpected(invalid("invalid IPv6 address")); };
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  size_t p = 0;
  const auto at = [&](size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail();
    if (at(p) == ':') {
      if (compress) return fail();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last 32 bits.
      if (length == 0) return fail();
      p -= length;
      if (piece > 6) return fail();
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> part;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail();
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return fail();
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          const unsigned digit = static_cast<unsigned>(at(p) - '0');
          if (!part) {
            part = digit;
          } else if (*part == 0) {
            return fail();
          } else {
            part = *part * 10 + digit;
          }
          if (*part > 255) return fail();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail();
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return fail();
    } else if (at(p) != -1) {
      return fail();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }
  return address;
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
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::string serialise_ipv4(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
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

bool is_single_dot(std::string_view segment) { return segment == "." || text::iequals_ascii(segment, "%2e"); }

bool is_double_dot(std::string_view segment) {
  return segment == ".." || text::iequals_ascii(segment, ".%2e") || text::iequals_ascii(segment, "%2e.") ||
         text::iequals_ascii(segment, "%2e%2e");
}

std::string parse_path(std::string_view input) {
  std::vector<std::string> segments;
  // The path begins with the separator that ended the authority (or is empty); start after it.
  if (!input.empty() && (input.front() == '/' || input.front() == '\\')) input.remove_prefix(1);
  std::string buffer;
  for (size_t i = 0;; ++i) {
    const bool end = i == input.size();
    const bool separator = !end && (input[i] == '/' || input[i] == '\\');
    if (end || separator) {
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (!separator) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!separator) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (end) break;
      continue;
    }
    append_encoded(buffer, input.substr(i, 1), EncodeSet::path);
  }
  std::string path;
  for (const auto& segment : segments) path += "/" + segment;
  return path.empty() ? "/" : path;
}

}  // namespace

ruvo::Result<UrlHost, UrlError> parse_url_host(std::string_view input) {
  UrlHost host;
  if (input.empty()) return std::unexpected(invalid("empty host"));
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected(invalid("invalid IPv6 address"));
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    host.kind = UrlHostKind::ipv6;
    host.ipv6 = *address;
    host.serialised = serialise_ipv6(*address);
    return host;
  }
  const std::string decoded = percent_decode(input);
  if (!text::is_valid_utf8(decoded)) return std::unexpected(invalid("invalid international domain name"));
  auto ascii = domain_to_ascii(decoded);
  if (!ascii || ascii->empty()) return std::unexpected(invalid("invalid international domain name"));
  for (const char c : *ascii) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return std::unexpected(invalid("invalid domain character"));
  }
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(address.error());
    host.kind = UrlHostKind::ipv4;
    host.ipv4 = *address;
    host.serialised = serialise_ipv4(*address);
    return host;
  }
  host.kind = UrlHostKind::domain;
  host.serialised = std::move(*ascii);
  return host;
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

ruvo::Result<WebUrl, UrlError> parse_web_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces are dropped, tabs and line breaks anywhere are removed.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (const char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  WebUrl url;
  size_t p = 0;
  if (input.empty() || !is_ascii_alpha(input[0])) return std::unexpected(invalid("relative URL without a base"));
  while (p < input.size() && (is_ascii_alpha(input[p]) || is_ascii_digit(input[p]) || input[p] == '+' ||
                              input[p] == '-' || input[p] == '.')) {
    ++p;
  }
  if (p == input.size() || input[p] != ':') return std::unexpected(invalid("relative URL without a base"));
  url.scheme = text::ascii_lower(std::string_view(input).substr(0, p));
  ++p;
  const auto scheme_port = default_port(url.scheme);
  if (!scheme_port) {
    return std::unexpected(UrlError{UrlErrorKind::unsupported_scheme, fmt::format("unsupported URL scheme {}", url.scheme)});
  }

  // Special schemes ignore any number of slashes and backslashes before the authority.
  while (p < input.size() && (input[p] == '/' || input[p] == '\\')) ++p;
  const std::string_view rest = std::string_view(input).substr(p);
  const auto authority_end = rest.find_first_of("/\\?#");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view after = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  std::string_view host_port = authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return std::unexpected(invalid("empty host"));
    // Earlier "@" signs belong to the credentials.
    const auto colon = credentials.find(':');
    append_encoded(url.username, credentials.substr(0, colon), EncodeSet::userinfo);
    if (colon != std::string_view::npos) append_encoded(url.password, credentials.substr(colon + 1), EncodeSet::userinfo);
  }

  // The port starts at the first ":" outside brackets.
  size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') in_brackets = true;
    if (host_port[i] == ']') in_brackets = false;
    if (host_port[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = host_port.substr(0, colon);
  if (host_text.empty()) return std::unexpected(invalid("empty host"));
  if (colon != std::string_view::npos) {
    const std::string_view port_text = host_port.substr(colon + 1);
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (const char c : port_text) {
        if (!is_ascii_digit(c)) return std::unexpected(invalid("invalid port number"));
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return std::unexpected(invalid("invalid port number"));
      }
      if (port != *scheme_port) url.port = static_cast<std::uint16_t>(port);
    }
  }
  auto host = parse_url_host(host_text);
  if (!host) return std::unexpected(host.error());
  url.host_kind = host->kind;
  url.host = std::move(host->serialised);
  url.ipv4 = host->ipv4;
  url.ipv6 = host->ipv6;

  // Path, then "?query", then "#fragment".
  const auto fragment_at = after.find('#');
  if (fragment_at != std::string_view::npos) {
    url.fragment.emplace();
    append_encoded(*url.fragment, after.substr(fragment_at + 1), EncodeSet::fragment);
    after = after.substr(0, fragment_at);
  }
  const auto query_at = after.find('?');
  if (query_at != std::string_view::npos) {
    url.query.emplace();
    append_encoded(*url.query, after.substr(query_at + 1), EncodeSet::query);
    after = after.substr(0, query_at);
  }
  url.path = parse_path(after);
  return url;
}

}  // namespace ruvo::platform
