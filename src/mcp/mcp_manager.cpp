#include "mcp/mcp_manager.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <utility>

#include "log/logging.hpp"
#include "log/targets.hpp"

namespace ruvo::mcp {
namespace {

constexpr std::string_view kAppStateTarget = "ruvo_vevudo::app_state";

// A stop that fires when either of two tokens does (the task's own, and the manager's shutdown).
class LinkedStop {
 public:
  LinkedStop(const std::stop_token& first, const std::stop_token& second)
      : first_(first, Fire{&source_}), second_(second, Fire{&source_}) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Fire {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Fire> first_;
  std::stop_callback<Fire> second_;
};

McpError stopped_error() { return McpError::connection(mcp::kRequestStopped); }

bool sleep_on_clock(std::chrono::milliseconds pause, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

// x^n by repeated squaring.
double power(double base, std::uint32_t exponent) {
  double result = 1.0;
  while (exponent > 0) {
    if (exponent & 1U) result *= base;
    base *= base;
    exponent >>= 1U;
  }
  return result;
}

}  // namespace

const char* state_name(ConnectionState state) {
  switch (state) {
    case ConnectionState::disconnected: return "Disconnected";
    case ConnectionState::connecting: return "Connecting";
    case ConnectionState::connected: return "Connected";
    case ConnectionState::reconnecting: return "Reconnecting";
    case ConnectionState::failed: return "Failed";
  }
  return "Disconnected";
}

ConnectionInfo connection_info(const ServerConnection& record, MonotonicTime now) {
  ConnectionInfo info;
  info.name = record.config.name;
  info.url = mcp::server_display_address(record.config);
  info.state = record.state;
  if (record.last_connected) {
    const auto elapsed = now - *record.last_connected;
    info.last_connected =
        elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  }
  info.last_error = record.last_error;
  info.retry_count = record.retry_count;
  if (record.client && record.client->client && record.client->client->initialized()) {
    info.capabilities = record.client->capabilities;
  }
  return info;
}

Json to_json(const ConnectionInfo& info) {
  Json out = Json::object();
  out["name"] = info.name;
  out["url"] = info.url;
  out["state"] = state_name(info.state);
  out["last_connected"] = json_or_null(info.last_connected);
  out["last_error"] = json_or_null(info.last_error);
  out["retry_count"] = info.retry_count;
  out["capabilities"] = mcp::capabilities_json(info.capabilities);
  return out;
}

std::chrono::milliseconds retry_pause(const McpServerConfig& config, std::uint32_t attempt) {
  const double product = static_cast<double>(config.initial_delay_ms) *
                         power(config.backoff_multiplier, attempt == 0 ? 0 : attempt - 1);
  const double capped = std::fmin(product, static_cast<double>(config.max_delay_ms));
  if (std::isnan(capped) || capped <= 0) return std::chrono::milliseconds(0);
  // Saturating: a pause beyond what a duration holds becomes the longest one.
  constexpr auto kLongest = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  if (capped >= kLongest) return std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max());
  return std::chrono::milliseconds(static_cast<std::int64_t>(capped));
}

McpManager::McpManager(McpConfig config, ManagerHooks hooks) : config_(std::move(config)), hooks_(std::move(hooks)) {}

McpManager::~McpManager() {
  // The monitor holds only a weak reference; its next wake-up ends it. It may be the thread running this.
  std::lock_guard lock(monitor_mutex_);
  if (health_monitor_) health_monitor_->request_cancel();
}

MonotonicTime McpManager::now() const { return hooks_.now ? hooks_.now() : std::chrono::steady_clock::now(); }

bool McpManager::sleep(std::chrono::milliseconds pause, std::stop_token stop) const {
  return hooks_.sleep ? hooks_.sleep(pause, std::move(stop)) : sleep_on_clock(pause, std::move(stop));
}

// ---- start-up ----------------------------------------------------------------------------------------------------

McpResult<void> McpManager::initialize(std::stop_token task) {
  LinkedStop linked(task, shutdown_.get_token());
  const auto stop = linked.token();
  auto servers = config_.servers;
  log::info(log::targets::mcp_integration, "Initializing MCP Manager with {} server(s)", servers.size());
  const bool builtin_configured = std::any_of(servers.begin(), servers.end(), [](const McpServerConfig& server) {
    return server.name == mcp::kBuiltinServerName;
  });
  if (!builtin_configured && config_.builtin_server_enabled) {
    servers.push_back(mcp::builtin_server_config(config_.builtin_server_port));
  }

  std::vector<std::string> failures;
  for (const auto& server : servers) {
    if (stop.stop_requested()) return std::unexpected(stopped_error());
    if (!server.enabled) continue;
    log::info(log::targets::mcp_integration, "Adding MCP server '{}' at {}", server.name, mcp::server_display_address(server));
    {
      std::unique_lock lock(table_mutex_);
      servers_.insert_or_assign(server.name, ServerConnection{server, nullptr, ConnectionState::connecting,
                                                              std::nullopt, std::nullopt, 0, false, false});
    }
    if (auto connected = connect_server_with_retry(server.name, stop); !connected) {
      failures.push_back(connected.error().display());
    }
  }
  if (stop.stop_requested()) return std::unexpected(stopped_error());

  start_health_monitor();
  if (!failures.empty()) {
    std::string joined;
    for (const auto& failure : failures) joined += (joined.empty() ? "" : "; ") + failure;
    log::warn(log::targets::mcp_integration, "MCP Manager initialized with {} unavailable server(s); the health monitor will retry them: {}",
              failures.size(), joined);
  } else {
    log::info(log::targets::mcp_integration, "MCP Manager initialized successfully");
  }
  return {};
}

void McpManager::start_health_monitor() {
  auto task = runtime::get().spawn(
      [manager = weak_from_this()](std::stop_token stop) { run_health_monitor(manager, std::move(stop)); });
  std::lock_guard lock(monitor_mutex_);
  health_monitor_ = std::move(task);  // an earlier handle is dropped, its task left running
}

McpResult<bool> McpManager::connect_client(const std::string& name, const McpServerConfig& config,
                                           std::stop_token stop) {
  auto slot = std::make_shared<ClientSlot>();
  slot->on_shutdown = std::make_unique<std::stop_callback<std::function<void()>>>(
      shutdown_.get_token(), std::function<void()>([source = &slot->stop] { source->request_stop(); }));
  std::shared_ptr<ClientSlot> replaced;
  bool back = false;
  {
    // The attempt also ends when the task that makes it is stopped.
    std::stop_callback on_stop(stop, [source = &slot->stop] { source->request_stop(); });
    RUVO_ASSIGN_OR_RETURN(client, McpClient::connect(name, config, slot->stop.get_token()));
    slot->capabilities = (*client)->capabilities();
    slot->client = std::move(*client);
  }
  {
    std::unique_lock lock(table_mutex_);
    auto it = servers_.find(name);
    if (it == servers_.end()) return false;  // disconnected meanwhile: the new client is dropped below
    auto& record = it->second;
    replaced = std::exchange(record.client, slot);
    record.state = ConnectionState::connected;
    record.last_connected = now();
    record.retry_count = 0;
    record.last_error.reset();
    back = std::exchange(record.outage_reported, false);
    record.monitor_reported = false;
  }
  // The replaced client (and with it a stdio server's process group) goes here, outside the table lock.
  return back;
}

bool McpManager::outage_reported(const std::string& name) const {
  std::shared_lock lock(table_mutex_);
  const auto it = servers_.find(name);
  return it != servers_.end() && it->second.outage_reported;
}

bool McpManager::first_monitor_report(const std::string& name) {
  std::unique_lock lock(table_mutex_);
  const auto it = servers_.find(name);
  return it == servers_.end() || !std::exchange(it->second.monitor_reported, true);
}

McpResult<void> McpManager::connect_server_with_retry(const std::string& name, std::stop_token stop) {
  McpServerConfig config;
  {
    std::shared_lock lock(table_mutex_);
    auto it = servers_.find(name);
    if (it == servers_.end()) return std::unexpected(McpError::connection(fmt::format("Server '{}' not found", name)));
    config = it->second.config;
  }

  std::uint32_t attempt = 0;
  // Once a down period was logged, its later cycles log at DEBUG only.
  const auto level = [quiet = outage_reported(name)](log::Level usual) { return quiet ? log::Level::debug : usual; };
  while (true) {
    if (stop.stop_requested()) return std::unexpected(stopped_error());
    auto connected = connect_client(name, config, stop);
    if (connected) {
      if (*connected) log::info(log::targets::mcp_integration, "MCP server '{}' is reachable again", name);
      break;
    }
    // An aborted cycle changes no record.
    if (stop.stop_requested()) return std::unexpected(std::move(connected.error()));
    const auto& failure = connected.error();
    attempt += 1;
    const bool retry = attempt <= config.max_retries;
    {
      std::unique_lock lock(table_mutex_);
      if (auto it = servers_.find(name); it != servers_.end()) {
        it->second.retry_count = attempt;
        it->second.last_error = failure.display();
        it->second.state = retry ? ConnectionState::reconnecting : ConnectionState::failed;
        it->second.outage_reported = true;
      }
    }
    if (!retry) {
      log::log(log::targets::mcp_integration, level(log::Level::error), "Failed to connect to MCP server '{}' after {} attempts", name,
               attempt);
      return std::unexpected(std::move(connected.error()));
    }
    const auto pause = retry_pause(config, attempt);
    log::log(log::targets::mcp_integration, level(log::Level::warn), "Connection attempt {} failed for '{}': {}. Retrying in {}...", attempt,
             name, failure.display(), mcp::short_duration(pause));
    if (!sleep(pause, stop)) return std::unexpected(std::move(connected.error()));
  }

  log::info(log::targets::mcp_integration, "Successfully connected to MCP server '{}'", name);
  std::shared_ptr<ClientSlot> slot;
  {
    std::shared_lock lock(table_mutex_);
    auto it = servers_.find(name);
    if (it == servers_.end()) return std::unexpected(McpError::connection(fmt::format("Server '{}' not found", name)));
    slot = it->second.client;
  }
  if (!slot || !slot->client) return std::unexpected(McpError::not_initialized());
  return register_server_tools(name, slot, false);
}

McpResult<void> McpManager::register_server_tools(const std::string& name, const std::shared_ptr<ClientSlot>& slot,
                                                  bool replace) {
  std::vector<mcp::Tool> tools;
  if (slot->capabilities && slot->capabilities->tools) {
    std::lock_guard exchange(slot->exchange);
    RUVO_ASSIGN_OR_RETURN(listed, slot->client->list_tools());
    tools = std::move(*listed);
    // A change announced before or during this listing is in it.
    (void)slot->client->take_tools_list_changed();
  }
  // The tools are registered only while the record still holds this client: a server disconnected during the
  // listing must not leave tools behind.
  std::lock_guard membership(membership_mutex_);
  {
    std::shared_lock lock(table_mutex_);
    auto it = servers_.find(name);
    if (it == servers_.end()) return std::unexpected(McpError::connection(fmt::format("Server '{}' not found", name)));
    if (it->second.client != slot) return {};  // replaced meanwhile: the newer client registers its own tools
  }
  // A changed list replaces the old one whole, so tools the server dropped leave the registry too.
  if (replace) registry_.unregister_tools(name);
  registry_.register_tools(name, tools);
  return {};
}

// ---- health monitor ----------------------------------------------------------------------------------------------

void McpManager::health_monitor_pass(std::stop_token task) {
  LinkedStop linked(task, shutdown_.get_token());
  const auto stop = linked.token();
  for (const auto& name : server_names()) {
    if (stop.stop_requested()) return;
    bool reconnect = false;
    std::shared_ptr<ClientSlot> probe;
    {
      std::shared_lock lock(table_mutex_);
      auto it = servers_.find(name);
      if (it == servers_.end()) continue;
      switch (it->second.state) {
        case ConnectionState::connecting:
        case ConnectionState::reconnecting:
          continue;
        case ConnectionState::disconnected:
        case ConnectionState::failed:
          reconnect = true;
          break;
        case ConnectionState::connected:
          probe = it->second.client;
          reconnect = !probe || !probe->client;
          break;
      }
    }
    if (probe && !reconnect) {
      bool healthy = false;
      bool tools_changed = false;
      {
        std::lock_guard exchange(probe->exchange);
        healthy = probe->client->health_check();
        tools_changed = probe->client->take_tools_list_changed();
      }
      if (healthy && tools_changed && !stop.stop_requested()) {
        log::info(log::targets::mcp_integration, "MCP server '{}' changed its tools; listing them again", name);
        if (auto listed = register_server_tools(name, probe, true); !listed) {
          log::warn(log::targets::mcp_integration, "Could not list the changed tools of MCP server '{}': {}", name, listed.error().display());
        }
      }
      if (healthy || stop.stop_requested()) continue;
      // The record is marked only if it still holds the client that failed: a disconnect meanwhile removed it, and
      // nothing else replaces clients while the monitor runs.
      std::unique_lock lock(table_mutex_);
      auto it = servers_.find(name);
      if (it == servers_.end() || it->second.client != probe || it->second.state != ConnectionState::connected) continue;
      it->second.state = ConnectionState::reconnecting;
      reconnect = true;
    }
    if (!reconnect) continue;
    // A server already known to be down is retried quietly; the first pass of a down period is logged in full.
    const auto level = first_monitor_report(name) ? log::Level::warn : log::Level::debug;
    log::log(log::targets::mcp_integration, level, "MCP server '{}' is disconnected, attempting reconnection...", name);
    auto reconnected = connect_server_with_retry(name, stop);
    if (!reconnected && !stop.stop_requested()) {
      log::log(log::targets::mcp_integration, level, "MCP server '{}' reconnection failed: {}", name, reconnected.error().display());
    }
  }
}

void run_health_monitor(std::weak_ptr<McpManager> manager, std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::chrono::milliseconds pause{1000};
    ManagerHooks hooks;
    {
      auto strong = manager.lock();
      if (!strong) return;
      pause = std::chrono::seconds(std::max<std::uint64_t>(strong->config_.health_check_interval_secs, 1));
      hooks = strong->hooks_;
    }
    // No reference to the manager while sleeping: a manager dropped meanwhile ends the monitor.
    const bool slept = hooks.sleep ? hooks.sleep(pause, stop) : sleep_on_clock(pause, stop);
    if (!slept) return;
    auto strong = manager.lock();
    if (!strong) return;
    strong->health_monitor_pass(stop);
  }
}

// ---- disconnect and shutdown -------------------------------------------------------------------------------------

void McpManager::disconnect_server(const std::string& name) {
  log::info(log::targets::mcp_integration, "Disconnecting from MCP server '{}'", name);
  std::shared_ptr<ClientSlot> slot;
  {
    std::lock_guard membership(membership_mutex_);
    registry_.unregister_tools(name);
    std::unique_lock lock(table_mutex_);
    auto it = servers_.find(name);
    if (it == servers_.end()) return;
    slot = std::move(it->second.client);
    servers_.erase(it);
  }
  if (slot && slot->client) {
    std::lock_guard exchange(slot->exchange);
    (void)slot->client->close();  // a failure to close is ignored: dropping the client kills what is left
  }
}

void McpManager::stop_background_work() {
  // Requests still running (a tool call, a health check, a connection attempt) end now instead of at their limit.
  shutdown_.request_stop();
  std::optional<runtime::TaskHandle> monitor;
  {
    std::lock_guard lock(monitor_mutex_);
    monitor = std::move(health_monitor_);
    health_monitor_.reset();
  }
  if (monitor) {
    monitor->request_cancel();
    // Waiting (it ends at once: its requests and pauses are stopped) guarantees it changes nothing afterwards.
    monitor->wait();
  }
}

void McpManager::shutdown() {
  log::info(log::targets::mcp_integration, "Shutting down MCP Manager");
  stop_background_work();
  for (const auto& name : server_names()) disconnect_server(name);
  registry_.clear();
  {
    std::unique_lock lock(cache_mutex_);
    cache_.clear();
  }
  log::info(log::targets::mcp_integration, "MCP Manager shutdown complete");
}

// ---- tools -------------------------------------------------------------------------------------------------------

McpResult<mcp::ToolResult> McpManager::call_tool(const std::string& tool, const Json& arguments) {
  const auto started = now();
  auto server = registry_.server_of(tool);
  if (!server) return std::unexpected(McpError::tool(tool, "Tool not found"));
  if (hooks_.owner_found) hooks_.owner_found(*server);
  McpResult<mcp::ToolResult> outcome;
  {
    // Held for the whole exchange: tool calls run one at a time across all servers.
    std::unique_lock lock(table_mutex_);
    auto it = servers_.find(*server);
    if (it == servers_.end()) {
      return std::unexpected(McpError::connection(fmt::format("Server '{}' not available", *server)));
    }
    auto slot = it->second.client;
    if (!slot || !slot->client) return std::unexpected(McpError::not_initialized());
    std::lock_guard exchange(slot->exchange);
    outcome = slot->client->call_tool(tool, arguments);
  }
  if (!outcome) return outcome;
  const auto elapsed = now() - started;
  const auto latency = elapsed.count() < 0
                           ? 0
                           : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  registry_.record_call(tool, latency);
  return outcome;
}

// ---- the server table for the page -------------------------------------------------------------------------------

std::optional<ConnectionInfo> McpManager::server_info(const std::string& name) const {
  std::shared_lock lock(table_mutex_);
  auto it = servers_.find(name);
  if (it == servers_.end()) return std::nullopt;
  return mcp::connection_info(it->second, now());
}

std::vector<ConnectionInfo> McpManager::connection_info() const {
  std::shared_lock lock(table_mutex_);
  const auto at = now();
  std::vector<ConnectionInfo> infos;
  infos.reserve(servers_.size());
  for (const auto& [name, record] : servers_) infos.push_back(mcp::connection_info(record, at));
  return infos;
}

bool McpManager::is_connected() const {
  std::shared_lock lock(table_mutex_);
  return std::any_of(servers_.begin(), servers_.end(),
                     [](const auto& entry) { return entry.second.state == ConnectionState::connected; });
}

std::vector<std::string> McpManager::server_names() const {
  std::shared_lock lock(table_mutex_);
  std::vector<std::string> names;
  names.reserve(servers_.size());
  for (const auto& [name, record] : servers_) names.push_back(name);
  return names;
}

// ---- resources ---------------------------------------------------------------------------------------------------

namespace {
// A record whose client announced resources when it connected.
ClientSlot* offers_resources(const ServerConnection& record) {
  const auto& slot = record.client;
  if (!slot || !slot->client || !slot->capabilities || !slot->capabilities->resources) return nullptr;
  return slot.get();
}
}  // namespace

std::vector<mcp::Resource> McpManager::list_resources() {
  std::vector<mcp::Resource> resources;
  std::unique_lock lock(table_mutex_);
  for (const auto& [name, record] : servers_) {
    auto* slot = offers_resources(record);
    if (!slot) continue;
    std::lock_guard exchange(slot->exchange);
    auto listed = slot->client->list_resources();
    if (!listed) {
      log::warn(log::targets::mcp_integration, "Failed to list resources from '{}': {}", name, listed.error().display());
      continue;
    }
    for (auto& resource : *listed) resources.push_back(std::move(resource));
  }
  return resources;
}

McpResult<mcp::Resource> McpManager::read_resource(const std::string& uri) {
  {
    std::shared_lock lock(cache_mutex_);
    if (auto it = cache_.find(uri); it != cache_.end()) {
      const auto elapsed = now() - it->second.cached_at;
      if (elapsed.count() < 0 || elapsed <= it->second.ttl) {
        log::debug(log::targets::mcp_integration, "Cache hit for resource: {}", uri);
        return it->second.resource;
      }
    }
  }
  std::optional<mcp::Resource> found;
  {
    std::unique_lock lock(table_mutex_);
    for (const auto& [name, record] : servers_) {
      auto* slot = offers_resources(record);
      if (!slot) continue;
      std::lock_guard exchange(slot->exchange);
      auto read = slot->client->read_resource(uri);
      if (read) {
        found = std::move(*read);
        break;
      }
      // A server that answers with an error does not have it; any other failure ends the read.
      if (read.error().kind != McpError::Kind::resource) return std::unexpected(std::move(read.error()));
    }
  }
  if (!found) return std::unexpected(McpError::resource(uri, "Resource not found on any connected server"));
  {
    std::unique_lock lock(cache_mutex_);
    cache_.insert_or_assign(uri, CachedResource{*found, now(), kResourceTtl});
  }
  return std::move(*found);
}

// ---- the start-up task -------------------------------------------------------------------------------------------

void initialize_mcp_manager(std::shared_ptr<McpManager> manager, std::stop_token stop) {
  auto initialized = manager->initialize(stop);
  if (stop.stop_requested()) return;  // aborted by the shutdown sequence: nothing more to say
  if (initialized) {
    log::info(kAppStateTarget, "MCP Manager initialized successfully with {} tools available",
              manager->registry().tool_count());
  } else {
    log::warn(kAppStateTarget, "MCP initialization failed: {}. MCP features will be unavailable.",
              initialized.error().display());
  }
}

}  // namespace ruvo::mcp
