/*
 * Carries JSON-RPC requests to an MCP server as HTTP POSTs and builds a JSON-RPC response from
 * each reply. connect must run before send_request, because it creates the client that
 * send_request uses; close drops that client, and a later connect makes a new one. For the
 * built-in server, some methods go to a path of their own with just their parameters as the body;
 * everything else goes whole to one shared path. The reply body is read as a bare result, or as an
 * error if it is an object with an error member.
 */
#include "mcp/http_transport.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/url_redaction.hpp"
#include "mcp/server_config.hpp"
#include "platform/http_test_settings.hpp"

namespace ruvo::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// For the built-in server, "tools/list" is posted to /mcp/tools/list; a method not named here goes
// to /mcp as a whole request.
constexpr std::array<std::string_view, 5> kBuiltinMethodPaths{"initialize", "tools/list", "tools/call", "prompts/list",
                                                              "prompts/get"};

bool has_own_path(std::string_view method) {
  return std::find(kBuiltinMethodPaths.begin(), kBuiltinMethodPaths.end(), method) != kBuiltinMethodPaths.end();
}

// The reply the client reads from a body that names an error: code -32603 and the member as its message.
JsonRpcResponse error_reply(const Json& request_id, const Json& error_member) {
  JsonRpcError error;
  error.code = -32603;
  if (error_member.is_string()) {
    error.message = error_member.get<std::string>();
  } else {
    // An error that is not a string becomes its JSON text. dump throws on strings that are not
    // UTF-8, hence the fallback message.
    try {
      error.message = sorted_keys(error_member).dump();
    } catch (const Json::exception&) {
      error.message = "Unknown MCP error";
    }
  }
  JsonRpcResponse reply;
  reply.jsonrpc = "2.0";
  if (!request_id.is_null()) reply.id = request_id;
  reply.error = std::move(error);
  return reply;
}

}  // namespace

// Trailing slashes are dropped because send_request appends "/mcp": a base ending in "//" would
// otherwise give "///mcp".
HttpTransport::HttpTransport(const std::string& name, const std::string& url)
    : base_url_(url), is_builtin_(name == kBuiltinServerName) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

McpResult<void> HttpTransport::connect() {
  // Connecting again keeps the client already held.
  if (client_) return {};
  auto client = platform::HttpClient::create(
      {.timeout = platform::http_limits<McpHttpLimits>().request, .max_body_bytes = kHttpReplyLimit});
  if (!client) return std::unexpected(McpError::connection(client.error()));
  client_ = std::move(*client);
  return {};
}

McpResult<void> HttpTransport::close() {
  client_.reset();
  return {};
}

McpResult<JsonRpcResponse> HttpTransport::send_request(JsonRpcRequest request, const RequestLimits& limits) {
  if (!client_) return std::unexpected(McpError::connection("Not connected"));

  platform::HttpRequest http;
  http.method = "POST";
  if (is_builtin_ && has_own_path(request.method)) {
    http.url = base_url_ + "/mcp/" + request.method;
    // Without parameters the body stays unset, and then no Content-Type header is sent either.
    if (request.params) {
      RUVO_ASSIGN_OR_RETURN(params, request_value(JsonRpcRequest{.params = request.params}));
      http.body = (*params)["params"].dump();
    }
  } else {
    http.url = base_url_ + "/mcp";
    RUVO_ASSIGN_OR_RETURN(whole, request_value(request));
    http.body = whole->dump();
  }
  if (http.body) http.headers.emplace_back("Content-Type", "application/json");

  // The client's own limit ends the exchange as a time-out of the request; the transport's 30 s as a failed send.
  const auto now = Clock::now();
  // Against the 30 s limit, a deadline 5 s away binds and one 40 s away does not;
  // time_point::max() means no deadline. The flag is needed again below to tell whose time-out
  // ended the exchange.
  const bool deadline_binds =
      limits.deadline != Clock::time_point::max() &&
      limits.deadline - now < std::chrono::duration_cast<Clock::duration>(platform::http_limits<McpHttpLimits>().request);
  if (deadline_binds) {
    if (limits.deadline <= now) return std::unexpected(McpError::timeout());
    // Rounding up turns a remaining 0.4 ms into 1 ms, where truncation would give 0.
    http.timeout = std::max(platform::Milliseconds(1),
                            std::chrono::ceil<platform::Milliseconds>(limits.deadline - now));
  }
  if (limits.stop.stop_possible()) http.cancelled = [stop = limits.stop] { return stop.stop_requested(); };

  auto response = client_->send(http);
  if (!response) {
    const auto& error = response.error();
    if (error.kind == platform::HttpErrorKind::cancelled) {
      return std::unexpected(McpError::connection(kRequestStopped));
    }
    if (error.kind == platform::HttpErrorKind::timeout && deadline_binds) {
      return std::unexpected(McpError::timeout());
    }
    const std::string description = platform::redact_url_in_text(error.message, base_url_);
    // A failed exchange can still carry a status: 0 is reported as a connection error, 503 as an
    // HTTP error, and 200 as a serialization error with the description.
    if (error.status == 0) return std::unexpected(McpError::connection(description));
    if (error.status < 200 || error.status > 299) {
      return std::unexpected(McpError::protocol("HTTP error: " + platform::status_text(error.status)));
    }
    return std::unexpected(McpError::serialization(description));
  }
  if (!response->success()) {
    return std::unexpected(McpError::protocol("HTTP error: " + platform::status_text(response->status)));
  }
  auto value = parse_peer_json(response->body);
  if (!value) return std::unexpected(McpError::serialization(value.error()));

  const Json id = request.id.value_or(Json(nullptr));
  if (value->is_object()) {
    // The member's presence alone makes the reply an error, whatever its value or the members
    // beside it.
    if (auto error = value->find("error"); error != value->end()) return error_reply(id, *error);
  }
  // The id is copied from the request, not read from the body; a request without one gets a reply
  // without one.
  JsonRpcResponse reply;
  reply.jsonrpc = "2.0";
  if (!id.is_null()) reply.id = id;
  // The body is the result as it stands; a JSON null body is a result of null, which the client reads as none.
  if (!value->is_null()) reply.result = std::move(*value);
  return reply;
}

}  // namespace ruvo::mcp
