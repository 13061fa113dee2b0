#pragma once
// One live, initialised session with a tool server: the opening handshake, request ids from 1, a time limit on every
// request, and replies turned into records or McpErrors. A client is used from one thread at a time; dropping it
// drops its transport (a stdio server's process group is killed).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "mcp/json_rpc.hpp"
#include "mcp/records.hpp"
#include "mcp/server_config.hpp"
#include "mcp/transport.hpp"

namespace ruvo::mcp {

inline constexpr const char* kProtocolVersion = "2024-11-05";
inline constexpr const char* kClientName = "ruvo-vessa";

// When the client last exchanged with its server successfully; shared with whoever watches its health.
struct ActivityClock {
  mutable std::shared_mutex mutex;
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();

  std::chrono::steady_clock::time_point get() const;
  void touch();
};

class McpClient {
 public:
  // A client over a transport that is already connected; not initialised yet. `stop` ends any request at once.
  McpClient(std::unique_ptr<McpTransport> transport, std::uint64_t timeout_secs, std::stop_token stop = {});

  // Creates the server's transport, connects it, runs the handshake. Logs the attempt under
  // "ruvo_vevudo::mcp_integration". On failure nothing is left running.
  static McpResult<std::unique_ptr<McpClient>> connect(const std::string& name, const McpServerConfig& config,
                                                       std::stop_token stop = {});

  // The handshake: "initialize" (protocol "2024-11-05", client "ruvo-vessa" and the program's version), then
  // "notifications/initialized".
  McpResult<void> initialize();
  McpResult<std::vector<Tool>> list_tools();
  // A tool's own failure (isError) is a result, not an error.
  McpResult<ToolResult> call_tool(const std::string& name, const Json& arguments);
  McpResult<std::vector<Resource>> list_resources();
  McpResult<Resource> read_resource(const std::string& uri);
  // Unhealthy before initialize; healthy without a request when the server offers no tools; otherwise lists them.
  bool health_check();
  // Whether the server announced a changed tool list since the last call (see McpTransport).
  bool take_tools_list_changed() { return transport_->take_tools_list_changed(); }
  // Closes the transport; the client stays usable only for being dropped.
  McpResult<void> close();

  bool initialized() const { return initialized_; }
  const std::optional<ServerCapabilities>& capabilities() const { return capabilities_; }
  std::uint64_t timeout_secs() const { return timeout_secs_; }
  std::int64_t next_id() const { return next_id_; }
  std::shared_ptr<ActivityClock> last_activity() const { return last_activity_; }
  McpTransport& transport() { return *transport_; }

 private:
  McpResult<JsonRpcResponse> request(std::string method, std::optional<Json> params);
  // A list request followed through its pages ("nextCursor"), at most 100 of them.
  template <typename T, typename Read>
  McpResult<std::vector<T>> list_pages(const char* method, Read read);
  RequestLimits limits() const;

  std::unique_ptr<McpTransport> transport_;
  std::uint64_t timeout_secs_;
  std::stop_token stop_;
  std::optional<ServerCapabilities> capabilities_;
  bool initialized_ = false;
  std::int64_t next_id_ = 1;
  std::shared_ptr<ActivityClock> last_activity_ = std::make_shared<ActivityClock>();
};

// Durations in log lines: the largest of s, ms, µs and ns in which the value is at least 1 (ns for zero), with the
// remaining digits after a point when they are not all zero (1.5s, 12.034ms, 350µs, 0ns).
std::string short_duration(std::chrono::nanoseconds duration);

}  // namespace ruvo::mcp
