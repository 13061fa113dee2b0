#include "mcp/records.hpp"

#include <fmt/core.h>

#include <array>

#include "mcp/record_reader.hpp"

namespace ruvo::mcp {
namespace {

// Reads a nested record through its reader, keeping the result in `out`.
template <typename T, typename Reader>
ReadError read_nested(const Json& value, T& out, Reader reader) {
  auto read = reader(value);
  if (!read) return read.error();
  out = std::move(*read);
  return std::nullopt;
}

// A capability member: null is absent, otherwise the record.
template <typename T, typename Reader>
ReadError read_capability(const Json& value, std::optional<T>& out, Reader reader) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T record{};
  if (auto error = reader(value, record)) return error;
  out = record;
  return std::nullopt;
}

ReadError read_prompts(const Json& value, PromptsCapability& out) {
  const std::array<FieldRule, 1> fields{{{"listChanged", [&](const Json& v) { return read_bool(v, out.list_changed); }, false}}};
  return read_record(value, "struct PromptsCapability", fields, 0);
}

ReadError read_resources_capability(const Json& value, ResourcesCapability& out) {
  const std::array<FieldRule, 2> fields{{
      {"subscribe", [&](const Json& v) { return read_bool(v, out.subscribe); }, false},
      {"listChanged", [&](const Json& v) { return read_bool(v, out.list_changed); }, false},
  }};
  return read_record(value, "struct ResourcesCapability", fields, 0);
}

ReadError read_tools_capability(const Json& value, ToolsCapability& out) {
  const std::array<FieldRule, 1> fields{{{"listChanged", [&](const Json& v) { return read_bool(v, out.list_changed); }, false}}};
  return read_record(value, "struct ToolsCapability", fields, 0);
}

ReadError read_capabilities(const Json& value, ServerCapabilities& out) {
  const std::array<FieldRule, 4> fields{{
      {"logging", [&](const Json& v) { return read_optional_value(v, out.logging); }, false},
      {"prompts", [&](const Json& v) { return read_capability(v, out.prompts, read_prompts); }, false},
      {"resources", [&](const Json& v) { return read_capability(v, out.resources, read_resources_capability); }, false},
      {"tools", [&](const Json& v) { return read_capability(v, out.tools, read_tools_capability); }, false},
  }};
  return read_record(value, "struct ServerCapabilities", fields, 4);
}

ReadError read_implementation(const Json& value, Implementation& out) {
  const std::array<FieldRule, 2> fields{{
      {"name", [&](const Json& v) { return read_string(v, out.name); }},
      {"version", [&](const Json& v) { return read_string(v, out.version); }},
  }};
  return read_record(value, "struct Implementation", fields, 2);
}

ReadError read_annotations(const Json& value, std::optional<ToolAnnotations>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  ToolAnnotations annotations;
  const std::array<FieldRule, 4> fields{{
      {"title", [&](const Json& v) { return read_optional_string(v, annotations.title); }, false},
      {"readOnlyHint", [&](const Json& v) { return read_optional_bool(v, annotations.read_only_hint); }, false},
      {"destructiveHint", [&](const Json& v) { return read_optional_bool(v, annotations.destructive_hint); }, false},
      {"idempotentHint", [&](const Json& v) { return read_optional_bool(v, annotations.idempotent_hint); }, false},
  }};
  if (auto error = read_record(value, "struct ToolAnnotations", fields, 4)) return error;
  out = std::move(annotations);
  return std::nullopt;
}

ReadError read_tool_into(const Json& value, Tool& out) {
  const std::array<FieldRule, 4> fields{{
      {"name", [&](const Json& v) { return read_string(v, out.name); }},
      {"description", [&](const Json& v) { return read_string(v, out.description); }},
      {"inputSchema", [&](const Json& v) -> ReadError { out.input_schema = v; return std::nullopt; }},
      {"annotations", [&](const Json& v) { return read_annotations(v, out.annotations); }, false},
  }};
  return read_record(value, "struct Tool", fields, 4);
}

constexpr std::string_view kContentVariants = "`text` or `image`";

ReadError read_content(const Json& value, ToolContent& out) {
  if (!value.is_object() && !value.is_array()) return invalid_type(value, "internally tagged enum ToolContent");
  // The tag: the member "type", or the first element of the array form.
  const Json* tag = nullptr;
  Json rest = value;
  if (value.is_array()) {
    if (value.empty()) return std::string("invalid length 0, expected internally tagged enum ToolContent");
    tag = &value[0];
    rest = Json(value.begin() + 1, value.end());
  } else if (auto found = value.find("type"); found != value.end()) {
    tag = &*found;
  }
  if (tag == nullptr) return std::string("missing field `type`");
  std::string variant;
  if (auto error = read_string(*tag, variant)) return error;
  if (variant == "text") {
    TextContent text;
    const std::array<FieldRule, 2> fields{{
        {"type", [](const Json&) -> ReadError { return std::nullopt; }, false},
        {"text", [&](const Json& v) { return read_string(v, text.text); }},
    }};
    if (rest.is_array()) {
      if (rest.size() != 1) return fmt::format("invalid length {}, expected struct variant ToolContent::Text with 1 element", rest.size());
      if (auto error = read_string(rest[0], text.text)) return error;
    } else if (auto error = read_record(rest, "struct variant ToolContent::Text", fields, 2)) {
      return error;
    }
    out = std::move(text);
    return std::nullopt;
  }
  if (variant == "image") {
    ImageContent image;
    const std::array<FieldRule, 3> fields{{
        {"type", [](const Json&) -> ReadError { return std::nullopt; }, false},
        {"data", [&](const Json& v) { return read_string(v, image.data); }},
        {"mimeType", [&](const Json& v) { return read_string(v, image.mime_type); }},
    }};
    if (rest.is_array()) {
      if (rest.size() != 2) return fmt::format("invalid length {}, expected struct variant ToolContent::Image with 2 elements", rest.size());
      if (auto error = read_string(rest[0], image.data)) return error;
      if (auto error = read_string(rest[1], image.mime_type)) return error;
    } else if (auto error = read_record(rest, "struct variant ToolContent::Image", fields, 3)) {
      return error;
    }
    out = std::move(image);
    return std::nullopt;
  }
  return fmt::format("unknown variant `{}`, expected {}", variant, kContentVariants);
}

ReadError read_resource_into(const Json& value, Resource& out) {
  const std::array<FieldRule, 5> fields{{
      {"uri", [&](const Json& v) { return read_string(v, out.uri); }},
      {"mimeType", [&](const Json& v) { return read_string(v, out.mime_type); }},
      {"text", [&](const Json& v) { return read_optional_string(v, out.text); }, false},
      {"blob",
       [&](const Json& v) -> ReadError {
         if (v.is_null()) {
           out.blob.reset();
           return std::nullopt;
         }
         std::vector<std::uint8_t> bytes;
         if (auto error = read_list(v, bytes, read_u8)) return error;
         out.blob = std::move(bytes);
         return std::nullopt;
       },
       false},
      {"size", [&](const Json& v) { return read_optional_i64(v, out.size); }, false},
  }};
  return read_record(value, "struct Resource", fields, 5);
}

template <typename T, typename ReadInto>
Result<T> read_whole(const Json& value, ReadInto read_into) {
  T record{};
  if (auto error = read_into(value, record)) return std::unexpected(std::move(*error));
  return record;
}

}  // namespace

Result<InitializeResponse> read_initialize_response(const Json& value) {
  return read_whole<InitializeResponse>(value, [](const Json& v, InitializeResponse& out) {
    const std::array<FieldRule, 3> fields{{
        {"protocolVersion", [&](const Json& m) { return read_string(m, out.protocol_version); }},
        {"serverInfo", [&](const Json& m) { return read_implementation(m, out.server_info); }},
        {"capabilities", [&](const Json& m) { return read_capabilities(m, out.capabilities); }},
    }};
    return read_record(v, "struct InitializeResponse", fields, 3);
  });
}

Result<Tool> read_tool(const Json& value) { return read_whole<Tool>(value, read_tool_into); }

Result<std::vector<Tool>> read_list_tools_result(const Json& value) {
  return read_whole<std::vector<Tool>>(value, [](const Json& v, std::vector<Tool>& out) {
    const std::array<FieldRule, 1> fields{{{"tools", [&](const Json& m) { return read_list(m, out, read_tool_into); }}}};
    return read_record(v, "struct ListToolsResult", fields, 1);
  });
}

Result<ToolResult> read_tool_result(const Json& value) {
  return read_whole<ToolResult>(value, [](const Json& v, ToolResult& out) {
    const std::array<FieldRule, 2> fields{{
        {"content", [&](const Json& m) { return read_list(m, out.content, read_content); }},
        {"isError", [&](const Json& m) { return read_bool(m, out.is_error); }, false},
    }};
    return read_record(v, "struct ToolResult", fields, 1);
  });
}

Result<Resource> read_resource(const Json& value) { return read_whole<Resource>(value, read_resource_into); }

Result<std::vector<Resource>> read_list_resources_result(const Json& value) {
  return read_whole<std::vector<Resource>>(value, [](const Json& v, std::vector<Resource>& out) {
    const std::array<FieldRule, 1> fields{{{"resources", [&](const Json& m) { return read_list(m, out, read_resource_into); }}}};
    return read_record(v, "struct ListResourcesResult", fields, 1);
  });
}

Json to_json(const ServerCapabilities& capabilities) {
  Json out = Json::object();
  if (capabilities.logging) out["logging"] = *capabilities.logging;
  if (capabilities.prompts) out["prompts"] = Json{{"listChanged", capabilities.prompts->list_changed}};
  if (capabilities.resources) {
    Json resources = Json::object();
    resources["subscribe"] = capabilities.resources->subscribe;
    resources["listChanged"] = capabilities.resources->list_changed;
    out["resources"] = std::move(resources);
  }
  if (capabilities.tools) out["tools"] = Json{{"listChanged", capabilities.tools->list_changed}};
  return out;
}

Json capabilities_json(const std::optional<ServerCapabilities>& capabilities) {
  return capabilities ? to_json(*capabilities) : Json(nullptr);
}

Json to_json(const Tool& tool) {
  Json out = Json::object();
  out["name"] = tool.name;
  out["description"] = tool.description;
  out["inputSchema"] = tool.input_schema;
  if (tool.annotations) {
    Json annotations = Json::object();
    if (tool.annotations->title) annotations["title"] = *tool.annotations->title;
    if (tool.annotations->read_only_hint) annotations["readOnlyHint"] = *tool.annotations->read_only_hint;
    if (tool.annotations->destructive_hint) annotations["destructiveHint"] = *tool.annotations->destructive_hint;
    if (tool.annotations->idempotent_hint) annotations["idempotentHint"] = *tool.annotations->idempotent_hint;
    out["annotations"] = std::move(annotations);
  }
  return out;
}

Json to_json(const ToolResult& result) {
  Json content = Json::array();
  for (const auto& item : result.content) {
    Json element = Json::object();
    if (const auto* text = std::get_if<TextContent>(&item)) {
      element["type"] = "text";
      element["text"] = text->text;
    } else if (const auto* image = std::get_if<ImageContent>(&item)) {
      element["type"] = "image";
      element["data"] = image->data;
      element["mimeType"] = image->mime_type;
    }
    content.push_back(std::move(element));
  }
  Json out = Json::object();
  out["content"] = std::move(content);
  out["isError"] = result.is_error;
  return out;
}

Json to_json(const Resource& resource) {
  Json out = Json::object();
  out["uri"] = resource.uri;
  out["mimeType"] = resource.mime_type;
  if (resource.text) out["text"] = *resource.text;
  if (resource.blob) {
    Json bytes = Json::array();
    for (const auto byte : *resource.blob) bytes.push_back(byte);
    out["blob"] = std::move(bytes);
  }
  if (resource.size) out["size"] = *resource.size;
  return out;
}

}  // namespace ruvo::mcp
