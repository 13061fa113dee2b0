#pragma once
// A small HTTP server on 127.0.0.1 for tests of HTTP clients: routes are set per method and path, and every request
// it receives is recorded.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_port.hpp"

namespace ruvo::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case

  std::optional<std::string> header(const std::string& name) const;
};

class FakeHttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;

  // Unrouted requests are answered 404.
  void route(const std::string& method, const std::string& path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path) const;

  // Blocks a handler until release() or the server's end; true when released, false on `limit`.
  bool wait_for_release(std::chrono::milliseconds limit = std::chrono::seconds(30));
  void release();

  // Waits until `count` requests have been recorded; false on `limit`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  void handle(const httplib::Request& request, httplib::Response& response);

  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<RecordedRequest> requests_;
  bool released_ = false;
};

}  // namespace ruvo::testing
