#pragma once
// The records tool servers send: who they are and what they offer (the initialize result), their tools and the
// outcome of a tool call, their resources. Read from generic JSON values with the rules of record_reader.hpp;
// written to the page field by field in their declared order.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace ruvo::mcp {

struct Implementation {
  std::string name;
  std::string version;
};

struct PromptsCapability {
  bool list_changed = false;
};
struct ResourcesCapability {
  bool subscribe = false;
  bool list_changed = false;
};
struct ToolsCapability {
  bool list_changed = false;
};

struct ServerCapabilities {
  std::optional<Json> logging;
  std::optional<PromptsCapability> prompts;
  std::optional<ResourcesCapability> resources;
  std::optional<ToolsCapability> tools;
};

struct InitializeResponse {
  std::string protocol_version;
  Implementation server_info;
  ServerCapabilities capabilities;
};

struct ToolAnnotations {
  std::optional<std::string> title;
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
};

struct Tool {
  std::string name;
  std::string description;  // empty when the server gave none
  Json input_schema;  // passed on as received (object members in key order)
  std::optional<ToolAnnotations> annotations;
};

struct TextContent {
  std::string text;
};
struct ImageContent {
  std::string data;  // as the server encoded it
  std::string mime_type;
};
struct AudioContent {
  std::string data;  // as the server encoded it
  std::string mime_type;
};
// A resource embedded in a tool result, as the server sent it (a blob stays base64 text).
struct EmbeddedResource {
  std::string uri;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;
  std::optional<std::string> blob;
};
// A pointer to a resource the server offers.
struct ResourceLink {
  std::string uri;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
};
using ToolContent = std::variant<TextContent, ImageContent, AudioContent, EmbeddedResource, ResourceLink>;

struct ToolResult {
  std::vector<ToolContent> content;
  bool is_error = false;
};

struct Resource {
  std::string uri;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;
  std::optional<std::vector<std::uint8_t>> blob;
  std::optional<std::int64_t> size;
};

// Readers: the record, or the reader's description of the first problem.
Result<InitializeResponse> read_initialize_response(const Json& value);
Result<std::vector<Tool>> read_list_tools_result(const Json& value);
// The cursor of the next page of a list result ("nextCursor"), none on the last page or when it is not a string.
std::optional<std::string> next_cursor(const Json& value);
Result<ToolResult> read_tool_result(const Json& value);
Result<std::vector<Resource>> read_list_resources_result(const Json& value);
Result<Resource> read_resource(const Json& value);
// The result of "resources/read": its list of contents ({"contents":[...]}, the one whose uri is `uri`, else the
// first), or a result that is the resource itself.
Result<Resource> read_resource_result(const Json& value, const std::string& uri);

// Writers.
Json to_json(const ServerCapabilities& capabilities);
// The `capabilities` member of a server's connection snapshot: null while unknown.
Json capabilities_json(const std::optional<ServerCapabilities>& capabilities);
Json to_json(const Tool& tool);
Json to_json(const ToolResult& result);
Json to_json(const Resource& resource);

}  // namespace ruvo::mcp
