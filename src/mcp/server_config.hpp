#pragma once
// How one tool server is reached and retried, the built-in server on the local AI backend, and the address shown
// for a server in logs and on the page.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ruvo::mcp {

// A server run as a child process, spoken to over its standard input and output.
struct StdioSettings {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // set for the child, in order (a later pair wins)
  std::optional<std::string> cwd;
};

struct McpServerConfig {
  std::string name;
  std::string url;                     // base address for HTTP servers
  std::optional<StdioSettings> stdio;  // present: a child process; absent: HTTP
  std::uint64_t timeout_secs = 30;     // per-request limit of the client session (0 counts as 1)
  std::uint64_t initial_delay_ms = 1000;
  std::uint64_t max_delay_ms = 30000;
  double backoff_multiplier = 2.0;
  std::uint32_t max_retries = 5;
  bool enabled = true;
};

// The local AI backend's tool endpoint; its requests use the per-method paths.
inline constexpr const char* kBuiltinServerName = "python-mcp";
McpServerConfig builtin_server_config(std::uint16_t port);

// "stdio: node server.js --port 7" for a child process, the URL otherwise. URLs in it (the HTTP address, or an
// argument that carries one) have their user information, query and fragment hidden.
std::string server_display_address(const McpServerConfig& config);

}  // namespace ruvo::mcp
