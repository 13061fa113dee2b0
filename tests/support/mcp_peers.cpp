/*
 * Works out how to launch tool servers under node without starting them. The server functions pass
 * a script and its arguments to node_script, which returns either a filled-in command or a skip
 * reason; stdio_server_config puts a peer's settings into a server configuration.
 */
#include "support/mcp_peers.hpp"

#include <filesystem>

#include "support/program_lookup.hpp"

namespace ruvo::testing {
namespace fs = std::filesystem;
namespace {

McpPeer node_script(const fs::path& script, std::vector<std::string> args, const std::string& package) {
  McpPeer peer;
  const auto node = find_program("node");
  if (!node) {
    peer.skip_reason = "node is not installed (scripts/setup.sh installs it)";
    return peer;
  }
  if (!fs::exists(script)) {
    peer.skip_reason = "the npm package " + package + " is not installed (npm ci installs it; scripts/setup.sh runs that)";
    return peer;
  }
  peer.settings.command = node->string();
  // The script must come first, since node hands what follows to it: mode "m" with argument "x"
  // becomes node SCRIPT m x.
  peer.settings.args.push_back(script.string());
  for (auto& arg : args) peer.settings.args.push_back(std::move(arg));
  return peer;
}

}  // namespace

McpPeer scripted_mcp_server(const std::string& mode, std::vector<std::string> args) {
  args.insert(args.begin(), mode);
  // The package name only appears in the skip reason for an absent script; this script comes with
  // the checkout.
  return node_script(fs::path(RUVO_SOURCE_DIR) / "tests/support/scripted_mcp_server.mjs", std::move(args), "(none)");
}

McpPeer everything_mcp_server() {
  return node_script(fs::path(RUVO_SOURCE_DIR) / "node_modules/@modelcontextprotocol/server-everything/dist/index.js",
                     {"stdio"}, "@modelcontextprotocol/server-everything");
}

McpPeer filesystem_mcp_server(const std::string& folder) {
  return node_script(fs::path(RUVO_SOURCE_DIR) / "node_modules/@modelcontextprotocol/server-filesystem/dist/index.js",
                     {folder}, "@modelcontextprotocol/server-filesystem");
}

// The skip reason is not carried over, so check it before using the configuration.
mcp::McpServerConfig stdio_server_config(const std::string& name, const McpPeer& peer, std::uint64_t timeout_secs) {
  mcp::McpServerConfig config;
  config.name = name;
  config.stdio = peer.settings;
  config.timeout_secs = timeout_secs;
  return config;
}

}  // namespace ruvo::testing
