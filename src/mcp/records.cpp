/*
 * Turns the JSON that tool servers send into the structs of records.hpp and writes those structs
 * back as JSON. Each record reader pairs member names with small lambdas that write straight into
 * the target struct, and hands that table to read_record. A ReadError is empty on success and
 * otherwise holds the text of the problem, so nested readers pass the first failure straight up.
 * The public readers turn that outcome into a Result, mostly through read_whole. The to_json
 * writers go the other way and leave out optional members that hold no value.
 */
#include "mcp/records.hpp"

#include <fmt/core.h>

#include <algorithm>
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

ReadError read_prompts(const Json& value, PromptsCapability& out) {
  // The lambda writes through a reference to `out`, so the table is only good while this call
  // runs. The same holds for the other tables here.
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
  // `logging` is kept as raw JSON, since no struct describes its shape. The other three go to
  // their own readers, so an error inside one of them comes back through this table.
  const std::array<FieldRule, 4> fields{{
      {"logging", [&](const Json& v) { return read_optional_value(v, out.logging); }, false},
      {"prompts", [&](const Json& v) { return read_optional(v, out.prompts, read_prompts); }, false},
      {"resources", [&](const Json& v) { return read_optional(v, out.resources, read_resources_capability); }, false},
      {"tools", [&](const Json& v) { return read_optional(v, out.tools, read_tools_capability); }, false},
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

// A null clears whatever `out` held and counts as success, so a tool with `"annotations": null`
// ends up the same as one without annotations.
ReadError read_annotations(const Json& value, std::optional<ToolAnnotations>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  // Filled on the side and moved into `out` only after the whole record was read. A failure
  // halfway therefore leaves `out` as it was.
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

// Writes directly into `out`, so after an error the tool may be partly filled and must not be
// used. The schema is copied without a look at its shape: whatever JSON value stands there is
// accepted and passed on.
ReadError read_tool_into(const Json& value, Tool& out) {
  const std::array<FieldRule, 4> fields{{
      {"name", [&](const Json& v) { return read_string(v, out.name); }},
      {"description", [&](const Json& v) { return read_string(v, out.description); }, false},
      {"inputSchema", [&](const Json& v) -> ReadError { out.input_schema = v; return std::nullopt; }},
      {"annotations", [&](const Json& v) { return read_annotations(v, out.annotations); }, false},
  }};
  return read_record(value, "struct Tool", fields, 4);
}

// Ends the message for an unknown variant. Keep it in step with the names read_content compares
// against, or the message will list the wrong choices.
constexpr std::string_view kContentVariants = "one of `text`, `image`, `audio`, `resource`, `resource_link`";

// Stands in the tables for the "type" member, whose value read_content has already used to pick
// the variant.
ReadError skip_member(const Json&) { return std::nullopt; }

// The bytes of standard base64 text (RFC 4648 alphabet, "=" padding optional); none when the text is not base64.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character left over holds no whole byte.
  if (text.size() % 4 == 1) return std::nullopt;
  // The 6-bit value of one character, or -1 for anything outside the alphabet. That includes
  // spaces, line breaks, the "-" and "_" of the URL-safe alphabet, and a "=" that is not at the
  // end, so base64 text wrapped into lines is refused.
  const auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  // Enough for the remainder too: two characters over give one byte, three give two. Seven
  // characters reserve 1 * 3 + 2 = 5 bytes, which is exactly what their 42 bits hold.
  bytes.reserve(text.size() / 4 * 3 + 2);
  // Only the lowest `held` bits are still waiting to be written. Older bits stay above them and in
  // time fall off the top of the 32 bits, which does no harm because the 0xFF mask below cuts them
  // away.
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    const int value = value_of(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      // Takes the oldest eight waiting bits. For "TWE=" the values are 19, 22 and 4: after the
      // second, bits is 1238 with 12 held, and 1238 >> 4 gives 77 ("M"). After the third, bits is
      // 79236 with 10 held, and (79236 >> 2) & 0xFF gives 97 ("a"). The last two bits are dropped
      // without a check that they are zero.
      bytes.push_back(static_cast<std::uint8_t>((bits >> held) & 0xFF));
    }
  }
  // Text that is empty, or nothing but "=", gives an empty vector. That is a valid result and
  // differs from the missing one returned for bad text.
  return bytes;
}

// `text` and `blob` are read independently of each other, so a resource with both or with neither
// passes this step. Unlike read_resource_into, the blob is not decoded or checked here.
ReadError read_embedded_resource(const Json& value, EmbeddedResource& out) {
  const std::array<FieldRule, 4> fields{{
      {"uri", [&](const Json& v) { return read_string(v, out.uri); }},
      {"mimeType", [&](const Json& v) { return read_optional_string(v, out.mime_type); }, false},
      {"text", [&](const Json& v) { return read_optional_string(v, out.text); }, false},
      {"blob", [&](const Json& v) { return read_optional_string(v, out.blob); }, false},
  }};
  return read_record(value, "struct ResourceContents", fields, 1);
}

// The variants that exist only in object form, told apart by their "type" member.
ReadError read_object_content(const std::string& variant, const Json& value, ToolContent& out) {
  // read_content also lets arrays through, because text and image have an array form. These
  // variants do not, so an array is turned away here.
  if (!value.is_object()) return invalid_type(value, "internally tagged enum ToolContent");
  if (variant == "audio") {
    // Each branch fills a local record and moves it into `out` at the end, so the variant keeps
    // its former content when reading fails.
    AudioContent audio;
    const std::array<FieldRule, 3> fields{{
        {"type", skip_member, false},
        {"data", [&](const Json& v) { return read_string(v, audio.data); }},
        {"mimeType", [&](const Json& v) { return read_string(v, audio.mime_type); }},
    }};
    if (auto error = read_record(value, "struct variant ToolContent::Audio", fields, 3)) return error;
    out = std::move(audio);
    return std::nullopt;
  }
  if (variant == "resource") {
    EmbeddedResource resource;
    const std::array<FieldRule, 2> fields{{
        {"type", skip_member, false},
        {"resource", [&](const Json& v) { return read_embedded_resource(v, resource); }},
    }};
    if (auto error = read_record(value, "struct variant ToolContent::Resource", fields, 2)) return error;
    out = std::move(resource);
    return std::nullopt;
  }
  // Reached for every name other than "audio" and "resource". The caller must have checked the
  // name already, since an unknown one would be read as a resource link.
  ResourceLink link;
  const std::array<FieldRule, 5> fields{{
      {"type", skip_member, false},
      {"uri", [&](const Json& v) { return read_string(v, link.uri); }},
      {"name", [&](const Json& v) { return read_string(v, link.name); }},
      {"description", [&](const Json& v) { return read_optional_string(v, link.description); }, false},
      {"mimeType", [&](const Json& v) { return read_optional_string(v, link.mime_type); }, false},
  }};
  if (auto error = read_record(value, "struct variant ToolContent::ResourceLink", fields, 3)) return error;
  out = std::move(link);
  return std::nullopt;
}

// Picks the variant by its tag, then reads the remaining members or elements. Text and image come
// in two forms: {"type":"text","text":"hi"} and ["text","hi"] give the same TextContent.
ReadError read_content(const Json& value, ToolContent& out) {
  if (!value.is_object() && !value.is_array()) return invalid_type(value, "internally tagged enum ToolContent");
  // The tag: the member "type", or the first element of the array form.
  const Json* tag = nullptr;
  // For an object this stays a full copy, tag included, which is why the tables below have a rule
  // for "type". For an array it is replaced by the elements after the tag.
  Json rest = value;
  if (value.is_array()) {
    if (value.empty()) return std::string("invalid length 0, expected internally tagged enum ToolContent");
    // Points into `value`, not into `rest`, so replacing `rest` on the next line leaves the tag
    // valid.
    tag = &value[0];
    // Copies the range after the tag: ["image","AAAA","image/png"] leaves ["AAAA","image/png"]. An
    // array with only the tag leaves an empty array, which the length checks below refuse.
    rest = Json(value.begin() + 1, value.end());
  } else if (auto found = value.find("type"); found != value.end()) {
    // `found` goes out of scope with this if chain, but the address is that of the member inside
    // `value`, which lives on.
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
      // The length counts the elements after the tag, so ["text"] is reported as length 0 and
      // ["text","a","b"] as length 2.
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
      // In the array form position decides the meaning: the data comes first, the MIME type
      // second. The order must match what servers send, since both are strings and a swap would go
      // unnoticed.
      if (auto error = read_string(rest[0], image.data)) return error;
      if (auto error = read_string(rest[1], image.mime_type)) return error;
    } else if (auto error = read_record(rest, "struct variant ToolContent::Image", fields, 3)) {
      return error;
    }
    out = std::move(image);
    return std::nullopt;
  }
  if (variant == "audio" || variant == "resource" || variant == "resource_link") {
    // Gets the untouched `value` rather than `rest`, so that the array form can still be
    // recognised and refused, with the error describing what was really sent.
    return read_object_content(variant, value, out);
  }
  return fmt::format("unknown variant `{}`, expected {}", variant, kContentVariants);
}

ReadError read_resource_into(const Json& value, Resource& out) {
  const std::array<FieldRule, 5> fields{{
      {"uri", [&](const Json& v) { return read_string(v, out.uri); }},
      {"mimeType", [&](const Json& v) { return read_optional_string(v, out.mime_type); }, false},
      {"text", [&](const Json& v) { return read_optional_string(v, out.text); }, false},
      {"blob",
       [&](const Json& v) -> ReadError {
         // A null blob means none, which is not the same as an empty string: that decodes to a
         // blob of zero bytes.
         if (v.is_null()) {
           out.blob.reset();
           return std::nullopt;
         }
         // Servers send the bytes as base64 text; an array of byte values is read too.
         if (v.is_string()) {
           // get_ref looks at the string in place, which saves copying a possibly large text just
           // to decode it.
           auto decoded = decode_base64(v.get_ref<const std::string&>());
           if (!decoded) return std::string("invalid value: a blob that is not base64 text");
           out.blob = std::move(*decoded);
           return std::nullopt;
         }
         // The list form: [77, 97] gives the same two bytes as the text "TWE=". The bytes are
         // gathered on the side, so a bad element leaves `out.blob` untouched. A value that is
         // neither null, text nor a list gets its error from read_list.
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
  // The braces give every field a definite start value, so a member the reader never touches holds
  // its default and not garbage. On an error the partly filled record is dropped here, so callers
  // of the public readers never see one.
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

Result<std::vector<Tool>> read_list_tools_result(const Json& value) {
  // The record is the vector itself: the wrapping object has only one member of interest, so its
  // list is read straight into the result. The cursor for a further page is not picked up here;
  // next_cursor takes it from the same JSON value.
  return read_whole<std::vector<Tool>>(value, [](const Json& v, std::vector<Tool>& out) {
    const std::array<FieldRule, 1> fields{{{"tools", [&](const Json& m) { return read_list(m, out, read_tool_into); }}}};
    return read_record(v, "struct ListToolsResult", fields, 1);
  });
}

Result<ToolResult> read_tool_result(const Json& value) {
  return read_whole<ToolResult>(value, [](const Json& v, ToolResult& out) {
    // `is_error` starts out false, so a result that does not mention "isError" counts as a
    // success.
    const std::array<FieldRule, 2> fields{{
        {"content", [&](const Json& m) { return read_list(m, out.content, read_content); }},
        {"isError", [&](const Json& m) { return read_bool(m, out.is_error); }, false},
    }};
    return read_record(v, "struct ToolResult", fields, 1);
  });
}

Result<Resource> read_resource(const Json& value) { return read_whole<Resource>(value, read_resource_into); }

Result<Resource> read_resource_result(const Json& value, const std::string& uri) {
  // A value that is not an object has no members to search, so it is sent down the same path as an
  // object without "contents". read_resource then reports what is wrong with it.
  const auto contents = value.is_object() ? value.find("contents") : value.end();
  if (contents == value.end()) return read_resource(value);
  std::vector<Resource> read;
  // The whole list is read before any entry is matched, so an error in one entry fails the call
  // even if the wanted one is fine.
  if (auto error = read_list(*contents, read, read_resource_into)) return std::unexpected(std::move(*error));
  if (read.empty()) return std::unexpected(std::string("the server returned no contents"));
  // The comparison is exact, with no normalising of the two addresses. With duplicates the first
  // match wins.
  const auto same = std::find_if(read.begin(), read.end(), [&uri](const Resource& item) { return item.uri == uri; });
  // Both arms name elements of the local vector, so the chosen resource is moved out and not
  // copied. front() is valid because the empty list was turned away above.
  return std::move(same != read.end() ? *same : read.front());
}

std::optional<std::string> next_cursor(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto cursor = value.find("nextCursor");
  // A null or a number counts as no cursor, so a malformed one ends the paging quietly and does
  // not raise an error.
  if (cursor == value.end() || !cursor->is_string()) return std::nullopt;
  return cursor->get<std::string>();
}

Result<std::vector<Resource>> read_list_resources_result(const Json& value) {
  return read_whole<std::vector<Resource>>(value, [](const Json& v, std::vector<Resource>& out) {
    const std::array<FieldRule, 1> fields{{{"resources", [&](const Json& m) { return read_list(m, out, read_resource_into); }}}};
    return read_record(v, "struct ListResourcesResult", fields, 1);
  });
}

// A capability that is present but has all its flags off is still written:
// {"prompts":{"listChanged":false}} says something other than {}, where the server offers no
// prompts at all.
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
  return json_or_null(capabilities);
}

Json to_json(const Tool& tool) {
  Json out = Json::object();
  out["name"] = tool.name;
  out["description"] = tool.description;
  out["inputSchema"] = tool.input_schema;
  // Annotations that are present but hold no hints come out as {}. A hint the server did not give
  // is left out and not written as false, so that a reader can still tell "not said" from "no".
  // The description, by contrast, is written even when it is empty.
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
  // Keeps the order of the items. Each alternative of ToolContent needs a branch below: one
  // without would still be pushed, as an empty object with no "type".
  for (const auto& item : result.content) {
    Json element = Json::object();
    if (const auto* text = std::get_if<TextContent>(&item)) {
      element["type"] = "text";
      element["text"] = text->text;
    } else if (const auto* image = std::get_if<ImageContent>(&item)) {
      element["type"] = "image";
      element["data"] = image->data;
      element["mimeType"] = image->mime_type;
    } else if (const auto* audio = std::get_if<AudioContent>(&item)) {
      element["type"] = "audio";
      element["data"] = audio->data;
      element["mimeType"] = audio->mime_type;
    } else if (const auto* embedded = std::get_if<EmbeddedResource>(&item)) {
      Json resource = Json::object();
      resource["uri"] = embedded->uri;
      if (embedded->mime_type) resource["mimeType"] = *embedded->mime_type;
      if (embedded->text) resource["text"] = *embedded->text;
      // Written as the base64 text it came as, unlike the blob of a Resource, which has been
      // decoded and is written as numbers.
      if (embedded->blob) resource["blob"] = *embedded->blob;
      element["type"] = "resource";
      element["resource"] = std::move(resource);
    } else if (const auto* link = std::get_if<ResourceLink>(&item)) {
      element["type"] = "resource_link";
      element["uri"] = link->uri;
      element["name"] = link->name;
      if (link->description) element["description"] = *link->description;
      if (link->mime_type) element["mimeType"] = *link->mime_type;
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
  if (resource.mime_type) out["mimeType"] = *resource.mime_type;
  if (resource.text) out["text"] = *resource.text;
  // Written as an array of numbers, not as base64: the bytes of "TWE=" come out as [77,97].
  // read_resource_into accepts this form as well, so the output can be read back.
  if (resource.blob) {
    Json bytes = Json::array();
    for (const auto byte : *resource.blob) bytes.push_back(byte);
    out["blob"] = std::move(bytes);
  }
  if (resource.size) out["size"] = *resource.size;
  return out;
}

}  // namespace ruvo::mcp
