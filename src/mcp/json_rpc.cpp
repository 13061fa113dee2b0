#include "mcp/json_rpc.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <vector>

#include "mcp/record_reader.hpp"

namespace ruvo::mcp {
namespace {

// nlohmann's messages start with "[json.exception.kind.N] "; the rest is the description.
std::string without_exception_prefix(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// Writes a value as compact JSON text, or the writer's description of why it cannot be written.
McpResult<std::string> dump_value(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception& error) {
    return std::unexpected(McpError::serialization(without_exception_prefix(error.what())));
  }
}

}  // namespace

std::string McpError::display() const {
  switch (kind) {
    case Kind::connection: return fmt::format("Connection error: {}", message);
    case Kind::protocol: return fmt::format("Protocol error: {}", message);
    case Kind::tool: return fmt::format("Tool '{}' error: {}", subject, message);
    case Kind::resource: return fmt::format("Resource '{}' error: {}", subject, message);
    case Kind::serialization: return fmt::format("Serialization error: {}", message);
    case Kind::not_initialized: return "MCP client not initialized";
    case Kind::timeout: return "MCP operation timed out";
  }
  return message;
}

McpResult<std::string> request_text(const JsonRpcRequest& request) {
  std::string text = R"({"jsonrpc":)";
  RUVO_ASSIGN_OR_RETURN(version, dump_value(Json(request.jsonrpc)));
  text += *version;
  if (request.id) {
    RUVO_ASSIGN_OR_RETURN(id, dump_value(*request.id));
    text += R"(,"id":)" + *id;
  }
  RUVO_ASSIGN_OR_RETURN(method, dump_value(Json(request.method)));
  text += R"(,"method":)" + *method;
  if (request.params) {
    RUVO_ASSIGN_OR_RETURN(params, dump_value(*request.params));
    text += R"(,"params":)" + *params;
  }
  text += '}';
  return text;
}

McpResult<Json> request_value(const JsonRpcRequest& request) {
  Json value = Json::object();
  if (request.id) value["id"] = *request.id;
  value["jsonrpc"] = request.jsonrpc;
  value["method"] = request.method;
  if (request.params) value["params"] = sorted_keys(*request.params);
  // Refuse what could not be written later (text that is not UTF-8), as the stdio route does.
  RUVO_ASSIGN_OR_RETURN(text, dump_value(value));
  return value;
}

Result<JsonRpcError> read_rpc_error(const Json& value) {
  JsonRpcError error;
  const std::array<FieldRule, 3> fields{{
      {"code", [&](const Json& v) { return read_i32(v, error.code); }},
      {"message", [&](const Json& v) { return read_string(v, error.message); }},
      {"data", [&](const Json& v) { return read_optional_value(v, error.data); }, false},
  }};
  if (auto problem = read_record(value, "struct JsonRpcError", fields, 2)) return std::unexpected(*problem);
  return error;
}

Result<JsonRpcResponse> read_response(const Json& value) {
  JsonRpcResponse response;
  const std::array<FieldRule, 4> fields{{
      {"jsonrpc", [&](const Json& v) { return read_string(v, response.jsonrpc); }},
      {"id", [&](const Json& v) { return read_optional_value(v, response.id); }, false},
      {"result", [&](const Json& v) { return read_optional_value(v, response.result); }, false},
      {"error",
       [&](const Json& v) -> ReadError {
         if (v.is_null()) return std::nullopt;
         auto error = read_rpc_error(v);
         if (!error) return error.error();
         response.error = std::move(*error);
         return std::nullopt;
       },
       false},
  }};
  if (auto problem = read_record(value, "struct JsonRpcResponse", fields, 4)) return std::unexpected(*problem);
  return response;
}

bool json_ids_equal(const Json& a, const Json& b) {
  using T = Json::value_t;
  // Integers that nlohmann stored as signed but are not negative count with the unsigned ones.
  const auto kind = [](const Json& v) {
    if (v.type() == T::number_integer && v.get<std::int64_t>() >= 0) return T::number_unsigned;
    return v.type();
  };
  if (kind(a) != kind(b)) return false;
  switch (a.type()) {
    case T::number_integer:
    case T::number_unsigned:
      if (kind(a) == T::number_unsigned) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    case T::array:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_ids_equal(a[i], b[i])) return false;
      }
      return true;
    case T::object: {
      if (a.size() != b.size()) return false;
      for (const auto& [key, member] : a.items()) {
        const auto other = b.find(key);
        if (other == b.end() || !json_ids_equal(member, *other)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

Json sorted_keys(const Json& value) {
  if (value.is_array()) {
    Json copy = Json::array();
    for (const auto& element : value) copy.push_back(sorted_keys(element));
    return copy;
  }
  if (!value.is_object()) return value;
  std::vector<const std::string*> keys;
  keys.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  Json copy = Json::object();
  for (const auto* key : keys) copy[*key] = sorted_keys(value.at(*key));
  return copy;
}

Result<Json> parse_peer_json(std::string_view text) {
  RUVO_ASSIGN_OR_RETURN(value, parse_json(text, {.max_depth = kPeerJsonDepth}));
  // Generic values here keep their members sorted by name.
  return sorted_keys(*value);
}

}  // namespace ruvo::mcp
