#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <fmt/core.h>

#include "platform/curl_handles.hpp"
#include "platform/curl_library.hpp"
#include "platform/http_test_settings.hpp"
#include "platform/web_url.hpp"
#include "log/logging.hpp"
#include "base/text.hpp"
#include "base/result.hpp"

namespace ruvo::platform {
namespace {

// The multi handle stays attached to the easy handle until both are released; detach first, in that order.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {}
  ~Attached() { curl_library().multi_remove_handle(multi_, easy_); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

ruvo::Result<void, std::string> global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_library().global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) return std::unexpected(std::string(curl_library().easy_strerror(result)));
  return {};
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// What the callbacks of one transfer share.
struct Transfer {
  const HttpRequest* request = nullptr;
  std::optional<std::size_t> max_body;
  HttpResponse response;
  bool head_done = false;
  bool stopped = false;
  bool too_large = false;
  // Streamed body bytes read but not yet handed to on_body (see deliver_batch).
  std::string batch;
  // When the last response byte (header or body) arrived; unset before the first.
  std::optional<std::chrono::steady_clock::time_point> last_byte;
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  transfer.last_byte = std::chrono::steady_clock::now();
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) response or the final one starts; forget what came before.
    transfer.response.headers.clear();
    transfer.response.status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      long status = 0;
      for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) status = status * 10 + (line[i] - '0');
      transfer.response.status = status;
    }
    return length;
  }
  const auto content = trim_blanks(line);
  if (content.empty()) {
    // End of a header block: the final one when its status is not interim.
    if (transfer.response.status >= 200 && !transfer.head_done) {
      transfer.head_done = true;
      if (transfer.request->on_head && !transfer.request->on_head(transfer.response)) {
        transfer.stopped = true;
        return 0;
      }
    }
    return length;
  }
  const auto colon = content.find(':');
  if (colon == std::string_view::npos) return length;
  transfer.response.headers.emplace_back(text::ascii_lower(content.substr(0, colon)),
                                         std::string(trim_blanks(content.substr(colon + 1))));
  return length;
}

// A streamed body's bytes are handed on once per read rather than once per HTTP chunk: libcurl calls the write
// function for every chunk, and a streaming backend sends one small chunk per event, so a read of a few hundred
// events would otherwise cost as many calls (and the caller as many wake-ups of its own reader). A large read is
// handed on in pieces of this size, so the batch never holds much.
constexpr std::size_t kMaxBodyBatch = 256u << 10;
// Read size for streamed bodies: when the body has been waiting, fewer and larger reads take it in.
constexpr long kStreamReadBufferBytes = 128L << 10;

// Hands the bytes collected since the last call to on_body; false when it asked to stop.
bool deliver_batch(Transfer& transfer) {
  if (transfer.batch.empty()) return true;
  const bool go_on = transfer.request->on_body(transfer.batch);
  transfer.batch.clear();
  if (!go_on) transfer.stopped = true;
  return go_on;
}

size_t on_body_piece(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  transfer.last_byte = std::chrono::steady_clock::now();
  if (transfer.request->on_body) {
    transfer.batch.append(data, length);
    // A false answer makes libcurl end the transfer with a write error.
    if (transfer.batch.size() >= kMaxBodyBatch && !deliver_batch(transfer)) return 0;
    return length;
  }
  if (transfer.max_body && transfer.response.body.size() + length > *transfer.max_body) {
    transfer.too_large = true;
    return 0;
  }
  transfer.response.body.append(data, length);
  return length;
}

constexpr std::string_view kLogTarget = "ruvo_vevudo::http";

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::tls;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::timeout;
    default:
      return HttpErrorKind::other;
  }
}

// The address as it may appear in a log line: scheme, host, port and path. User information, the query and the
// fragment are left out, since they may carry credentials or one-time codes.
std::string loggable_address(const std::string& url) {
  const auto parsed = parse_curl_url(url, CURLU_NON_SUPPORT_SCHEME);
  if (!parsed) return "<unreadable address>";
  const auto scheme = curl_url_part(parsed.get(), CURLUPART_SCHEME);
  const auto host = curl_url_part(parsed.get(), CURLUPART_HOST);
  const auto port = curl_url_part(parsed.get(), CURLUPART_PORT);
  const auto path = curl_url_part(parsed.get(), CURLUPART_PATH);
  return fmt::format("{}://{}{}{}", scheme.value_or("?"), host.value_or("?"), port ? ":" + *port : std::string(),
                     path.value_or(""));
}

// What the installed test settings do to one request: a connect-to entry when its host is routed, a refusal when it
// is neither routed nor loopback.
struct TestRouting {
  std::string connect_to;  // "host:port:127.0.0.1:loopback_port", empty when not routed
  std::string refusal;     // non-empty: do not send
};

TestRouting route_for_tests(const HttpTestSettings& settings, const std::string& url) {
  const auto parsed = parse_curl_url(url, CURLU_NON_SUPPORT_SCHEME);
  if (!parsed) return {};  // libcurl refuses it itself
  const auto host = curl_url_part(parsed.get(), CURLUPART_HOST);
  const auto port_text = curl_url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host) return {};
  const int port = port_text ? std::atoi(port_text->c_str()) : 0;
  for (const auto& route : settings.routes) {
    if (text::iequals_ascii(route.host, *host) && route.port == port) {
      return {fmt::format("{}:{}:127.0.0.1:{}", *host, port, route.loopback_port), {}};
    }
  }
  if (is_loopback_host(*host)) return {};
  return {{}, fmt::format("The test network guard refused {}: it is neither loopback nor routed", *host)};
}

}  // namespace

// Idle multi handles, each holding the connection cache of the transfers it ran: a handle taken for a request offers
// its cached connection to it, and goes back with the request's connection once the request ends. One request uses
// a handle at a time; each keeps at most one connection, so the pool's size bounds the idle connections.
class HttpConnectionPool {
 public:
  explicit HttpConnectionPool(std::size_t size) : size_(size) {}

  CurlMultiPtr take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        // The most recently used one: its connection is the least likely to have been closed by the peer.
        auto multi = std::move(idle_.back());
        idle_.pop_back();
        return multi;
      }
    }
    CurlMultiPtr multi(curl_library().multi_init());
    if (multi) curl_library().multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, 1L);
    return multi;
  }

  void give_back(CurlMultiPtr multi) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < size_) idle_.push_back(std::move(multi));
  }

 private:
  const std::size_t size_;
  std::mutex mutex_;
  std::vector<CurlMultiPtr> idle_;
};

namespace {

// The multi handle of one request: the pool's when the client has one (returned at the end), else its own.
class MultiLease {
 public:
  explicit MultiLease(HttpConnectionPool* pool)
      : pool_(pool), multi_(pool ? pool->take() : CurlMultiPtr(curl_library().multi_init())) {}
  ~MultiLease() {
    if (pool_ && multi_) pool_->give_back(std::move(multi_));
  }
  MultiLease(const MultiLease&) = delete;
  MultiLease& operator=(const MultiLease&) = delete;
  CURLM* get() const { return multi_.get(); }

 private:
  HttpConnectionPool* pool_;
  CurlMultiPtr multi_;
};

}  // namespace

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)),
      pool_(options_.idle_connections > 0 ? std::make_shared<HttpConnectionPool>(options_.idle_connections) : nullptr) {}

ruvo::Result<void, std::string> initialize_http_library() {
  auto init = global_init();
  if (!init) return std::unexpected(fmt::format("Could not initialise libcurl: {}", init.error()));
  return {};
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

HttpRequest HttpRequest::post_json(std::string url, std::string json_text) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(json_text);
  return request;
}

HttpRequest HttpRequest::post_form(std::string url, const std::vector<std::pair<std::string, std::string>>& fields) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = form_urlencode(fields);
  return request;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto append_encoded = [](std::string& out, std::string_view text) {
    for (const unsigned char c : text) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
      }
    }
  };
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    append_encoded(body, name);
    body += '=';
    append_encoded(body, value);
  }
  return body;
}

ruvo::Result<HttpClient, std::string> HttpClient::create(HttpClientOptions options) {
  RUVO_RETURN_IF_ERROR(initialize_http_library());
  return HttpClient(std::move(options));
}

ruvo::Result<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  const CurlLibrary& curl = curl_library();
  CurlEasyPtr easy(curl.easy_init());
  MultiLease multi(pool_.get());
  if (!easy || !multi.get()) return std::unexpected(HttpError{HttpErrorKind::other, "Could not create an HTTP transfer"});
  CURL* h = easy.get();

  log::debug(kLogTarget, "{} {}", request.method, loggable_address(request.url));
  if (log::enabled(kLogTarget, log::Level::trace) && !request.headers.empty()) {
    std::string names;
    for (const auto& header : request.headers) names += (names.empty() ? "" : ", ") + header.first;
    log::trace(kLogTarget, "request headers: {}", names);
  }

  const auto test_settings = http_test_settings();
  CurlSlistPtr connect_to;
  if (test_settings) {
    auto routing = route_for_tests(*test_settings, request.url);
    if (!routing.refusal.empty()) {
      log::debug(kLogTarget, "{}", routing.refusal);
      return std::unexpected(HttpError{HttpErrorKind::connect, std::move(routing.refusal)});
    }
    if (!routing.connect_to.empty() && !append_curl_slist(connect_to, routing.connect_to.c_str())) {
      return std::unexpected(HttpError{HttpErrorKind::other, "Could not build the test route"});
    }
  }

  Transfer transfer;
  transfer.request = &request;
  transfer.max_body = request.max_body_bytes ? request.max_body_bytes : options_.max_body_bytes;
  char error_text[CURL_ERROR_SIZE] = {0};

  curl.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl.easy_setopt(h, CURLOPT_PROXY, "");
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_piece);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (connect_to) curl.easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  if (test_settings && test_settings->ca_file) {
    curl.easy_setopt(h, CURLOPT_CAINFO, test_settings->ca_file->c_str());
    curl.easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (!options_.user_agent.empty()) curl.easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  if (request.on_body) curl.easy_setopt(h, CURLOPT_BUFFERSIZE, kStreamReadBufferBytes);
  if (request.stream_limits) {
    // Watched in the transfer loop below instead of a whole-request limit.
  } else if (const auto limit = request.timeout ? request.timeout : options_.timeout) {
    // libcurl reads 0 as "no limit"; a zero limit means "already expired".
    curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<Milliseconds::rep>(1, limit->count())));
  }
  if (options_.connect_timeout) {
    curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<Milliseconds::rep>(1, options_.connect_timeout->count())));
  }

  if (request.method == "GET") {
    curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl.easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl.easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST") {
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl.easy_setopt(h, CURLOPT_POSTFIELDS, "");
  }

  CurlSlistPtr headers;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    const auto line = value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
    if (!append_curl_slist(headers, line.c_str())) {
      return std::unexpected(HttpError{HttpErrorKind::other, "Could not build request headers"});
    }
  }
  // No "Expect: 100-continue" round trip before bodies.
  (void)append_curl_slist(headers, "Expect:");
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (curl.multi_add_handle(multi.get(), h) != CURLM_OK) {
    return std::unexpected(HttpError{HttpErrorKind::other, "Could not start the HTTP transfer"});
  }
  Attached attached(multi.get(), h);

  // The multi interface lets the transfer be abandoned between waits of at most 50 ms.
  CURLcode result = CURLE_OK;
  bool done = false;
  const auto started = std::chrono::steady_clock::now();
  while (!done) {
    int running = 0;
    if (const auto rc = curl.multi_perform(multi.get(), &running); rc != CURLM_OK) {
      return std::unexpected(HttpError{HttpErrorKind::other, curl.multi_strerror(rc)});
    }
    // What this read brought goes out now, before the transfer's end or failure is looked at.
    if (!deliver_batch(transfer)) {
      log::debug(kLogTarget, "{} {} failed: the transfer was stopped", request.method, loggable_address(request.url));
      return std::unexpected(HttpError{HttpErrorKind::stopped, "the transfer was stopped",
                                       transfer.head_done ? transfer.response.status : 0});
    }
    int queued = 0;
    while (CURLMsg* message = curl.multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (request.cancelled && request.cancelled()) {
      return std::unexpected(HttpError{HttpErrorKind::cancelled, "the request was cancelled",
                                       transfer.head_done ? transfer.response.status : 0});
    }
    if (request.stream_limits) {
      const auto now = std::chrono::steady_clock::now();
      const auto& limits = *request.stream_limits;
      std::optional<std::string> expired;
      if (!transfer.last_byte && now - started > limits.first_byte) {
        expired = fmt::format("no response within {} ms", limits.first_byte.count());
      } else if (transfer.last_byte && now - *transfer.last_byte > limits.gap) {
        expired = fmt::format("no data received for {} ms", limits.gap.count());
      }
      if (expired) {
        log::debug(kLogTarget, "{} {} failed: {}", request.method, loggable_address(request.url), *expired);
        return std::unexpected(
            HttpError{HttpErrorKind::timeout, std::move(*expired), transfer.head_done ? transfer.response.status : 0});
      }
    }
    if (const auto rc = curl.multi_poll(multi.get(), nullptr, 0, 50, nullptr); rc != CURLM_OK) {
      return std::unexpected(HttpError{HttpErrorKind::other, curl.multi_strerror(rc)});
    }
  }

  if (result != CURLE_OK) {
    const long status_seen = transfer.head_done ? transfer.response.status : 0;
    HttpError error;
    if (transfer.too_large) {
      error = {HttpErrorKind::body_too_large, fmt::format("response body exceeds {} bytes", *transfer.max_body)};
    } else if (transfer.stopped) {
      error = {HttpErrorKind::stopped, "the transfer was stopped"};
    } else {
      error = {kind_of(result), error_text[0] != '\0' ? std::string(error_text) : std::string(curl.easy_strerror(result))};
    }
    error.status = status_seen;
    log::debug(kLogTarget, "{} {} failed: {}", request.method, loggable_address(request.url), error.message);
    return std::unexpected(std::move(error));
  }
  long status = 0;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) transfer.response.status = status;
  log::debug(kLogTarget, "{} {} answered {}", request.method, loggable_address(request.url), transfer.response.status);
  if (log::enabled(kLogTarget, log::Level::trace) && !transfer.response.headers.empty()) {
    std::string names;
    for (const auto& header : transfer.response.headers) names += (names.empty() ? "" : ", ") + header.first;
    log::trace(kLogTarget, "response headers: {}", names);
  }
  return std::move(transfer.response);
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string status_text(long status) {
  const auto reason = reason_phrase(status);
  return reason.empty() ? fmt::format("{} <unknown status code>", status) : fmt::format("{} {}", status, reason);
}

}  // namespace ruvo::platform
