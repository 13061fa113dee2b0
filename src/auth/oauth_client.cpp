/*
 * Carries a provider sign-in from settings to tokens. build_oauth_client turns an OAuthConfig into
 * the OAuthClient the later calls take. pkce_challenge hashes the verifier for authorization_url,
 * and the same verifier must go to exchange_code once the code comes back. exchange_code and
 * refresh_access_token differ only in their form fields: both go through send_token_request, which
 * picks the client authentication, and read_token_reply, which sorts the answer into a TokenReply
 * or a TokenFailure. Nothing is kept between calls, so the caller holds the state, verifier and
 * tokens.
 */
#include "auth/oauth_client.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>
#include <vector>

#include "base/json.hpp"
#include "platform/curl_handles.hpp"
#include "log/logging.hpp"
#include "log/targets.hpp"
#include "base/result.hpp"

namespace ruvo::auth {
namespace {

// EVP_EncodeBlock writes four characters for each started group of three bytes plus a terminating
// NUL, so the buffer has one byte extra and is then cut to the returned length. For 32 bytes that
// is a 45-byte buffer and 44 characters; the url form drops the one "=" and leaves 43.
std::string base64(const unsigned char* data, std::size_t size, bool url) {
  std::string encoded(4 * ((size + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), data, static_cast<int>(size));
  encoded.resize(static_cast<std::size_t>(length));
  if (!url) return encoded;
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  for (auto& c : encoded) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return encoded;
}

bool absolute_url(const std::string& text) {
  auto url = platform::parse_curl_url(text);
  if (!url) return false;
  return platform::curl_url_part(url.get(), CURLUPART_HOST).has_value();
}

// Reads a token endpoint's answer: a 2xx JSON object with a string access_token and a token_type. An error field (as
// GitHub sends with status 200), a 400 or a 401 is a refusal; other statuses are the service's own trouble.
ruvo::Result<TokenReply, TokenFailure> read_token_reply(const ruvo::Result<platform::HttpResponse, platform::HttpError>& sent) {
  if (!sent) return std::unexpected(TokenFailure::request);
  // These two must be picked out before the general status test, which would report them as
  // unavailable and make a dead grant look like a passing outage.
  if (sent->status == 400 || sent->status == 401) return std::unexpected(TokenFailure::refused);
  if (!sent->success()) return std::unexpected(TokenFailure::unavailable);
  auto body = parse_outside_json(sent->body, "not JSON");
  if (!body || !body->is_object()) return std::unexpected(TokenFailure::unreadable);
  // Looked at before the token fields: a 200 reply holding only an error would otherwise come out
  // as unreadable.
  if (body->contains("error")) return std::unexpected(TokenFailure::refused);
  const auto access = body->find("access_token");
  const auto type = body->find("token_type");
  // token_type has to be a string, but its value is not compared with anything.
  if (access == body->end() || !access->is_string() || access->get<std::string>().empty() || type == body->end() ||
      !type->is_string()) {
    return std::unexpected(TokenFailure::unreadable);
  }
  TokenReply reply;
  reply.access_token = access->get<std::string>();
  if (auto refresh = body->find("refresh_token"); refresh != body->end() && !refresh->is_null()) {
    if (!refresh->is_string()) return std::unexpected(TokenFailure::unreadable);
    reply.refresh_token = refresh->get<std::string>();
  }
  if (auto lifetime = body->find("expires_in"); lifetime != body->end() && !lifetime->is_null()) {
    // Unsigned is tested first because is_number_integer is also true for unsigned values. A
    // lifetime above the int64 maximum is clamped to it, where a plain cast would turn it
    // negative; a fraction such as 3600.5 or a quoted number makes the reply unreadable.
    if (lifetime->is_number_unsigned()) {
      const auto value = lifetime->get<std::uint64_t>();
      reply.expires_in = value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                             ? std::numeric_limits<std::int64_t>::max()
                             : static_cast<std::int64_t>(value);
    } else if (lifetime->is_number_integer()) {
      reply.expires_in = lifetime->get<std::int64_t>();
    } else {
      return std::unexpected(TokenFailure::unreadable);
    }
  }
  return reply;
}

ruvo::Result<TokenReply, TokenFailure> send_token_request(const OAuthClient& client, const platform::HttpClient& http,
                                                           std::vector<std::pair<std::string, std::string>> fields) {
  // The id travels once: as a form field here, or inside the Basic header below when there is a
  // secret.
  if (!client.client_secret) fields.emplace_back("client_id", client.client_id);
  auto request = platform::HttpRequest::post_form(client.token_url, fields);
  request.headers.emplace_back("Accept", "application/json");
  if (client.client_secret) {
    // RFC 6749 2.3.1: each part form-encoded, then joined with ":" and base64-encoded.
    const auto id = platform::form_urlencode({{"", client.client_id}}).substr(1);
    // The empty field name leaves "=" in front of the encoded value, and substr(1) drops it. A ":"
    // inside either part is percent-encoded, so the joining colon stays the only one.
    const auto secret = platform::form_urlencode({{"", *client.client_secret}}).substr(1);
    const std::string pair = id + ":" + secret;
    request.headers.emplace_back(
        "Authorization", "Basic " + base64(reinterpret_cast<const unsigned char*>(pair.data()), pair.size(), false));
  }
  return read_token_reply(http.send(request));
}

}  // namespace

ruvo::Result<OAuthClient, std::string> build_oauth_client(const OAuthConfig& config) {
  const auto& info = git::provider_info(config.provider);
  const auto& endpoints = oauth_endpoints(config.provider);
  if (!absolute_url(endpoints.authorize_url)) return std::unexpected(std::string("Invalid auth URL"));
  if (!absolute_url(endpoints.token_url)) return std::unexpected(std::string("Invalid token URL"));
  log::info(log::targets::auth, "=== OAUTH CONFIG ===");
  log::info(log::targets::auth, "Provider: {}", info.display_name);
  log::info(log::targets::auth, "Client ID: {}", config.client_id);
  log::info(log::targets::auth, "Redirect URI: {}", config.redirect_uri);
  log::info(log::targets::auth, "====================");
  // Checked after the logging, so a rejected redirect address still shows up in the log; bad
  // endpoints return before it.
  if (!absolute_url(config.redirect_uri)) return std::unexpected(std::string("Invalid redirect URL"));
  return OAuthClient{config.provider, config.client_id, config.client_secret, endpoints.authorize_url,
                     endpoints.token_url, config.redirect_uri};
}

ruvo::Result<std::string, std::string> random_base64url(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return std::unexpected(std::string("The system's random source did not answer"));
  }
  return base64(random.data(), random.size(), true);
}

// The hash covers the verifier's characters as sent, not the bytes they decode to. A SHA-256
// digest has 32 bytes, so the challenge has 43 characters.
std::string pkce_challenge(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
  return base64(digest, length, true);
}

std::string authorization_url(const OAuthClient& client, const std::string& state, const std::string& challenge) {
  return client.authorize_url + "?" +
         platform::form_urlencode({{"response_type", "code"},
                                   {"client_id", client.client_id},
                                   {"state", state},
                                   {"code_challenge", challenge},
                                   {"code_challenge_method", "S256"},
                                   {"redirect_uri", client.redirect_uri},
                                   {"scope", oauth_endpoints(client.provider).scopes}});
}

// redirect_uri repeats the value given in authorization_url, and the verifier must be the one
// whose challenge went there; the provider checks both.
ruvo::Result<TokenReply, TokenFailure> exchange_code(const OAuthClient& client, const platform::HttpClient& http,
                                                      const std::string& code, const std::string& verifier) {
  return send_token_request(client, http,
                            {{"grant_type", "authorization_code"},
                             {"code", code},
                             {"redirect_uri", client.redirect_uri},
                             {"code_verifier", verifier}});
}

ruvo::Result<TokenReply, TokenFailure> refresh_access_token(const OAuthClient& client,
                                                             const platform::HttpClient& http,
                                                             const std::string& refresh_token) {
  return send_token_request(client, http, {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
}

}  // namespace ruvo::auth
