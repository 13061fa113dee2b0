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
#include "runtime/runtime.hpp"

namespace ruvo::mcp_integration {

struct McpServerConfig {
  std::string name;
  Json settings;  // transport details; read by the tool-server client
};

struct McpConfig {
  std::vector<McpServerConfig> servers;
  bool builtin_enabled = true;
  std::uint16_t builtin_port = 9846;
};

// A connected tool server, as far as the manager needs it.
class McpClient {
 public:
  virtual ~McpClient() = default;
  virtual void close() = 0;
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
  std::expected<void, std::string> disconnect_server(const std::string& name);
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
