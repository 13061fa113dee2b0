#pragma once
// The loopback HTTP server that receives a provider's sign-in redirect: GET (and HEAD) "/auth/callback" on
// 127.0.0.1, answered with one of two fixed pages.
//
// The listener binds with SO_REUSEADDR alone (no SO_REUSEPORT, which would let another local program bind the same
// port and receive the code) and a backlog of 128. One thread serves every connection without blocking on any:
// each connection serves one request, must deliver its whole request head within a few seconds of being accepted,
// and at most a bounded number are held at once (a new one pushes out the oldest). So no local program can hold
// up the real callback or pile up descriptors, however many connections it opens or however slowly it writes.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include "base/result.hpp"

namespace ruvo::auth {

inline constexpr int kCallbackPort = 9845;
inline constexpr const char* kCallbackPath = "/auth/callback";

// The success and failure pages, as sent (CRLF line ends).
const std::string& callback_success_page();
const std::string& callback_failure_page();

struct CallbackServerLimits {
  // From acceptance until the request head (the callback is a GET without a body) has arrived and been answered.
  std::chrono::milliseconds request_deadline{std::chrono::seconds(3)};
  // Connections held at once.
  std::size_t max_connections = 32;
  // The longest request head read.
  std::size_t max_head_bytes = 16 * 1024;
};

// The limits servers started from now on use: the defaults above unless a test installed others.
CallbackServerLimits callback_server_limits();
// Tests only; none restores the defaults.
void set_callback_server_limits(std::optional<CallbackServerLimits> limits);

class CallbackServer {
 public:
  // The query of one callback (a key given twice counts with its last value); true answers the success page with
  // 200, false the failure page with 400.
  using Handler = std::function<bool(const std::map<std::string, std::string>& query)>;

  // Binds 127.0.0.1:port and serves on a thread of its own; the system's text when the port cannot be bound. A
  // callback query that does not read is answered 400, text/plain "Failed to deserialize query string: {}".
  static ruvo::Result<std::shared_ptr<CallbackServer>, std::string> start(int port, Handler handler,
                                                                          CallbackServerLimits limits = callback_server_limits());

  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;
  ~CallbackServer();

  // Closes the listener at once (nothing is accepted once this returns); a request being answered finishes, the
  // other connections are closed. Any thread, a handler's included; more than once is fine.
  void stop();
  // Ready once serving has ended (listener closed, every request answered).
  std::shared_future<void> ended() const { return ended_; }

 private:
  struct Impl;
  explicit CallbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::shared_future<void> ended_;
};

}  // namespace ruvo::auth
