/*
 * Two maps under one shared mutex hold the registry: one leads from a tool name to its entry, the
 * other from a server to the names it registered. Registering writes both; unregistering and
 * listing a server's tools start from the server's names and go on to the entries. Servers can
 * share a name, so a listed name may lead to another server's entry or to none. Listings hand out
 * copies, which stay valid after the lock is gone.
 */
#include "mcp/tool_registry.hpp"

#include <chrono>
#include <cmath>
#include <mutex>

#include "log/logging.hpp"
#include "log/targets.hpp"

namespace ruvo::mcp {

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // number.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

Json to_json(const RegisteredTool& entry) {
  Json out = Json::object();
  out["tool"] = mcp::to_json(entry.tool);
  out["server_name"] = entry.server_name;
  out["registered_at"] = entry.registered_at;
  out["call_count"] = entry.call_count;
  out["last_called"] = json_or_null(entry.last_called);
  // JSON has no form for NaN or infinity.
  out["average_latency_ms"] = std::isfinite(entry.average_latency_ms) ? Json(entry.average_latency_ms) : Json(nullptr);
  return out;
}

void ToolRegistry::register_tools(const std::string& server, const std::vector<mcp::Tool>& tools) {
  if (tools.empty()) return;
  std::unique_lock lock(mutex_);
  const auto registered_at = unix_seconds_now();
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const auto& tool : tools) {
    // Overwriting the entry starts its statistics afresh, also when the same server registers the
    // tool again.
    tools_.insert_or_assign(tool.name, RegisteredTool{tool, server, registered_at, 0, std::nullopt, 0.0});
    names.push_back(tool.name);
  }
  server_tools_.insert_or_assign(server, std::move(names));
  log::info(log::targets::mcp_integration, "Registered {} tools from server '{}'", tools.size(), server);
}

void ToolRegistry::unregister_tools(const std::string& server) {
  std::unique_lock lock(mutex_);
  auto it = server_tools_.find(server);
  if (it == server_tools_.end()) return;
  // The list is moved out first, because erasing destroys what the iterator points to.
  const auto names = std::move(it->second);
  server_tools_.erase(it);
  for (const auto& name : names) tools_.erase(name);
  log::info(log::targets::mcp_integration, "Unregistered {} tools from server '{}'", names.size(), server);
}

void ToolRegistry::clear() {
  std::unique_lock lock(mutex_);
  tools_.clear();
  server_tools_.clear();
}

std::size_t ToolRegistry::tool_count() const {
  std::shared_lock lock(mutex_);
  return tools_.size();
}

std::vector<RegisteredTool> ToolRegistry::list_registered_tools() const {
  std::shared_lock lock(mutex_);
  std::vector<RegisteredTool> entries;
  entries.reserve(tools_.size());
  for (const auto& [name, entry] : tools_) entries.push_back(entry);
  return entries;
}

std::vector<RegisteredTool> ToolRegistry::list_server_tools(const std::string& server) const {
  std::shared_lock lock(mutex_);
  std::vector<RegisteredTool> entries;
  auto it = server_tools_.find(server);
  if (it == server_tools_.end()) return entries;
  for (const auto& name : it->second) {
    // The entry may be gone: unregistering another server that listed the same name erases it.
    if (auto entry = tools_.find(name); entry != tools_.end()) entries.push_back(entry->second);
  }
  return entries;
}

std::optional<std::string> ToolRegistry::server_of(const std::string& tool) const {
  std::shared_lock lock(mutex_);
  auto it = tools_.find(tool);
  if (it == tools_.end()) return std::nullopt;
  return it->second.server_name;
}

void ToolRegistry::record_call(const std::string& tool, std::uint64_t latency_ms) {
  std::unique_lock lock(mutex_);
  auto it = tools_.find(tool);
  if (it == tools_.end()) return;
  auto& entry = it->second;
  entry.call_count += 1;
  entry.last_called = unix_seconds_now();
  const auto count = static_cast<double>(entry.call_count);
  // A running mean without stored samples: an average of 100 after two calls and then a call of
  // 160 ms give (100 * 2 + 160) / 3 = 120. The count is raised beforehand, so the first call
  // divides by 1.
  entry.average_latency_ms = (entry.average_latency_ms * (count - 1) + static_cast<double>(latency_ms)) / count;
}

}  // namespace ruvo::mcp
