#pragma once
// A scripted AI backend on 127.0.0.1 that speaks the backend's wire format: the health path, the chat-completions
// path (a streamed answer of server-sent events written piece by piece as scripted, or a one-shot answer), the local
// plain chat path and the project-loaded notice. With `gateway` the paths are the gateway's ("/v1/customer/...").
// Every request is recorded by the underlying FakeHttpServer.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_http_server.hpp"

namespace ruvo::testing {

// A streamed answer: status and headers, then the body in these pieces, each written (and sent) on its own.
struct ScriptedStream {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> pieces;
  // Waited before every piece after the first (and before the end).
  std::chrono::milliseconds pause{0};
  // Drop the connection after the last piece instead of ending the body.
  bool cut_after_last = false;
  std::string content_type = "text/event-stream";
  // Called on the server's thread right before piece `index` is handed to the connection (for timing).
  std::function<void(std::size_t index)> before_piece;
};

// "data: {text}\n\n": one server-sent event line and its blank line.
std::string sse_data(std::string_view data);
// The data line of a chat event carrying one piece of text: {"choices":[{"delta":{"content":...}}]}.
std::string sse_text_event(std::string_view content);
// The stream's text cut into pieces of `size` bytes (the last may be shorter), regardless of lines or characters.
std::vector<std::string> cut_into_pieces(std::string_view text, std::size_t size);

struct ScriptedAiBackendOptions {
  FakeHttpServerOptions server;
  bool gateway = false;  // answer on the gateway's paths
};

class ScriptedAiBackend {
 public:
  explicit ScriptedAiBackend(ScriptedAiBackendOptions options = {});

  std::string url() const { return server_.url(); }
  int port() const { return server_.port(); }
  FakeHttpServer& server() { return server_; }

  std::string health_path() const;
  std::string completions_path() const;

  void set_health_status(int status);
  // The answer to requests with "stream": true.
  void set_stream(ScriptedStream stream);
  // The answer to requests without it (one-shot completions).
  void set_completion(CannedResponse response);
  // Answers to those requests in turn (an agent's cycles); the last one stays.
  void set_completions(std::vector<CannedResponse> responses);
  // The answer of the local "/chat" path.
  void set_chat(CannedResponse response);

  std::vector<RecordedRequest> completion_requests() const { return server_.requests_to("POST", completions_path()); }

 private:
  bool gateway_;
  FakeHttpServer server_;
  mutable std::mutex mutex_;
  int health_status_ = 200;
  ScriptedStream stream_;
  std::vector<CannedResponse> completions_;  // the next answer first
  CannedResponse chat_;
};

}  // namespace ruvo::testing
