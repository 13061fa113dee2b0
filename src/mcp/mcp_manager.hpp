#pragma once
// The tool-server manager: the configured servers (plus the built-in one on the local AI backend), their connection
// records, the tool registry, a short-lived resource cache and the health monitor that reconnects servers.
//
// Locks (never two of them taken the other way round; a client's exchange mutex is always the innermost):
// - the server table: readers (snapshots, name lists) share it; bookkeeping takes it alone. Tool calls and the
//   resource commands hold it alone for their whole exchange, so they run one at a time across all servers.
//   Connecting and the health monitor hold it only to read or change records, never across a request to a server
//   or the start of a child process, so snapshots never wait for a retry cycle.
// - each client's exchange mutex: one request at a time per client (a client is not shared between threads).
// - the tool registry (tool_registry.hpp) and the resource cache: taken only after the table is released.
// - the membership mutex, outermost: a server's record and its registered tools come and go together.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/server_config.hpp"
#include "mcp/tool_registry.hpp"
#include "runtime/runtime.hpp"

namespace ruvo::mcp {

using MonotonicTime = std::chrono::steady_clock::time_point;

struct McpConfig {
  std::vector<McpServerConfig> servers;
  bool builtin_server_enabled = true;
  std::uint16_t builtin_server_port = 9846;
  // Pause between two passes of the health monitor (at least one second).
  std::uint64_t health_check_interval_secs = 0;
};

enum class ConnectionState { disconnected, connecting, connected, reconnecting, failed };
// "Disconnected", "Connecting", "Connected", "Reconnecting", "Failed".
const char* state_name(ConnectionState state);

// One live, initialised client, shared by the server table and whoever is exchanging with its server.
struct ClientSlot {
  std::mutex exchange;  // held for every request to the server
  std::unique_ptr<McpClient> client;
  std::optional<mcp::ServerCapabilities> capabilities;  // as the handshake announced them; fixed afterwards
  std::stop_source stop;                                // ends the client's requests (the manager's shutdown)
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_shutdown;
};

struct ServerConnection {
  McpServerConfig config;
  std::shared_ptr<ClientSlot> client;  // absent until the first successful attempt, replaced by every later one
  ConnectionState state = ConnectionState::connecting;
  std::optional<MonotonicTime> last_connected;
  std::optional<std::string> last_error;
  std::uint32_t retry_count = 0;  // failed attempts of the current or last cycle
  // The current down period's failures were logged at their level, by a retry cycle and by the health monitor: their
  // repeats go to DEBUG until a success says the server is back, so a server that stays down does not fill the log.
  bool outage_reported = false;
  bool monitor_reported = false;
};

// The page's snapshot of one server's connection.
struct ConnectionInfo {
  std::string name;
  std::string url;
  ConnectionState state = ConnectionState::connecting;
  std::optional<std::uint64_t> last_connected;  // whole seconds since the last successful connection
  std::optional<std::string> last_error;
  std::uint32_t retry_count = 0;
  std::optional<mcp::ServerCapabilities> capabilities;
};

ConnectionInfo connection_info(const ServerConnection& record, MonotonicTime now);
// Members name, url, state, last_connected, last_error, retry_count, capabilities, in this order.
Json to_json(const ConnectionInfo& info);

// The pause before the attempt after failure number `attempt` (from 1): initial × multiplier^(attempt − 1), capped
// at the maximum (a NaN product gives the maximum), whole milliseconds (negative or NaN gives none).
std::chrono::milliseconds retry_pause(const McpServerConfig& config, std::uint32_t attempt);

// What the manager takes from its surroundings; tests replace them.
struct ManagerHooks {
  std::function<MonotonicTime()> now;  // the monotonic clock (last_connected, the resource cache, call latency)
  // Waits `pause` (retry pauses, the monitor's period); false when `stop` fired first.
  std::function<bool(std::chrono::milliseconds pause, std::stop_token stop)> sleep;
  // Runs in call_tool between finding the tool's server in the registry and taking the server table's lock, where a
  // disconnect may still remove that server.
  std::function<void(const std::string& server)> owner_found;
};

class McpManager : public std::enable_shared_from_this<McpManager> {
 public:
  static constexpr std::chrono::seconds kResourceTtl{300};

  explicit McpManager(McpConfig config, ManagerHooks hooks = {});
  ~McpManager();
  McpManager(const McpManager&) = delete;
  McpManager& operator=(const McpManager&) = delete;

  const McpConfig& config() const { return config_; }

  // Adds and connects every configured server (and the built-in one) one after another, then starts the health
  // monitor. Single servers that stay unreachable are logged, never an error. `stop` aborts it between steps.
  McpResult<void> initialize(std::stop_token stop = {});
  // Brings the named server to Connected with retries and pauses, then registers its tools.
  McpResult<void> connect_server_with_retry(const std::string& name, std::stop_token stop = {});
  // One pass of the health monitor over every record.
  void health_monitor_pass(std::stop_token stop = {});
  // Removes the server's tools and its record and closes its client; never fails.
  void disconnect_server(const std::string& name);
  // Stops the monitor and every request in flight, disconnects every server, empties the registry and the cache.
  void shutdown();
  // The first half of shutdown, without its log lines: stops every request in flight and ends the health monitor,
  // waiting for it. For owners that go away without the shutdown sequence; the manager stays usable for snapshots.
  void stop_background_work();

  const ToolRegistry& registry() const { return registry_; }
  // Calls the tool on the server that registered it and updates the tool's statistics on success.
  McpResult<mcp::ToolResult> call_tool(const std::string& tool, const Json& arguments);

  std::optional<ConnectionInfo> server_info(const std::string& name) const;
  std::vector<ConnectionInfo> connection_info() const;
  bool is_connected() const;
  std::vector<std::string> server_names() const;

  // The resources of every server that announces them; a server that fails is logged and left out.
  std::vector<mcp::Resource> list_resources();
  // From the cache while an entry for `uri` is at most five minutes old; otherwise from the first server that has it.
  McpResult<mcp::Resource> read_resource(const std::string& uri);

 private:
  friend void run_health_monitor(std::weak_ptr<McpManager> manager, std::stop_token stop);
  struct CachedResource {
    mcp::Resource resource;
    MonotonicTime cached_at;
    std::chrono::nanoseconds ttl;
  };

  // One connection attempt; on success the new client is in the record (state Connected) and the answer says whether
  // that ended a down period whose failures were logged.
  McpResult<bool> connect_client(const std::string& name, const McpServerConfig& config, std::stop_token stop);
  // Lists the server's tools on this client and registers them while the record still holds it; `replace` first drops
  // the server's earlier tools (a changed list).
  McpResult<void> register_server_tools(const std::string& name, const std::shared_ptr<ClientSlot>& slot,
                                        bool replace);
  // Whether the record's current down period was already logged by a retry cycle (none for a record that is gone).
  bool outage_reported(const std::string& name) const;
  // True the first time the health monitor reports the current down period (and for a record that is gone).
  bool first_monitor_report(const std::string& name);
  void start_health_monitor();
  bool sleep(std::chrono::milliseconds pause, std::stop_token stop) const;
  MonotonicTime now() const;

  McpConfig config_;
  ManagerHooks hooks_;
  std::stop_source shutdown_;  // fired once by shutdown(): ends every request of every client

  // Held by disconnect_server and by the registration after a connection, so that the registry never keeps the
  // tools of a server whose record is gone. Outermost: taken before the table or the registry, never under them.
  std::mutex membership_mutex_;
  mutable std::shared_mutex table_mutex_;
  std::map<std::string, ServerConnection> servers_;

  ToolRegistry registry_;

  mutable std::shared_mutex cache_mutex_;
  std::map<std::string, CachedResource> cache_;

  std::mutex monitor_mutex_;
  std::optional<runtime::TaskHandle> health_monitor_;
};

// The body of the health-monitor task: a pass every configured interval (at least a second) until stopped or the
// manager is gone.
void run_health_monitor(std::weak_ptr<McpManager> manager, std::stop_token stop);

// The background start-up task: runs the manager's initialisation and logs how it went.
void initialize_mcp_manager(std::shared_ptr<McpManager> manager, std::stop_token stop);

}  // namespace ruvo::mcp
