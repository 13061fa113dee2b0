#pragma once
// How requests reach a tool server: a child process's pipes (stdio_transport.hpp) or HTTP (http_transport.hpp).
// A transport belongs to one client, which uses it from one thread at a time.
#include <chrono>
#include <stop_token>

#include "mcp/json_rpc.hpp"

namespace ruvo::mcp {

// When a request must have ended. Running past `deadline` ends it with McpError::timeout(); a stop request ends it
// with a Connection error. Either way the exchange is abandoned where it stands.
struct RequestLimits {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::stop_token stop;
};

// The Connection text of a request ended by the stop token.
inline constexpr const char* kRequestStopped = "The request was stopped because the application is shutting down";

class McpTransport {
 public:
  virtual ~McpTransport() = default;

  virtual McpResult<JsonRpcResponse> send_request(JsonRpcRequest request, const RequestLimits& limits) = 0;
  // Transports without notifications discard them and succeed.
  virtual McpResult<void> send_notification(JsonRpcRequest notification, const RequestLimits& limits) {
    (void)notification;
    (void)limits;
    return {};
  }
  // Whether the server said its tool list changed ("notifications/tools/list_changed") since the last call; such a
  // notification is seen while a reply is awaited. Transports without notifications never see one.
  virtual bool take_tools_list_changed() { return false; }
  virtual McpResult<void> connect() = 0;
  virtual McpResult<void> close() = 0;
  virtual bool is_connected() const = 0;
};

}  // namespace ruvo::mcp
