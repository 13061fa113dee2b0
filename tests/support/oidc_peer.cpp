/*
 * Runs the OAuth test server through NodePeer and signs in to it as a browser would. OidcPeer
 * turns its options into script arguments and takes issuer and port from the announcement.
 * OidcTestUser sends its requests through visit, which adds the stored cookies, keeps new ones and
 * follows redirects within the origin; authorize and approve_device build on that, and the cookies
 * last from one call to the next. make_pkce serves the client before the sign-in, query_parameter
 * reads the redirect after it.
 */
#include "support/oidc_peer.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <exception>
#include <regex>
#include <stdexcept>

#include "base/text.hpp"
#include "base/result.hpp"

namespace ruvo::testing {
namespace {

std::string base64url(const unsigned char* data, std::size_t size) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes, plus a
  // terminating NUL. A 32-byte digest needs 4 * 11 + 1 = 45 bytes here, gives 44 characters, and
  // keeps 43 once the padding is gone.
  std::string encoded(4 * ((size + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), data, static_cast<int>(size));
  encoded.resize(static_cast<std::size_t>(length));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  for (auto& c : encoded) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return encoded;
}

std::string html_unescape(std::string text) {
  // "&amp;" must come last: "&amp;lt;" then becomes "&lt;" and is not decoded a second time to
  // "<".
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&#x27;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : entities) {
    for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
      text.replace(at, std::string_view(entity).size(), plain);
    }
  }
  return text;
}

std::string path_of(const std::string& url) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (slash == std::string::npos) return "/";
  return url.substr(slash, url.find_first_of("?#", slash) - slash);
}

}  // namespace

namespace {

NodePeerStart oidc_peer_start(const OidcPeerOptions& options) {
  NodePeerStart start{"oidc_peer.mjs", {"--port", "0"}, {"oidc-provider"}, "the OAuth test server"};
  auto& args = start.args;
  if (!options.issuer.empty()) args.insert(args.end(), {"--issuer", options.issuer});
  if (!options.authorization_path.empty()) args.insert(args.end(), {"--authorization-path", options.authorization_path});
  if (!options.token_path.empty()) args.insert(args.end(), {"--token-path", options.token_path});
  if (options.refresh_always) args.push_back("--refresh-always");
  if (options.tls) {
    args.insert(args.end(), {"--cert", options.tls->certificate_file.string(), "--key", options.tls->key_file.string()});
  }
  return start;
}

}  // namespace

// peer_ is declared before error_, so its start-up has finished when its message is copied. A peer
// that was skipped or failed leaves the issuer empty and the port 0.
OidcPeer::OidcPeer(const OidcPeerOptions& options) : peer_(oidc_peer_start(options)), error_(peer_.error()) {
  if (!peer_.announced().is_object()) return;
  try {
    issuer_ = peer_.announced().at("issuer").get<std::string>();
    port_ = peer_.announced().at("port").get<int>();
  } catch (const std::exception&) {
    error_ = "the OAuth test server did not start: its start line has no issuer and port";
  }
}

Pkce make_pkce() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  unsigned char random[64];
  if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("no random bytes");
  Pkce pkce;
  // The alphabet has 66 characters, so the remainder stays inside it: byte 200 gives index 2, "C".
  for (const unsigned char byte : random) pkce.verifier += kAlphabet[byte % 66];
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The hash covers the verifier's characters as the client sends them, not the random bytes
  // behind them.
  EVP_Digest(pkce.verifier.data(), pkce.verifier.size(), digest, &length, EVP_sha256(), nullptr);
  pkce.challenge = base64url(digest, length);
  return pkce;
}

OidcTestUser::OidcTestUser(std::string origin)
    : origin_(std::move(origin)), client_(*platform::HttpClient::create({.timeout = std::chrono::seconds(20)})) {
  while (!origin_.empty() && origin_.back() == '/') origin_.pop_back();
}

ruvo::Result<std::string, std::string> OidcTestUser::authorize(const std::string& authorization_url) {
  platform::HttpRequest request;
  request.url = authorization_url;
  RUVO_ASSIGN_OR_RETURN(page, visit(std::move(request)));
  // Only a redirect that leaves the origin sets location; without one the sign-in ended on a page
  // of the server itself.
  if (page->location.empty()) {
    return std::unexpected("the sign-in stopped at " + page->url + " with status " + std::to_string(page->status) +
                           ": " + page->body.substr(0, 400));
  }
  return page->location;
}

ruvo::Result<void, std::string> OidcTestUser::approve_device(const std::string& user_code) {
  platform::HttpRequest request;
  request.url = origin_ + "/device?" + platform::form_urlencode({{"user_code", user_code}});
  RUVO_ASSIGN_OR_RETURN(entry, visit(std::move(request)));  // a self-submitting form with the page's xsrf token
  // A browser would submit this form by script; here its hidden fields are posted back by hand.
  RUVO_ASSIGN_OR_RETURN(confirmation, submit_hidden_form(*entry, "/device"));
  if (confirmation->body.find("name=\"confirm\"") == std::string::npos) {
    return std::unexpected("the device page did not ask for confirmation: " + confirmation->body.substr(0, 400));
  }
  RUVO_ASSIGN_OR_RETURN(done, submit_hidden_form(*confirmation, "/device"));
  if (done->status != 200 || done->body.find("Sign-in Success") == std::string::npos) {
    return std::unexpected("the device sign-in ended at " + done->url + " with status " + std::to_string(done->status) +
                           ": " + done->body.substr(0, 400));
  }
  return {};
}

ruvo::Result<OidcTestUser::Page, std::string> OidcTestUser::visit(platform::HttpRequest request) {
  // Bounds the walk at 20 requests, so a redirect loop ends in an error.
  for (int hop = 0; hop < 20; ++hop) {
    request.headers.emplace_back("Cookie", cookie_header(request.url));
    auto response = client_.send(request);
    if (!response) return std::unexpected(request.url + ": " + response.error().message);
    // Cookies are stored before the redirect is followed, because the next request may need them.
    keep_cookies(*response, request.url);
    const auto location = response->header("location");
    if (response->status < 300 || response->status > 399 || !location) {
      return Page{response->status, request.url, {}, std::move(response->body)};
    }
    std::string next = location->starts_with("/") ? origin_ + *location : *location;
    if (!next.starts_with(origin_ + "/")) return Page{response->status, request.url, next, std::move(response->body)};
    // Starting from an empty request drops the form body and the old Cookie header, so a redirect
    // after a post is fetched like a plain visit.
    request = {};
    request.url = std::move(next);
  }
  return std::unexpected("too many redirects");
}

ruvo::Result<OidcTestUser::Page, std::string> OidcTestUser::submit_hidden_form(
    const Page& page, const std::string& action_path, std::vector<std::pair<std::string, std::string>> extra) {
  // Matches only this exact attribute order and spelling; inputs written differently are not
  // submitted.
  static const std::regex hidden(R"re(<input type="hidden" name="([^"]*)" value="([^"]*)"/>)re");
  std::vector<std::pair<std::string, std::string>> fields;
  for (std::sregex_iterator it(page.body.begin(), page.body.end(), hidden), end; it != end; ++it) {
    fields.emplace_back(html_unescape((*it)[1]), html_unescape((*it)[2]));
  }
  if (fields.empty()) return std::unexpected("no form on " + page.url + ": " + page.body.substr(0, 400));
  fields.insert(fields.end(), extra.begin(), extra.end());
  return visit(platform::HttpRequest::post_form(origin_ + action_path, fields));
}

std::string OidcTestUser::cookie_header(const std::string& url) const {
  const auto path = path_of(url);
  std::string header;
  for (const auto& [key, cookie] : cookies_) {
    // A cookie for "/auth" goes to "/auth/x" but not to "/token".
    if (!path.starts_with(cookie.path)) continue;
    if (!header.empty()) header += "; ";
    header += key.first + "=" + cookie.value;
  }
  return header;
}

void OidcTestUser::keep_cookies(const platform::HttpResponse& response, const std::string& url) {
  for (const auto& [name, value] : response.headers) {
    // Relies on the response listing header names in lower case.
    if (name != "set-cookie") continue;
    const auto first_end = value.find(';');
    const std::string pair = value.substr(0, first_end);
    const auto equals = pair.find('=');
    if (equals == std::string::npos) continue;
    Cookie cookie{pair.substr(equals + 1), path_of(url)};
    // A server deletes a cookie by sending it with an empty value, an expiry in 1970 or a zero
    // max-age; each of these erases the stored entry.
    bool expired = cookie.value.empty();
    for (auto at = first_end; at != std::string::npos;) {
      const auto next = value.find(';', at + 1);
      // The attribute lies between the semicolon at `at` and the next one, or the end of the
      // header for the last.
      const auto attribute = text::trim(value.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
      const auto lower = text::ascii_lower(attribute);
      // The name is compared in lower case, but the path is cut from the original text because
      // paths are case-sensitive.
      if (lower.starts_with("path=")) cookie.path = attribute.substr(5);
      if (lower.starts_with("expires=") && lower.find("1970") != std::string::npos) expired = true;
      if (lower == "max-age=0") expired = true;
      at = next;
    }
    // Built after the attributes are read, since they may change the path; cookies of one name
    // with different paths are kept side by side.
    const auto key = std::make_pair(pair.substr(0, equals), cookie.path);
    if (expired) {
      cookies_.erase(key);
    } else {
      cookies_[key] = std::move(cookie);
    }
  }
}

std::optional<std::string> query_parameter(const std::string& url, const std::string& name) {
  const auto question = url.find('?');
  if (question == std::string::npos) return std::nullopt;
  const auto query = std::string_view(url).substr(question + 1, url.find('#', question) - question - 1);
  std::size_t at = 0;
  // In "a=1&code=xy" (11 characters) the fields start at 0 and 4, then `at` becomes 12 and the
  // loop ends. The first match wins.
  while (at <= query.size()) {
    const auto end = std::min(query.find('&', at), query.size());
    const auto field = query.substr(at, end - at);
    const auto equals = field.find('=');
    if (text::form_decode(field.substr(0, equals)) == name) {
      // A name without "=" counts as present with an empty value, unlike an absent one, which
      // gives nullopt.
      return equals == std::string_view::npos ? std::string() : text::form_decode(field.substr(equals + 1));
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace ruvo::testing
