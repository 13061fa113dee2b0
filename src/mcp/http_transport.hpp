#pragma once
// Tool servers over HTTP: one POST per request. The built-in server takes the parameters alone at a path per method
// ("/mcp/initialize", "/mcp/tools/list", "/mcp/tools/call", "/mcp/prompts/list", "/mcp/prompts/get"); every other
// request goes to "/mcp" as the whole JSON-RPC request. The reply body itself is the result, unless it is an object
// with an `error` member, which becomes an error reply (code -32603). Notifications are not sent.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "mcp/transport.hpp"
#include "platform/http_client.hpp"

namespace ruvo::mcp {

// The most a reply body may hold; a longer one is refused rather than kept in memory.
inline constexpr std::size_t kHttpReplyLimit = 16 * 1024 * 1024;

// Read through platform::http_limits<McpHttpLimits>(), so tests can shorten it.
struct McpHttpLimits {
  // One request with its reply body.
  platform::Milliseconds request{std::chrono::seconds(30)};
};

class HttpTransport final : public McpTransport {
 public:
  // `url` loses every trailing "/"; the server is the built-in one exactly when `name` is "python-mcp".
  HttpTransport(const std::string& name, const std::string& url);

  McpResult<JsonRpcResponse> send_request(JsonRpcRequest request, const RequestLimits& limits) override;
  McpResult<void> connect() override;
  McpResult<void> close() override;
  bool is_connected() const override { return client_.has_value(); }

  const std::string& base_url() const { return base_url_; }
  bool is_builtin() const { return is_builtin_; }

 private:
  std::string base_url_;
  bool is_builtin_ = false;
  std::optional<platform::HttpClient> client_;
};

}  // namespace ruvo::mcp
