#include "mcp/mcp_manager.hpp"

#include "runtime/logging.hpp"
#include "result.hpp"

namespace ruvo::mcp_integration {
namespace {
constexpr std::string_view kTarget = "ruvo_vevudo::mcp_integration";
}

std::vector<std::string> McpManager::connected_server_names() const {
  std::shared_lock lock(clients_mutex_);
  std::vector<std::string> names;
  for (const auto& [name, client] : clients_) names.push_back(name);
  return names;
}

std::size_t McpManager::tool_count() const {
  std::shared_lock lock(registry_mutex_);
  return registry_.tools.size();
}

ruvo::Result<void, std::string> McpManager::disconnect_server(const std::string& name) {
  log::info(kTarget, "Disconnecting from MCP server '{}'", name);
  std::shared_ptr<McpClient> client;
  {
    std::unique_lock lock(clients_mutex_);
    auto it = clients_.find(name);
    if (it != clients_.end()) {
      client = it->second;
      clients_.erase(it);
    }
  }
  {
    std::unique_lock lock(registry_mutex_);
    std::size_t removed = 0;
    if (auto it = registry_.server_tools.find(name); it != registry_.server_tools.end()) {
      for (const auto& tool : it->second) removed += registry_.tools.erase(tool);
      registry_.server_tools.erase(it);
    }
    log::info(kTarget, "Unregistered {} tools from server '{}'", removed, name);
  }
  // A server that cannot be closed cleanly is killed when its client goes; nothing else is left to do.
  if (client) (void)client->close();
  return {};
}

void McpManager::shutdown() {
  log::info(kTarget, "Shutting down MCP Manager");
  {
    std::lock_guard lock(monitor_mutex_);
    if (health_monitor_) health_monitor_->request_cancel();
    health_monitor_.reset();
  }
  for (const auto& name : connected_server_names()) (void)disconnect_server(name);
  {
    std::unique_lock lock(registry_mutex_);
    registry_ = ToolRegistry{};
  }
  {
    std::unique_lock lock(cache_mutex_);
    resource_cache_.clear();
  }
  log::info(kTarget, "MCP Manager shutdown complete");
}

void initialize_mcp_manager(std::shared_ptr<McpManager> manager, std::stop_token stop) {
  if (stop.stop_requested()) return;
  // The tool-server client arrives later; until then no server can be connected.
  if (manager->config().builtin_server_enabled || !manager->config().servers.empty()) {
    log::warn("ruvo_vevudo::app_state", "MCP initialization failed: {}. MCP features will be unavailable.",
              "the tool-server client is not available in this build");
    return;
  }
  log::info("ruvo_vevudo::app_state", "MCP Manager initialized successfully with {} tools available",
            manager->tool_count());
}

}  // namespace ruvo::mcp_integration
