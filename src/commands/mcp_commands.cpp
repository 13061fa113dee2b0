// The tool-server commands. None is bound to a repository: they take no operation lock and reach the manager of
// the application state, whose own locks order them (tool calls and resource reads one at a time).
#include "app/app_state.hpp"
#include "commands/handlers.hpp"
#include "mcp/mcp_manager.hpp"

namespace ruvo::commands {
namespace {

mcp::McpManager& manager(CommandContext& ctx) { return *ctx.state().mcp_manager; }

// An empty list answers `[]` and not null, since `out` starts as an array. `to_json` is called
// unqualified, so the overload is looked up in the item type's own namespace when the template is
// instantiated.
template <typename Items>
Json json_array(const Items& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace

CommandResult list_mcp_tools(CommandContext& ctx) {
  return json_array(manager(ctx).registry().list_registered_tools());
}

// The argument is read first, so a missing or mistyped `serverName` ends the call before the
// manager is reached.
CommandResult list_mcp_server_tools(CommandContext& ctx) {
  const auto server = ctx.arg<std::string>("serverName");
  return json_array(manager(ctx).registry().list_server_tools(server));
}

CommandResult get_mcp_tool_count(CommandContext& ctx) { return Json(manager(ctx).registry().tool_count()); }

CommandResult get_mcp_server_info(CommandContext& ctx) {
  const auto server = ctx.arg<std::string>("serverName");
  // Having no info for the name is not an error here: `json_or_null` turns the empty result into a
  // JSON null.
  auto info = manager(ctx).server_info(server);
  return json_or_null(info);
}

CommandResult get_mcp_connection_info(CommandContext& ctx) {
  return json_array(manager(ctx).connection_info());
}

CommandResult is_mcp_connected(CommandContext& ctx) { return Json(manager(ctx).is_connected()); }

CommandResult disconnect_mcp_server(CommandContext& ctx) {
  const auto server = ctx.arg<std::string>("serverName");
  manager(ctx).disconnect_server(server);
  return Json(nullptr);
}

CommandResult call_mcp_tool(CommandContext& ctx) {
  const auto tool = ctx.arg<std::string>("toolName");
  // Taken as raw Json and handed on as received; the shape of a tool's arguments is not checked at
  // this level.
  const auto arguments = ctx.arg<Json>("arguments");
  auto result = manager(ctx).call_tool(tool, arguments);
  // A failed call becomes the command's error text, while a result goes back as JSON;
  // `read_mcp_resource` splits its outcome the same way.
  if (!result) return std::unexpected(result.error().display());
  return mcp::to_json(*result);
}

CommandResult list_mcp_resources(CommandContext& ctx) {
  Json out = Json::array();
  for (const auto& resource : manager(ctx).list_resources()) out.push_back(mcp::to_json(resource));
  return out;
}

CommandResult read_mcp_resource(CommandContext& ctx) {
  const auto uri = ctx.arg<std::string>("uri");
  auto resource = manager(ctx).read_resource(uri);
  if (!resource) return std::unexpected(resource.error().display());
  return mcp::to_json(*resource);
}

}  // namespace ruvo::commands
