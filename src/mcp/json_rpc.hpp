#pragma once
// JSON-RPC 2.0 as the tool-server client speaks it: the outgoing request (or notification), the incoming reply and
// its error, how a reply is matched to its request, and McpError, the error of every tool-server operation.
//
// Generic JSON values (parameters, results, schemas) keep the members of every object in ascending byte order of
// their keys, so what the client sends and passes on does not depend on the order a peer or the page used.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace ruvo::mcp {

struct McpError {
  enum class Kind { connection, protocol, tool, resource, serialization, not_initialized, timeout };
  Kind kind = Kind::connection;
  std::string subject;  // the tool name or the resource uri (Tool and Resource kinds)
  std::string message;

  static McpError connection(std::string message) { return {Kind::connection, {}, std::move(message)}; }
  static McpError protocol(std::string message) { return {Kind::protocol, {}, std::move(message)}; }
  static McpError tool(std::string name, std::string message) { return {Kind::tool, std::move(name), std::move(message)}; }
  static McpError resource(std::string uri, std::string message) {
    return {Kind::resource, std::move(uri), std::move(message)};
  }
  static McpError serialization(std::string message) { return {Kind::serialization, {}, std::move(message)}; }
  static McpError not_initialized() { return {Kind::not_initialized, {}, {}}; }
  static McpError timeout() { return {Kind::timeout, {}, {}}; }

  // The sentence logs and the page show: "Connection error: …", "Tool 'x' error: …", "MCP operation timed out".
  std::string display() const;
  bool operator==(const McpError&) const = default;
};

template <typename T>
using McpResult = Result<T, McpError>;

// One outgoing message; a notification is a request without an id.
struct JsonRpcRequest {
  std::string jsonrpc = "2.0";
  std::string method;
  std::optional<Json> id;
  std::optional<Json> params;
};

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<Json> data;
};

// One reply as the client sees it; a JSON null in `id`, `result`, `error` or `data` counts as absent.
struct JsonRpcResponse {
  std::string jsonrpc;
  std::optional<Json> id;
  std::optional<Json> result;
  std::optional<JsonRpcError> error;
};

// The compact text of a request, members in the order jsonrpc, id, method, params (absent ones left out).
McpResult<std::string> request_text(const JsonRpcRequest& request);
// The request as a generic value (members in key order: id, jsonrpc, method, params).
McpResult<Json> request_value(const JsonRpcRequest& request);

// Reads a reply (or the error inside one) from a parsed value; the reader's description on failure.
Result<JsonRpcResponse> read_response(const Json& value);
Result<JsonRpcError> read_rpc_error(const Json& value);

// JSON value equality as ids are compared: same type and value, where 1, -1 and 1.0 are three kinds of number
// (non-negative integer, negative integer, floating point) and never equal across kinds.
bool json_ids_equal(const Json& a, const Json& b);

// A copy whose objects, at every level, hold their members in ascending byte order of the keys.
Json sorted_keys(const Json& value);

// Nesting that text from a tool server may have; deeper text is refused before it is parsed.
inline constexpr std::size_t kPeerJsonDepth = 127;

// Parses text from a tool server into a generic value (keys sorted). Refuses text that is not one JSON value
// (white space around it allowed), nests deeper than kPeerJsonDepth, or names a key twice in one object; the
// description of a problem found in the text ends with " at line {} column {}".
Result<Json> parse_peer_json(std::string_view text);

}  // namespace ruvo::mcp
