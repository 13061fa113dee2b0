#pragma once
// Tool servers as child processes: one JSON-RPC message per line on the child's standard input and output. The
// child's standard error is the application's own; its environment is the application's without the variables that
// may carry secrets (platform/sensitive_environment.hpp), plus the server's own pairs. It runs contained
// (platform::ProcessOptions::contain_descendants): everything it started is killed when the transport closes or is
// dropped, also when the server itself has already ended.
//
// Waiting for a reply, lines that are not the reply are passed over: notifications, replies to earlier requests that
// ran out of time, and requests of the server's own, which are answered (ping with an empty result, anything else
// with "Method not found") so that a server never waits on the client.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "mcp/server_config.hpp"
#include "mcp/transport.hpp"
#include "platform/process.hpp"

namespace ruvo::mcp {

// The longest line a server may send, counting its "\n".
inline constexpr std::size_t kStdioLineLimit = 16 * 1024 * 1024;

class StdioTransport final : public McpTransport {
 public:
  explicit StdioTransport(StdioSettings settings) : settings_(std::move(settings)) {}

  McpResult<JsonRpcResponse> send_request(JsonRpcRequest request, const RequestLimits& limits) override;
  McpResult<void> send_notification(JsonRpcRequest notification, const RequestLimits& limits) override;
  McpResult<void> connect() override;
  McpResult<void> close() override;
  // True from connect to close, whether or not the process still runs.
  bool is_connected() const override { return child_.has_value(); }
  bool take_tools_list_changed() override { return std::exchange(tools_list_changed_, false); }

  // The server's process id while connected, -1 otherwise.
  pid_t pid() const { return child_ ? child_->pid() : -1; }

 private:
  McpResult<void> write_line(std::string line, const RequestLimits& limits);
  // The next line with its "\n" (without it for a last line that has none); none at the end of the output.
  McpResult<std::optional<std::string>> read_line(const RequestLimits& limits);
  McpResult<void> wait_for(int fd, short events, const RequestLimits& limits);
  void answer_server_request(const Json& message, const RequestLimits& limits);

  StdioSettings settings_;
  std::optional<platform::ChildProcess> child_;
  std::string buffer_;         // bytes read and not yet handed out as lines
  std::size_t scanned_ = 0;    // how much of buffer_ is known to hold no "\n"
  bool output_ended_ = false;  // the child's standard output reached its end
  bool tools_list_changed_ = false;
  bool skipping_ = false;      // the rest of an overlong line is being passed over
};

}  // namespace ruvo::mcp
