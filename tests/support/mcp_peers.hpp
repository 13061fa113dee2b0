#pragma once
// Tool servers for tests, run with the system's node from the checkout: the scripted server
// (tests/support/scripted_mcp_server.mjs, whose modes misbehave on demand) and the npm packages
// @modelcontextprotocol/server-everything and server-filesystem from the locked node_modules.
#include <string>
#include <vector>

#include "mcp/server_config.hpp"

namespace ruvo::testing {

struct McpPeer {
  mcp::StdioSettings settings;
  std::string skip_reason;  // why it cannot run (node or the package missing); empty when it can
};

McpPeer scripted_mcp_server(const std::string& mode, std::vector<std::string> args = {});
McpPeer everything_mcp_server();
// server-filesystem allowed to reach `folder` only.
McpPeer filesystem_mcp_server(const std::string& folder);

// A server configuration over stdio for `peer`, with a short request limit.
mcp::McpServerConfig stdio_server_config(const std::string& name, const McpPeer& peer, std::uint64_t timeout_secs = 10);

}  // namespace ruvo::testing
