#pragma once
// A small HTTP or HTTPS server on 127.0.0.1 for tests of HTTP clients. Every request it receives is recorded with its
// raw request target (percent-escapes as sent), method, headers and body. It answers with route handlers, with
// canned responses (status, headers, body, a delay, a body cut off after the headers, an oversize streamed body), or
// 404.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/eventually.hpp"
#include "support/loopback_port.hpp"

namespace ruvo::testing {

struct RecordedRequest {
  std::string method;
  std::string path;    // decoded by cpp-httplib, without the query
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string target;  // the request target exactly as sent: path and query, "%2F" left as it is

  std::optional<std::string> header(const std::string& name) const;
};

// The certificate and key a TLS server presents (PEM files).
struct TlsIdentity {
  std::filesystem::path certificate_file;
  std::filesystem::path key_file;
};

struct FakeHttpServerOptions {
  std::optional<TlsIdentity> tls;  // serve HTTPS with this identity
  int port = 0;                    // 0: any free loopback port; tests of a fixed port must hold its CTest lock
  // Send small writes at once (TCP_NODELAY), as streaming servers do; otherwise a piece written right after the
  // response head may wait for the peer's acknowledgement.
  bool tcp_nodelay = false;
};

struct CannedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  // Waited before anything is sent; ends early when the server stops.
  std::chrono::milliseconds delay{0};
  // Announce the whole body's length, send only this many bytes of it, then close the connection.
  std::optional<std::size_t> cut_after;
  // Instead of `body`, stream this many filler bytes ('x') in chunks, without announcing a length.
  std::optional<std::size_t> oversize_bytes;
};

class FakeHttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit FakeHttpServer(FakeHttpServerOptions options = {});
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  bool tls() const { return tls_; }
  // "http://127.0.0.1:PORT", or "https://127.0.0.1:PORT" for a TLS server.
  std::string url() const;

  // Route on method and decoded path; the latest route for a pair wins.
  void route(const std::string& method, const std::string& path, Handler handler);
  void answer(const std::string& method, const std::string& path, CannedResponse response);
  // The answer to requests no route matches (404 "not found" until set).
  void answer_unrouted(CannedResponse response);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path) const;

  // Blocks a handler until release() or the server's end; true when released, false on `limit`.
  bool wait_for_release(std::chrono::milliseconds limit = kHangGuard);
  void release();

  // Waits until `count` requests have been recorded; false on `limit`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = kHangGuard) const;

 private:
  void handle(const httplib::Request& request, httplib::Response& response);
  void send_canned(const CannedResponse& canned, httplib::Response& response);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
  bool tls_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::optional<CannedResponse> unrouted_;
  std::vector<RecordedRequest> requests_;
  bool released_ = false;
  bool stopping_ = false;
};

// A JSON text of exactly `size` bytes (a string of filler; at least 2).
std::string json_text_of_size(std::size_t size);

}  // namespace ruvo::testing
