#pragma once
// Absolute URLs of the schemes with an authority that this program talks to (http, https, ws, wss and ftp), read
// the way browsers read them (the WHATWG URL rules) and taken apart by libcurl, the library that later sends the
// requests. Used wherever a configured address must be checked before use: scheme and host come out in lower case,
// IPv4 hosts in any of their numeric forms become dotted quads, IPv6 hosts are parsed, internationalised host names
// go through IDNA, and the scheme's default port is dropped.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include "base/result.hpp"

namespace ruvo::platform {

enum class UrlHostKind { domain, ipv4, ipv6 };

struct WebUrl {
  std::string scheme;    // lower case
  std::string username;  // as written (percent-encoded); empty when none
  std::string password;  // as written; empty when none
  UrlHostKind host_kind = UrlHostKind::domain;
  std::string host;      // serialised: lower-case ASCII domain, dotted IPv4, or "[…]" IPv6
  std::uint32_t ipv4 = 0;                    // when host_kind is ipv4
  std::array<std::uint16_t, 8> ipv6{};       // when host_kind is ipv6
  std::optional<std::uint16_t> port;         // none when absent or equal to the scheme's default
  std::string path;                          // at least "/"; dot segments resolved
  std::optional<std::string> query;          // present, possibly empty, when the URL has a "?"
  std::optional<std::string> fragment;       // present, possibly empty, when the URL has a "#"
  // True when libcurl, handed the text itself, reads this same URL: the text needed no trimming, no backslash stood
  // for a slash, nothing had to be percent-encoded, and the host name needed no mapping beyond letter case. An
  // address that is checked and then sent as written must have it, or the request could go elsewhere.
  bool as_written = false;

  bool has_credentials() const { return !username.empty() || !password.empty(); }
};

enum class UrlErrorKind {
  invalid,             // not a URL
  unsupported_scheme,  // a URL, but of a scheme this parser does not take apart
};

struct UrlError {
  UrlErrorKind kind = UrlErrorKind::invalid;
  std::string message;  // "relative URL without a base", "empty host", "invalid port number", ...
};

ruvo::Result<WebUrl, UrlError> parse_web_url(std::string_view text);

// A host as it appears in a URL (bracketed IPv6, IPv4 in any numeric form, or a domain), parsed by the same rules.
struct UrlHost {
  UrlHostKind kind = UrlHostKind::domain;
  std::string serialised;
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};
};
ruvo::Result<UrlHost, UrlError> parse_url_host(std::string_view host);

// localhost, 127.0.0.0/8, or ::1.
bool is_loopback_host(const UrlHost& host);
// The same for a host as written (libcurl's host part, say); false when it does not parse.
bool is_loopback_host(std::string_view host);

}  // namespace ruvo::platform
