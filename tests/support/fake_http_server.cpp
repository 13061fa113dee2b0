#include "support/fake_http_server.hpp"

#include <stdexcept>

#include "text.hpp"

namespace ruvo::testing {

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  const auto it = headers.find(text::ascii_lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

FakeHttpServer::FakeHttpServer() {
  const auto handler = [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); };
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  server_.Put(".*", handler);
  server_.Patch(".*", handler);
  server_.Delete(".*", handler);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
  release();
  server_.stop();
  thread_.join();
}

std::string FakeHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHttpServer::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[{method, path}] = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeHttpServer::requests_to(const std::string& method, const std::string& path) const {
  std::vector<RecordedRequest> matching;
  for (auto& request : requests()) {
    if (request.method == method && request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

bool FakeHttpServer::wait_for_release(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return released_; });
}

void FakeHttpServer::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void FakeHttpServer::handle(const httplib::Request& request, httplib::Response& response) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    RecordedRequest recorded{request.method, request.path, request.body, {}};
    for (const auto& [name, value] : request.headers) recorded.headers.emplace(text::ascii_lower(name), value);
    requests_.push_back(std::move(recorded));
    changed_.notify_all();
    if (const auto it = routes_.find({request.method, request.path}); it != routes_.end()) handler = it->second;
  }
  if (handler) {
    handler(request, response);
  } else {
    response.status = 404;
    response.set_content("not found", "text/plain");
  }
}

}  // namespace ruvo::testing
