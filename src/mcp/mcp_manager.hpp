#pragma once
// The tool-server manager: connected Model Context Protocol servers, their tools and resources, and a health monitor.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "json.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/server_config.hpp"
#include "runtime/runtime.hpp"
#include "result.hpp"

namespace ruvo::mcp_integration {

using mcp::McpClient;
using mcp::McpServerConfig;

struct McpConfig {
  std::vector<McpServerConfig> servers;
  bool builtin_server_enabled = true;
  std::uint16_t builtin_server_port = 9846;
  // Pause between two passes of the health monitor (at least one second).
  std::uint64_t health_check_interval_secs = 0;
};

struct ToolRegistry {
  std::map<std::string, Json> tools;                            // tool name -> description
  std::map<std::string, std::vector<std::string>> server_tools;  // server -> its tool names
};

class McpManager {
 public:
  explicit McpManager(McpConfig config) : config_(std::move(config)) {}

  const McpConfig& config() const { return config_; }

  std::vector<std::string> connected_server_names() const;
  std::size_t tool_count() const;
  ruvo::Result<void, std::string> disconnect_server(const std::string& name);
  // The manager's part of the shutdown sequence: stop monitoring, disconnect every server, empty registry and cache.
  void shutdown();

 private:
  friend void initialize_mcp_manager(std::shared_ptr<McpManager>, std::stop_token);
  McpConfig config_;
  mutable std::shared_mutex clients_mutex_;
  std::map<std::string, std::shared_ptr<McpClient>> clients_;
  mutable std::shared_mutex registry_mutex_;
  ToolRegistry registry_;
  mutable std::shared_mutex cache_mutex_;
  std::map<std::string, Json> resource_cache_;
  std::mutex monitor_mutex_;
  std::optional<runtime::TaskHandle> health_monitor_;
};

// The background start-up task: connects the configured (and built-in) servers and starts the health monitor.
void initialize_mcp_manager(std::shared_ptr<McpManager> manager, std::stop_token stop);

}  // namespace ruvo::mcp_integration
