#include "mcp/mcp_client.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <mutex>

#include "mcp/http_transport.hpp"
#include "mcp/stdio_transport.hpp"
#include "platform/app_identity.hpp"
#include "log/logging.hpp"

namespace ruvo::mcp {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kClientTarget = "ruvo_vevudo::mcp::client";
constexpr std::string_view kManagerTarget = "ruvo_vevudo::mcp_integration";

// The reply's result read as a record; an error reply becomes `on_error(message)`.
template <typename T, typename Read, typename OnError>
McpResult<T> result_of(const JsonRpcResponse& reply, Read read, OnError on_error, const char* no_result) {
  if (reply.error) return std::unexpected(on_error(reply.error->message));
  if (!reply.result) return std::unexpected(McpError::protocol(no_result));
  auto record = read(*reply.result);
  if (!record) return std::unexpected(McpError::serialization(record.error()));
  return std::move(*record);
}

McpError protocol_error(const std::string& message) { return McpError::protocol(message); }

// A server that keeps answering with another cursor is not followed further than this.
constexpr int kMaxListPages = 100;

}  // namespace

Clock::time_point ActivityClock::get() const {
  std::shared_lock lock(mutex);
  return at;
}

void ActivityClock::touch() {
  std::unique_lock lock(mutex);
  at = Clock::now();
}

McpClient::McpClient(std::unique_ptr<McpTransport> transport, std::uint64_t timeout_secs, std::stop_token stop)
    : transport_(std::move(transport)), timeout_secs_(std::max<std::uint64_t>(timeout_secs, 1)), stop_(std::move(stop)) {}

McpResult<std::unique_ptr<McpClient>> McpClient::connect(const std::string& name, const McpServerConfig& config,
                                                         std::stop_token stop) {
  log::debug(kManagerTarget, "Attempting connection to MCP server '{}' at {}", name, server_display_address(config));
  std::unique_ptr<McpTransport> transport;
  if (config.stdio) {
    transport = std::make_unique<StdioTransport>(*config.stdio);
  } else {
    transport = std::make_unique<HttpTransport>(name, config.url);
  }
  RUVO_ASSIGN_OR_RETURN(connected, transport->connect());
  auto client = std::make_unique<McpClient>(std::move(transport), config.timeout_secs, std::move(stop));
  RUVO_ASSIGN_OR_RETURN(initialized, client->initialize());
  return client;
}

RequestLimits McpClient::limits() const {
  // A limit beyond any clock's range (a configured number of seconds that large) means no limit.
  const auto seconds = std::min<std::uint64_t>(timeout_secs_, 100ULL * 365 * 24 * 3600);
  return RequestLimits{Clock::now() + std::chrono::seconds(seconds), stop_};
}

McpResult<JsonRpcResponse> McpClient::request(std::string method, std::optional<Json> params) {
  JsonRpcRequest request;
  request.method = std::move(method);
  request.id = Json(next_id_++);
  request.params = std::move(params);
  return transport_->send_request(std::move(request), limits());
}

McpResult<void> McpClient::initialize() {
  Json params = Json::object();
  params["capabilities"] = Json::object();
  params["clientInfo"] = Json{{"name", kClientName}, {"version", platform::app_identity().version}};
  params["protocolVersion"] = kProtocolVersion;
  RUVO_ASSIGN_OR_RETURN(reply, request("initialize", std::move(params)));
  RUVO_ASSIGN_OR_RETURN(response, result_of<InitializeResponse>(*reply, read_initialize_response, protocol_error,
                                                                "Initialize response has no result"));
  capabilities_ = response->capabilities;
  initialized_ = true;
  JsonRpcRequest notification;
  notification.method = "notifications/initialized";
  RUVO_ASSIGN_OR_RETURN(sent, transport_->send_notification(std::move(notification), limits()));
  log::info(kClientTarget, "MCP client initialized with server: {} {} (protocol: {})", response->server_info.name,
            response->server_info.version, response->protocol_version);
  return {};
}

template <typename T, typename Read>
McpResult<std::vector<T>> McpClient::list_pages(const char* method, Read read) {
  std::vector<T> all;
  std::optional<std::string> cursor;
  for (int page = 1;; ++page) {
    std::optional<Json> params;
    if (cursor) params = Json{{"cursor", *cursor}};
    RUVO_ASSIGN_OR_RETURN(reply, request(method, std::move(params)));
    RUVO_ASSIGN_OR_RETURN(items, result_of<std::vector<T>>(*reply, read, protocol_error, "Empty response"));
    all.insert(all.end(), std::make_move_iterator(items->begin()), std::make_move_iterator(items->end()));
    cursor = next_cursor(*reply->result);
    if (!cursor) break;
    if (page == kMaxListPages) {
      log::warn(kClientTarget, "MCP server offers more than {} pages of {}; the rest is left out", kMaxListPages, method);
      break;
    }
  }
  last_activity_->touch();
  return all;
}

McpResult<std::vector<Tool>> McpClient::list_tools() {
  if (!initialized_) return std::unexpected(McpError::not_initialized());
  RUVO_ASSIGN_OR_RETURN(tools, list_pages<Tool>("tools/list", read_list_tools_result));
  log::debug(kClientTarget, "Discovered {} tools from MCP server", tools->size());
  return std::move(*tools);
}

McpResult<ToolResult> McpClient::call_tool(const std::string& name, const Json& arguments) {
  if (!initialized_) return std::unexpected(McpError::not_initialized());
  const auto started = Clock::now();
  Json params = Json::object();
  params["arguments"] = sorted_keys(arguments);
  params["name"] = name;
  RUVO_ASSIGN_OR_RETURN(reply, request("tools/call", std::move(params)));
  RUVO_ASSIGN_OR_RETURN(result, result_of<ToolResult>(
                                    *reply, read_tool_result,
                                    [&](const std::string& message) { return McpError::tool(name, message); },
                                    "Empty response"));
  const auto elapsed = Clock::now() - started;
  last_activity_->touch();
  if (result->is_error) {
    log::warn(kClientTarget, "Tool '{}' returned error after {}", name, short_duration(elapsed));
  } else {
    log::debug(kClientTarget, "Tool '{}' completed successfully in {}", name, short_duration(elapsed));
  }
  return std::move(*result);
}

McpResult<std::vector<Resource>> McpClient::list_resources() {
  if (!initialized_) return std::unexpected(McpError::not_initialized());
  return list_pages<Resource>("resources/list", read_list_resources_result);
}

McpResult<Resource> McpClient::read_resource(const std::string& uri) {
  if (!initialized_) return std::unexpected(McpError::not_initialized());
  RUVO_ASSIGN_OR_RETURN(reply, request("resources/read", Json{{"uri", uri}}));
  RUVO_ASSIGN_OR_RETURN(resource, result_of<Resource>(
                                      *reply, [&uri](const Json& result) { return read_resource_result(result, uri); },
                                      [&](const std::string& message) { return McpError::resource(uri, message); },
                                      "Empty response"));
  last_activity_->touch();
  return std::move(*resource);
}

bool McpClient::health_check() {
  if (!initialized_) return false;
  if (!capabilities_ || !capabilities_->tools) return true;
  auto tools = list_tools();
  if (!tools) {
    log::warn(kClientTarget, "Health check failed: {}", tools.error().display());
    return false;
  }
  last_activity_->touch();
  return true;
}

McpResult<void> McpClient::close() {
  log::info(kClientTarget, "Closing MCP client connection");
  RUVO_ASSIGN_OR_RETURN(closed, transport_->close());
  log::info(kClientTarget, "MCP client connection closed");
  return {};
}

std::string short_duration(std::chrono::nanoseconds duration) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  struct Unit {
    std::uint64_t size;
    const char* name;
    int digits;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "\u00b5s", 3}};
  for (const auto& unit : kUnits) {
    if (ns < unit.size) continue;
    const auto whole = ns / unit.size;
    auto rest = fmt::format("{:0{}}", ns % unit.size, unit.digits);
    while (!rest.empty() && rest.back() == '0') rest.pop_back();
    return rest.empty() ? fmt::format("{}{}", whole, unit.name) : fmt::format("{}.{}{}", whole, rest, unit.name);
  }
  return fmt::format("{}ns", ns);
}

}  // namespace ruvo::mcp
