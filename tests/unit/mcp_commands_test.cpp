// The ten tool-server commands through the dispatcher, on a manager connected to the scripted server.
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "mcp/mcp_manager.hpp"
#include "support/mcp_peers.hpp"

namespace ruvo::commands {
namespace {

using mcp::ManagerHooks;
using mcp::McpConfig;
using mcp::McpManager;

// Returns the keys in the order the object yields them, so comparing the result checks the order
// of the fields as well as their names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// One manager goes through its whole life here: before start-up, connected, disconnected. The
// blocks depend on their order, since the later ones expect the state the earlier ones left.
TEST(McpCommands, ToolsConnectionsAndResourcesAsThePageSeesThem) {
  const auto peer = testing::scripted_mcp_server("manager");
  if (!peer.skip_reason.empty()) GTEST_SKIP() << peer.skip_reason;
  McpConfig config;
  config.servers = {testing::stdio_server_config("scripted", peer, 30)};
  config.builtin_server_enabled = false;
  auto state = std::make_shared<app::AppState>();
  // The clock stands still, so the connection's age reads 0 however long the checks below take.
  ManagerHooks hooks;
  // The time is taken once, when the lambda is made, and that same value is returned at each call.
  hooks.now = [at = std::chrono::steady_clock::now()] { return at; };
  state->mcp_manager = std::make_shared<McpManager>(config, hooks);
  // Before start-up: nothing known, nothing connected.
  Dispatcher dispatcher(state);
  // The manager already exists but has not been initialized: the queries answer false and an empty
  // list instead of failing.
  EXPECT_EQ(dispatcher.invoke("is_mcp_connected", Json::object()), Json(false));
  EXPECT_EQ(dispatcher.invoke("get_mcp_connection_info", Json::object()), Json::array());
  ASSERT_TRUE(state->mcp_manager->initialize());

  EXPECT_EQ(dispatcher.invoke("get_mcp_tool_count", Json::object()), Json(5));
  auto tools = dispatcher.invoke("list_mcp_tools", Json::object());
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 5u);
  // The page gets the tool nested under "tool" with its statistics beside it, which is why the
  // names below are read through entry["tool"]["name"].
  EXPECT_EQ(keys_of((*tools)[0]), (std::vector<std::string>{"tool", "server_name", "registered_at", "call_count",
                                                            "last_called", "average_latency_ms"}));
  auto own = dispatcher.invoke("list_mcp_server_tools", Json{{"serverName", "scripted"}});
  ASSERT_TRUE(own);
  std::vector<std::string> names;
  for (const auto& entry : *own) names.push_back(entry["tool"]["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "lines", "fails", "hang", "refuse"})) << "in the server's order";
  // An unknown server gives an empty list here, while get_mcp_server_info answers null for the
  // same name.
  EXPECT_EQ(dispatcher.invoke("list_mcp_server_tools", Json{{"serverName", "other"}}), Json::array());

  auto info = dispatcher.invoke("get_mcp_server_info", Json{{"serverName", "scripted"}});
  ASSERT_TRUE(info);
  EXPECT_EQ(keys_of(*info), (std::vector<std::string>{"name", "url", "state", "last_connected", "last_error",
                                                      "retry_count", "capabilities"}));
  EXPECT_EQ((*info)["state"], "Connected");
  EXPECT_EQ((*info)["last_connected"], 0);
  // The field is present with null when there was no error. The key check above would fail if it
  // were left out.
  EXPECT_EQ((*info)["last_error"], nullptr);
  EXPECT_EQ((*info)["retry_count"], 0);
  EXPECT_TRUE((*info)["url"].get<std::string>().starts_with("stdio: ")) << *info;
  EXPECT_TRUE((*info)["capabilities"].contains("tools")) << *info;
  EXPECT_EQ(dispatcher.invoke("get_mcp_server_info", Json{{"serverName", "other"}}), Json(nullptr));
  // The list holds the same record that the single query returned. With the clock standing still
  // even the age matches, so the two can be compared whole.
  EXPECT_EQ(dispatcher.invoke("get_mcp_connection_info", Json::object()), Json::array({*info}));
  EXPECT_EQ(dispatcher.invoke("is_mcp_connected", Json::object()), Json(true));

  auto called = dispatcher.invoke("call_mcp_tool", Json{{"toolName", "echo"}, {"arguments", {{"message", "hi"}}}});
  ASSERT_TRUE(called) << called.error();
  EXPECT_EQ(*called, Json::parse(R"({"content":[{"type":"text","text":"Echo: hi"}],"isError":false})"));
  // A null value for "arguments" is accepted because the key is there. Leaving the key out is
  // refused, as the first case below shows.
  auto failed = dispatcher.invoke("call_mcp_tool", Json{{"toolName", "fails"}, {"arguments", nullptr}});
  ASSERT_TRUE(failed) << "isError is a result";
  EXPECT_EQ((*failed)["isError"], true);
  struct Refusal {
    Json args;
    std::string error;
  };
  // Each case is turned down at a different stage. The first lacks a key and fails while the
  // arguments are read, the second names a tool that is not registered, and the third names a
  // registered tool, so its text comes from the server's own refusal.
  const std::vector<Refusal> refusals{
      {Json{{"toolName", "echo"}},
       "invalid args `arguments` for command `call_mcp_tool`: command call_mcp_tool missing required key arguments"},
      {Json{{"toolName", "nope"}, {"arguments", Json::object()}}, "Tool 'nope' error: Tool not found"},
      {Json{{"toolName", "refuse"}, {"arguments", Json::object()}}, "Tool 'refuse' error: Unknown tool: refuse"},
  };
  for (const auto& refusal : refusals) {
    auto refused = dispatcher.invoke("call_mcp_tool", refusal.args);
    ASSERT_FALSE(refused) << refusal.args;
    EXPECT_EQ(refused.error(), refusal.error);
  }

  EXPECT_EQ(dispatcher.invoke("list_mcp_resources", Json::object()),
            Json::parse(R"([{"uri":"mem://a","mimeType":"text/plain"}])"));
  EXPECT_EQ(dispatcher.invoke("read_mcp_resource", Json{{"uri", "mem://b"}}),
            Json::parse(R"({"uri":"mem://b","mimeType":"text/plain","text":"contents of mem://b"})"));
  // When the connected server does not supply the resource, the error speaks of all connected
  // servers and does not pass on that server's own text.
  auto missing = dispatcher.invoke("read_mcp_resource", Json{{"uri", "missing:b"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Resource 'missing:b' error: Resource not found on any connected server");

  EXPECT_EQ(dispatcher.invoke("disconnect_mcp_server", Json{{"serverName", "scripted"}}), Json(nullptr));
  // Disconnecting again gives the same null, so a caller need not know whether the server is still
  // there.
  EXPECT_EQ(dispatcher.invoke("disconnect_mcp_server", Json{{"serverName", "scripted"}}), Json(nullptr));
  EXPECT_EQ(dispatcher.invoke("get_mcp_tool_count", Json::object()), Json(0));
  EXPECT_EQ(dispatcher.invoke("list_mcp_tools", Json::object()), Json::array());
  // The record is removed, not kept in a disconnected state: null is also the answer for a server
  // that was never configured.
  EXPECT_EQ(dispatcher.invoke("get_mcp_server_info", Json{{"serverName", "scripted"}}), Json(nullptr));
  EXPECT_EQ(dispatcher.invoke("is_mcp_connected", Json::object()), Json(false));
  auto gone = dispatcher.invoke("call_mcp_tool", Json{{"toolName", "echo"}, {"arguments", Json::object()}});
  ASSERT_FALSE(gone);
  // With its registration gone, "echo" gets the same error as the unknown tool "nope" got above.
  EXPECT_EQ(gone.error(), "Tool 'echo' error: Tool not found");
  EXPECT_EQ(dispatcher.invoke("list_mcp_resources", Json::object()), Json::array());
  state->mcp_manager->shutdown();
}

}  // namespace
}  // namespace ruvo::commands
