#include "mcp/server_config.hpp"

#include <fmt/core.h>

#include <cctype>

#include "platform/url_redaction.hpp"

namespace ruvo::mcp {
namespace {

// An argument holding a URL, alone or after a prefix such as "--backend=": the URL part is redacted.
std::string redact_urls_in_argument(const std::string& arg) {
  const auto scheme_end = arg.find("://");
  if (scheme_end == std::string::npos) return arg;
  auto start = scheme_end;
  while (start > 0) {
    const char c = arg[start - 1];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') break;
    --start;
  }
  return arg.substr(0, start) + platform::redact_url(arg.substr(start));
}

}  // namespace

McpServerConfig builtin_server_config(std::uint16_t port) {
  McpServerConfig config;
  config.name = kBuiltinServerName;
  config.url = fmt::format("http://127.0.0.1:{}", port);
  return config;
}

std::string server_display_address(const McpServerConfig& config) {
  if (!config.stdio) return platform::redact_url(config.url);
  std::string shown = "stdio: " + config.stdio->command;
  for (const auto& arg : config.stdio->args) {
    // An argument may be a URL with a token in it (a server told where its backend is).
    shown += ' ';
    shown += redact_urls_in_argument(arg);
  }
  return shown;
}

}  // namespace ruvo::mcp
