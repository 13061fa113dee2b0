/*
 * Talks JSON-RPC with a tool server run as a child process, one message per line over its standard
 * input and output. connect starts the child and must succeed before anything is sent.
 * send_request writes one line and then reads lines until the reply with its id arrives, dealing
 * with the server's own requests and notifications on the way. Both pipes are non-blocking, and
 * wait_for does the waiting, where the deadline and the stop token are checked. Bytes read past
 * the end of a line stay in `buffer_` for the next read, also across requests.
 */
#include "mcp/stdio_transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/sensitive_environment.hpp"
#include "log/logging.hpp"
#include "log/targets.hpp"
#include "base/text.hpp"

namespace ruvo::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// Also bounds how far `buffer_` can overshoot the line limit, since the limit is checked again
// after each read.
constexpr std::size_t kReadChunk = 64 * 1024;
// How often a wait looks at the stop token.
constexpr auto kStopCheck = std::chrono::milliseconds(100);

McpError not_connected() { return McpError::connection("Stdio transport is not connected"); }

// The current flags are fetched first so that only O_NONBLOCK is added. Without it a read or write
// could block inside the kernel, where neither the deadline nor a stop request would be noticed.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The server's pairs with a later pair of a name replacing an earlier one, in first-seen order.
std::vector<std::pair<std::string, std::string>> last_pair_wins(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  // For A=1, B=2, A=3 the result is A=3, B=2: the later value moves into the earlier place.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : pairs) {
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& kv) { return kv.first == name; });
    if (same != out.end()) {
      same->second = value;
    } else {
      out.emplace_back(name, value);
    }
  }
  return out;
}

}  // namespace

McpResult<void> StdioTransport::connect() {
  // Already connected: the running child and any buffered output are kept.
  if (child_) return {};
  // Trimming needs valid UTF-8. A command in some other encoding may still be a legal file name,
  // so it only counts as blank when it has no bytes at all.
  const bool blank = text::is_valid_utf8(settings_.command) ? text::trim(settings_.command).empty()
                                                             : settings_.command.empty();
  if (blank) return std::unexpected(McpError::connection("MCP stdio command cannot be empty"));

  platform::ProcessOptions options;
  options.program = settings_.command;
  options.args = settings_.args;
  options.cwd = settings_.cwd;
  options.env_set = last_pair_wins(settings_.env);
  platform::withhold_secrets(options);  // the server's own pairs still apply
  options.stdin_mode = platform::StreamMode::pipe;
  options.stdout_mode = platform::StreamMode::pipe;
  // The server's diagnostics go to this process's own stderr, so there is no third pipe that would
  // have to be drained.
  options.stderr_mode = platform::StreamMode::inherit;
  options.new_process_group = true;
  options.contain_descendants = true;  // what the server starts ends with it, even after the server itself has ended
  auto child = platform::spawn_process(options);
  if (!child) {
    return std::unexpected(McpError::connection("Could not start MCP server: " + text::os_error_text(child.error().value())));
  }
  if (child->stdin_fd() < 0) return std::unexpected(McpError::connection("Could not open MCP server stdin"));
  if (child->stdout_fd() < 0) return std::unexpected(McpError::connection("Could not open MCP server stdout"));
  set_nonblocking(child->stdin_fd());
  set_nonblocking(child->stdout_fd());
  // Stored only after both pipes were checked, so a failed connect leaves the transport
  // unconnected and it can be tried again. The resets that follow keep leftovers of an earlier
  // child from being read as output of this one.
  child_ = std::move(*child);
  buffer_.clear();
  scanned_ = 0;
  output_ended_ = false;
  skipping_ = false;
  return {};
}

McpResult<void> StdioTransport::close() {
  if (!child_) return {};
  // Taken out of the member first, so the transport counts as disconnected even when one of the
  // steps below fails.
  platform::ChildProcess child = std::move(*child_);
  child_.reset();
  buffer_.clear();
  // clear() alone would keep the capacity, which can be many megabytes after a long reply.
  buffer_.shrink_to_fit();
  child.close_stdin();
  child.close_stdout();
  // A child that has already ended needs no kill. One that is still running gets no grace period
  // after its pipes were closed.
  auto ended = child.try_wait();
  if (!ended) {
    return std::unexpected(McpError::connection("Could not inspect MCP server process: " +
                                                text::os_error_text(ended.error().value())));
  }
  if (*ended) return {};
  auto waited = child.kill_and_reap();
  if (!waited) {
    return std::unexpected(McpError::connection("Could not stop MCP server: " + text::os_error_text(waited.error().value())));
  }
  return {};
}

// Returns success once the descriptor is worth trying again, not once data is certain: a hang-up
// or a poll error also ends the wait. Callers must therefore repeat their read or write and judge
// its result. A stop request is checked before the deadline, so it wins when both apply.
McpResult<void> StdioTransport::wait_for(int fd, short events, const RequestLimits& limits) {
  while (true) {
    if (limits.stop.stop_requested()) return std::unexpected(McpError::connection(kRequestStopped));
    const auto now = Clock::now();
    if (now >= limits.deadline) return std::unexpected(McpError::timeout());
    // With a token that can be stopped, a wait with 250 ms left polls for 100, 100 and then 50 ms.
    // With one that cannot, only the deadline matters and the slices may be long.
    auto slice = limits.stop.stop_possible() ? Clock::duration(kStopCheck) : Clock::duration(std::chrono::seconds(60));
    if (limits.deadline - now < slice) slice = limits.deadline - now;
    pollfd watched{fd, events, 0};
    // Rounded up, because 0.4 ms left would otherwise become a poll of 0 ms and the loop would
    // spin until the deadline.
    const int ready = ::poll(&watched, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return {};  // the following read or write reports the descriptor's problem
  }
}

McpResult<void> StdioTransport::write_line(std::string line, const RequestLimits& limits) {
  line += '\n';
  // A view into `line`, so `line` must not change from here on. The pipe may take only part of the
  // text at a time; the view shrinks by what was written.
  std::string_view rest = line;
  while (!rest.empty()) {
    if (!child_ || child_->stdin_fd() < 0) return std::unexpected(not_connected());
    const ssize_t written = platform::write_to_child(child_->stdin_fd(), rest);
    if (written > 0) {
      rest.remove_prefix(static_cast<std::size_t>(written));
    } else if (written == 0) {
      return std::unexpected(McpError::connection("MCP server stdin failed: failed to write whole buffer"));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      RUVO_ASSIGN_OR_RETURN(ready, wait_for(child_->stdin_fd(), POLLOUT, limits));
    } else if (errno != EINTR) {
      return std::unexpected(McpError::connection("MCP server stdin failed: " + text::os_error_text(errno)));
    }
  }
  return {};
}

// Returns one line with its "\n", or an empty optional once the output has ended. Buffered bytes
// are used up before the pipe is read again, so several lines that arrive together are handed out
// one per call.
McpResult<std::optional<std::string>> StdioTransport::read_line(const RequestLimits& limits) {
  while (true) {
    if (skipping_) {
      // The tail of an overlong line: dropped as it arrives, so it costs no memory and is never read as a reply.
      if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
        buffer_.erase(0, newline + 1);
        skipping_ = false;
      } else {
        buffer_.clear();
      }
      scanned_ = 0;
    }
    if (!skipping_) {
      const auto window = std::min(buffer_.size(), kStdioLineLimit);
      // The bytes before `scanned_` are known to hold no "\n". Starting there keeps a long line
      // that arrives in many chunks from being searched from its beginning each time.
      const auto newline = buffer_.find('\n', scanned_);
      // The limit includes the "\n". Were it 10 bytes, a "\n" at index 9 would end an accepted
      // line of 10, and one at index 10 would be refused below.
      if (newline != std::string::npos && newline < window) {
        std::string line = buffer_.substr(0, newline + 1);
        buffer_.erase(0, newline + 1);
        scanned_ = 0;
        return line;
      }
      if (buffer_.size() >= kStdioLineLimit) {
        // No "\n" within the limit: the line with its "\n" would be longer than allowed.
        if (newline != std::string::npos) {
          // The end of the overlong line is already here, so only that line is dropped and
          // whatever follows it is kept for the next call.
          buffer_.erase(0, newline + 1);
        } else {
          buffer_.clear();
          skipping_ = true;
        }
        scanned_ = 0;
        return std::unexpected(McpError::protocol("MCP server response exceeds the 16 MiB limit"));
      }
      scanned_ = buffer_.size();
      if (output_ended_) {
        if (buffer_.empty()) return std::optional<std::string>();
        // The server ended without a final "\n": the rest is handed out as a last line. The buffer
        // is then empty, so the next call reports the end.
        std::string last = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return last;
      }
    } else if (output_ended_) {
      return std::optional<std::string>();
    }

    if (!child_ || child_->stdout_fd() < 0) return std::unexpected(not_connected());
    const std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + kReadChunk);
    const ssize_t got = ::read(child_->stdout_fd(), buffer_.data() + old_size, kReadChunk);
    // Saved at once, because the resize below may change errno.
    const int error = errno;
    buffer_.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got == 0) {
      output_ended_ = true;
    } else if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
      RUVO_ASSIGN_OR_RETURN(ready, wait_for(child_->stdout_fd(), POLLIN, limits));
    } else if (got < 0 && error != EINTR) {
      return std::unexpected(McpError::connection("MCP server stdout failed: " + text::os_error_text(error)));
    }
  }
}

McpResult<void> StdioTransport::send_notification(JsonRpcRequest notification, const RequestLimits& limits) {
  // An id would make this a request, and the server's reply to it would have nobody waiting.
  if (notification.id) return std::unexpected(McpError::protocol("A JSON-RPC notification must not have an id"));
  if (!child_) return std::unexpected(not_connected());
  RUVO_ASSIGN_OR_RETURN(text, request_text(notification));
  return write_line(std::move(*text), limits);
}

// The message must have both "method" and "id": operator[] on a const Json does not add a missing
// member, and reading one is undefined. send_request checks for both before calling.
void StdioTransport::answer_server_request(const Json& message, const RequestLimits& limits) {
  const auto& method = message["method"];
  Json answer = Json::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = message["id"];
  if (method == "ping") {
    answer["result"] = Json::object();
  } else {
    // -32601 is the JSON-RPC code for an unknown method. Answering, even with an error, keeps the
    // server from waiting for a reply that will not come.
    answer["error"] = Json{{"code", -32601}, {"message", "Method not found"}};
  }
  // A server that cannot take the answer has gone; the read that follows will say so.
  if (auto written = write_line(answer.dump(), limits); !written) {
    log::debug(log::targets::mcp_client, "Could not answer the MCP server's request: {}", written.error().display());
  }
}

McpResult<JsonRpcResponse> StdioTransport::send_request(JsonRpcRequest request, const RequestLimits& limits) {
  if (!request.id) return std::unexpected(McpError::protocol("Stdio request is missing its JSON-RPC id"));
  if (!child_) return std::unexpected(not_connected());
  RUVO_ASSIGN_OR_RETURN(text, request_text(request));
  RUVO_ASSIGN_OR_RETURN(written, write_line(std::move(*text), limits));
  while (true) {
    RUVO_ASSIGN_OR_RETURN(line, read_line(limits));
    // An empty optional means the output has ended, so no reply can follow.
    if (!*line) return std::unexpected(McpError::connection("MCP server closed stdout before replying"));
    // The local variable `text` does not get in the way here: a name before "::" is looked up
    // among namespaces and types only.
    if (!text::is_valid_utf8(**line)) {
      return std::unexpected(McpError::connection("MCP server stdout failed: stream did not contain valid UTF-8"));
    }
    auto value = parse_peer_json(**line);
    if (!value) return std::unexpected(McpError::serialization(value.error()));
    if (!value->is_object()) continue;
    const auto id = value->find("id");
    if (value->contains("method")) {
      // The server's own request (it has an id) or notification: never the reply.
      if (id != value->end() && !id->is_null()) {
        answer_server_request(*value, limits);
      } else if ((*value)["method"] == "notifications/tools/list_changed") {
        tools_list_changed_ = true;
      }
      continue;
    }
    // Another id is passed over, such as a late reply to an earlier request that ran into its
    // deadline. Without this check it would be taken for the answer to this one.
    if (id == value->end() || !json_ids_equal(*id, *request.id)) continue;
    auto reply = read_response(*value);
    if (!reply) return std::unexpected(McpError::serialization(reply.error()));
    return std::move(*reply);
  }
}

}  // namespace ruvo::mcp
