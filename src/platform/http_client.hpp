#pragma once
// A small HTTP client over libcurl, shared by every outgoing HTTP caller (AI backend, sign-in, providers, updates).
//
// Each send() uses its own easy handle, so one client may be used from any number of threads at once. A client made
// with `idle_connections` keeps that many finished connections open (shared by its copies) and sends later
// requests over them, saving the TCP and TLS set-up; otherwise every request opens its own. Redirects are
// never followed (a 3xx comes back like any other status, so credentials never follow a redirect) and proxies are
// off, the environment's included: loopback traffic never leaves the machine.
//
// Requests are logged under "ruvo_vevudo::http" (DEBUG: method, address without query, status; TRACE: header names).
// Header values, query strings and bodies are never logged: they carry tokens and client secrets.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "base/result.hpp"

namespace ruvo::platform {

using Milliseconds = std::chrono::milliseconds;

struct HttpResponse {
  long status = 0;
  // Header names in lower case, values without surrounding blanks, in arrival order (the final response only).
  std::vector<std::pair<std::string, std::string>> headers;
  // The whole body, unless the request streamed it to on_body.
  std::string body;

  // The first header of that name (compared without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Replaces the client's whole-request limit for this request.
  std::optional<Milliseconds> timeout;
  // For answers that may stream for a long time: no whole-request limit, but one until the first response byte and
  // one on the silence between received bytes after it (both end the request with a timeout error).
  struct StreamLimits {
    Milliseconds first_byte;
    Milliseconds gap;
  };
  std::optional<StreamLimits> stream_limits;
  // Replaces the client's limit on a collected body.
  std::optional<std::size_t> max_body_bytes;
  // Called once the final status and headers have arrived, before any body byte; false stops the transfer.
  std::function<bool(const HttpResponse& head)> on_head;
  // Receives the body piece by piece instead of collecting it, each piece as soon as it was read (what one read
  // brought comes in one call, not one per HTTP chunk); false stops the transfer.
  std::function<bool(std::string_view piece)> on_body;
  // Polled while the request runs (at least every 50 ms); true abandons it.
  std::function<bool()> cancelled;

  // A POST of `json_text` with the content type "application/json".
  static HttpRequest post_json(std::string url, std::string json_text);
  // A POST of the fields, in their order, as "application/x-www-form-urlencoded".
  static HttpRequest post_form(std::string url, const std::vector<std::pair<std::string, std::string>>& fields);
};

// Form encoding (application/x-www-form-urlencoded): letters, digits and "*-._" stay, a space becomes "+", every
// other byte "%XX"; fields joined with "&" in their order.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);

enum class HttpErrorKind {
  connect,         // could not resolve or connect
  tls,             // the TLS handshake failed or the peer's certificate was not trusted
  timeout,         // a time limit ran out
  stopped,         // on_head or on_body asked to stop
  cancelled,       // the cancelled predicate answered true
  body_too_large,  // a collected body passed the client's limit
  other,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::other;
  std::string message;  // libcurl's description of the failure
  // The final status when the response head had arrived before the failure (a body cut off, too large, stopped);
  // 0 when no response arrived.
  long status = 0;
};

struct HttpClientOptions {
  std::optional<Milliseconds> timeout;          // from connecting until the body has been read
  std::optional<Milliseconds> connect_timeout;  // connection set-up alone
  std::optional<std::size_t> max_body_bytes;    // for collected bodies; streamed bodies are not limited
  std::string user_agent;                       // empty: no User-Agent header
  std::size_t idle_connections = 0;             // kept open for reuse; 0: none
};

class HttpConnectionPool;

class HttpClient {
 public:
  // Fails only when libcurl cannot be initialised.
  static ruvo::Result<HttpClient, std::string> create(HttpClientOptions options = {});

  // Sends the request and waits for the whole response (or its end through on_body). Any status is a response.
  ruvo::Result<HttpResponse, HttpError> send(const HttpRequest& request) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  explicit HttpClient(HttpClientOptions options);
  HttpClientOptions options_;
  std::shared_ptr<HttpConnectionPool> pool_;  // null without idle connections
};

// Sets libcurl (and the TLS library under it) up for the process, once; HttpClient::create does it too. A program
// calls it on its main thread before it starts background work that sends requests, so that the set-up never runs
// on a thread still busy with it while a short-lived process's exit handlers tear the same libraries down.
ruvo::Result<void, std::string> initialize_http_library();

// The standard reason phrase ("Service Unavailable"), or empty for an unknown code.
std::string_view reason_phrase(long status);
// The status as people read it: "503 Service Unavailable"; "599 <unknown status code>" for an unknown code.
std::string status_text(long status);

}  // namespace ruvo::platform
