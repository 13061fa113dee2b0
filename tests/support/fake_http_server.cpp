/*
 * Runs a cpp-httplib server on its own thread and sends each method's requests through handle(),
 * which records the request and then picks a route, the unrouted answer or 404. Routes, recorded
 * requests and the two flags are shared between the test and the server's threads under one mutex.
 * One condition variable serves all waits (for requests, for release and for the end of a delay),
 * so each change wakes every waiter and each checks its own predicate.
 */
#include "support/fake_http_server.hpp"

#include <algorithm>
#include <stdexcept>

#include <sys/socket.h>

#include "base/text.hpp"

namespace ruvo::testing {

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  // handle() stores names in lower case, so the lookup ignores the case of `name`. For a repeated
  // header only one of its values is returned.
  const auto it = headers.find(text::ascii_lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

FakeHttpServer::FakeHttpServer(FakeHttpServerOptions options) {
  if (options.tls) {
    auto server = std::make_unique<httplib::SSLServer>(options.tls->certificate_file.c_str(), options.tls->key_file.c_str());
    if (!server->is_valid()) throw std::runtime_error("the TLS server refused its certificate or key");
    server_ = std::move(server);
    tls_ = true;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  server_->set_tcp_nodelay(options.tcp_nodelay);
  // The library's default on Linux is SO_REUSEPORT alone, which lets a second server bind a port already taken and
  // refuses one whose earlier connections still wait out TIME_WAIT. A fixed port needs the opposite of both.
  server_->set_socket_options([](int socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const auto handler = [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
  if (options.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    // A failed bind becomes -1, so both ways of binding share the check below.
    port_ = server_->bind_to_port("127.0.0.1", options.port) ? options.port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
  // The socket is already bound, so the port is known before the thread starts. The constructor
  // returns only once the server runs, so a test can connect at once.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(mutex_);
    // Both flags are set before stop() and join(): a handler held in wait_for_release() or a
    // canned delay would otherwise keep the join waiting until its limit.
    stopping_ = true;
    released_ = true;
    changed_.notify_all();
  }
  server_->stop();
  thread_.join();
}

std::string FakeHttpServer::url() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }

void FakeHttpServer::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[{method, path}] = std::move(handler);
}

void FakeHttpServer::answer(const std::string& method, const std::string& path, CannedResponse response) {
  // The response is moved into the handler and lives as long as the route; the delay needs `this`
  // for the shared mutex and condition.
  route(method, path, [this, canned = std::move(response)](const httplib::Request&, httplib::Response& out) {
    send_canned(canned, out);
  });
}

void FakeHttpServer::answer_unrouted(CannedResponse response) {
  std::lock_guard lock(mutex_);
  unrouted_ = std::move(response);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeHttpServer::requests_to(const std::string& method, const std::string& path) const {
  std::vector<RecordedRequest> matching;
  // requests() returns a copy, so moving entries out of it leaves the server's record intact.
  for (auto& request : requests()) {
    if (request.method == method && request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

bool FakeHttpServer::wait_for_release(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The release is lasting: once released_ is set, later calls return true at once. The destructor
  // sets it too, so true can also mean that the server is ending.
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
  std::optional<CannedResponse> fallback;
  {
    std::lock_guard lock(mutex_);
    RecordedRequest recorded{request.method, request.path, request.body, {}, request.target};
    for (const auto& [name, value] : request.headers) recorded.headers.emplace(text::ascii_lower(name), value);
    requests_.push_back(std::move(recorded));
    // The request is recorded and announced before it is answered, so wait_for_requests() can
    // return while the handler is still blocked.
    changed_.notify_all();
    // The handler is copied so that it can run after the lock is gone. Handlers may call
    // wait_for_release() or send_canned(), which take the same mutex, and a route replaced
    // meanwhile does not disturb a running one.
    if (const auto it = routes_.find({request.method, request.path}); it != routes_.end()) handler = it->second;
    fallback = unrouted_;
  }
  if (handler) {
    handler(request, response);
  } else if (fallback) {
    send_canned(*fallback, response);
  } else {
    response.status = 404;
    response.set_content("not found", "text/plain");
  }
}

void FakeHttpServer::send_canned(const CannedResponse& canned, httplib::Response& response) {
  if (canned.delay.count() > 0) {
    std::unique_lock lock(mutex_);
    // Waits for stopping_ and not released_, so release() does not shorten a delay.
    changed_.wait_for(lock, canned.delay, [&] { return stopping_; });
  }
  response.status = canned.status;
  for (const auto& [name, value] : canned.headers) response.set_header(name, value);
  // oversize_bytes is tested first and wins when cut_after is set as well.
  if (canned.oversize_bytes) {
    const std::size_t total = *canned.oversize_bytes;
    // In large chunks: the bodies are many MiB, and a test of the reader's byte bound should not spend its time on
    // the framing of thousands of small ones.
    constexpr std::size_t kChunk = std::size_t(1) << 20;
    // One shared block serves every chunk, so memory stays at 1 MiB at most whatever the total.
    // For 2.5 MiB the provider is called at offsets 0, 1 and 2 MiB, and the last write is cut to
    // 0.5 MiB.
    auto filler = std::make_shared<const std::string>(std::min(kChunk, total), 'x');
    response.set_chunked_content_provider(canned.content_type, [total, filler](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= total) {
        sink.done();
        return true;
      }
      return sink.write(filler->data(), std::min(filler->size(), total - offset));
    });
  } else if (canned.cut_after) {
    auto body = std::make_shared<const std::string>(canned.body);
    // A cut beyond the body is clamped to its size, and the body then arrives whole. With 10 bytes
    // and a cut of 4, a length of 10 is announced, 4 bytes are sent, and the call at offset 4
    // returns false.
    const std::size_t cut = std::min(*canned.cut_after, body->size());
    response.set_content_provider(body->size(), canned.content_type,
                                  [body, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                    if (offset >= cut) return false;  // drops the connection mid-body
                                    return sink.write(body->data() + offset, std::min(length, cut - offset));
                                  });
  } else {
    response.set_content(canned.body, canned.content_type);
  }
}

std::string json_text_of_size(std::size_t size) {
  if (size < 2) throw std::invalid_argument("a JSON string needs at least its two quotes");
  // The two quotes count towards the size: 5 gives three filler letters between quotes, and 2
  // gives an empty JSON string.
  return "\"" + std::string(size - 2, 'a') + "\"";
}

}  // namespace ruvo::testing
