#pragma once
// The loopback HTTP server that receives a provider's sign-in redirect: GET (and HEAD) "/auth/callback" on
// 127.0.0.1, answered with one of two fixed pages.
//
// The listener binds with SO_REUSEADDR alone (no SO_REUSEPORT, which would let another local program bind the same
// port and receive the code), each connection serves one request, and a connection that sends nothing is closed
// after a few seconds.
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include "result.hpp"

namespace ruvo::auth {

inline constexpr int kCallbackPort = 9845;
inline constexpr const char* kCallbackPath = "/auth/callback";

// The success and failure pages, as sent (CRLF line ends).
const std::string& callback_success_page();
const std::string& callback_failure_page();

class CallbackServer {
 public:
  // The query of one callback (a key given twice counts with its last value); true answers the success page with
  // 200, false the failure page with 400.
  using Handler = std::function<bool(const std::map<std::string, std::string>& query)>;

  // Binds 127.0.0.1:port and serves on a thread of its own; the system's text when the port cannot be bound.
  static ruvo::Result<std::shared_ptr<CallbackServer>, std::string> start(int port, Handler handler);

  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;
  ~CallbackServer();

  // Closes the listener at once (the port is free when this returns); requests being answered finish. Any thread,
  // a handler's included; more than once is fine.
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
