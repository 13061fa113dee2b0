// JSON-RPC messages and the records tool servers send: how they are written, read and refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/json_rpc.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/records.hpp"
#include "mcp/server_config.hpp"
#include "platform/sensitive_environment.hpp"

namespace ruvo::mcp {
namespace {

Json parsed(std::string_view text) {
  auto value = parse_peer_json(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << value.error();
  return value ? *value : Json();
}

TEST(McpJsonRpc, RequestsAreWrittenCompactWithAbsentMembersLeftOut) {
  struct Case {
    JsonRpcRequest request;
    std::string text;
  };
  const std::vector<Case> cases{
      {{.method = "tools/list", .id = Json(3)}, R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"},
      {{.method = "notifications/initialized"}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {{.method = "tools/call", .id = Json(7), .params = parsed(R"({"name":"echo","arguments":{"z":1,"a":2}})")},
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"arguments":{"a":2,"z":1},"name":"echo"}})"},
      {{.method = "x", .id = Json(nullptr)}, R"({"jsonrpc":"2.0","id":null,"method":"x"})"},
  };
  for (const auto& c : cases) {
    auto text = request_text(c.request);
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, c.text);
  }
  // As a generic value the members come in key order.
  auto value = request_value({.method = "tools/list", .id = Json(2), .params = Json::object()});
  ASSERT_TRUE(value);
  EXPECT_EQ(value->dump(), R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
}

TEST(McpJsonRpc, TextThatJsonCannotHoldIsASerializationError) {
  auto text = request_text({.method = "tools/call", .id = Json(1), .params = Json{{"name", std::string("\xff")}}});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, McpError::Kind::serialization);
  EXPECT_NE(text.error().display().find("UTF-8"), std::string::npos) << text.error().display();
}

TEST(McpJsonRpc, ErrorsDisplayTheirSentences) {
  const std::vector<std::pair<McpError, std::string>> cases{
      {McpError::connection("Not connected"), "Connection error: Not connected"},
      {McpError::protocol("Empty response"), "Protocol error: Empty response"},
      {McpError::tool("echo", "bad"), "Tool 'echo' error: bad"},
      {McpError::resource("mem://a", "gone"), "Resource 'mem://a' error: gone"},
      {McpError::serialization("missing field `tools`"), "Serialization error: missing field `tools`"},
      {McpError::not_initialized(), "MCP client not initialized"},
      {McpError::timeout(), "MCP operation timed out"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(McpJsonRpc, RepliesAreReadOrRefusedAsAWhole) {
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases{
      {R"({"jsonrpc":"2.0","id":1,"result":{"a":1}})", ""},
      {R"({"jsonrpc":"1.0","id":1,"result":null})", ""},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"m","data":[1]},"extra":true})", ""},
      {R"(["2.0",1,{"a":1},null])", ""},
      {R"({"id":1,"result":{}})", "missing field `jsonrpc`"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":5}})", "missing field `message`"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":2147483648,"message":"m"}})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1.0,"message":"m"}})",
       "invalid type: floating point `1`, expected i32"},
      {R"({"jsonrpc":2,"id":1})", "invalid type: integer `2`, expected a string"},
      {R"(["2.0",1])", "invalid length 2, expected struct JsonRpcResponse with 4 elements"},
      {R"("reply")", "invalid type: string \"reply\", expected struct JsonRpcResponse"},
  };
  for (const auto& c : cases) {
    auto reply = read_response(parsed(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(reply) << c.text << ": " << reply.error();
    } else {
      ASSERT_FALSE(reply) << c.text;
      EXPECT_EQ(reply.error(), c.error) << c.text;
    }
  }
  auto reply = read_response(parsed(R"({"jsonrpc":"2.0","id":null,"result":null,"error":null})"));
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->id);
  EXPECT_FALSE(reply->result);
  EXPECT_FALSE(reply->error);
}

TEST(McpJsonRpc, IdsMatchOnlyTheSameKindOfValue) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases{
      {"1", "1", true},       {"1", "1.0", false},          {"1", "\"1\"", false},     {"-1", "-1", true},
      {"-1", "1", false},     {"null", "null", true},        {"[1,\"a\"]", "[1,\"a\"]", true},
      {"{\"a\":1}", "{\"a\":1.0}", false}, {"2", "3", false}, {"1.5", "1.5", true},
  };
  for (const auto& [a, b, equal] : cases) {
    EXPECT_EQ(json_ids_equal(parsed(a), parsed(b)), equal) << a << " vs " << b;
  }
  // An id the client made (a signed integer) matches the same number read back from text.
  EXPECT_TRUE(json_ids_equal(Json(std::int64_t{4}), parsed("4")));
}

TEST(McpJsonRpc, PeerTextIsParsedStrictly) {
  struct Case {
    std::string text;
    std::string error_part;  // empty: parses
  };
  const std::vector<Case> cases{
      {"  {\"b\":1,\"a\":2}\n", ""},
      {"server is warming up\n", " at line 1 column "},
      {"\n", " at line "},
      {"{\"a\":1} {\"b\":2}", " at line 1 column "},
      {R"({"id":1,"id":2})", "duplicate field `id`"},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto value = parse_peer_json(c.text);
    if (c.error_part.empty()) {
      ASSERT_TRUE(value) << value.error();
      EXPECT_EQ(value->dump(), R"({"a":2,"b":1})") << "generic values keep their keys sorted";
    } else {
      ASSERT_FALSE(value) << c.text;
      EXPECT_NE(value.error().find(c.error_part), std::string::npos) << value.error();
    }
  }
  EXPECT_TRUE(parse_peer_json(std::string(127, '[') + std::string(127, ']')));
}

TEST(McpRecords, InitializeResultsAreReadAndTheirCapabilitiesWrittenBack) {
  struct Case {
    std::string text;
    std::string error;         // empty: read
    std::string capabilities;  // as written back
  };
  const std::vector<Case> cases{
      {R"({"protocolVersion":"2025-01-01","serverInfo":{"name":"s","version":"1"},"capabilities":{}})", "", "{}"},
      {R"({"protocolVersion":"p","serverInfo":{"name":"s","version":"1"},"capabilities":{"tools":{}}})", "",
       R"({"tools":{"listChanged":false}})"},
      {R"({"protocolVersion":"p","serverInfo":{"name":"s","version":"1"},"capabilities":{"tools":null,"x":{}}})", "",
       "{}"},
      {R"({"protocolVersion":"p","serverInfo":["s","1"],"capabilities":{"logging":{"level":"info"},
          "resources":{"listChanged":true},"prompts":{"listChanged":false}}})",
       "", R"({"logging":{"level":"info"},"prompts":{"listChanged":false},"resources":{"subscribe":false,"listChanged":true}})"},
      {R"({"protocolVersion":"p","capabilities":{}})", "missing field `serverInfo`", ""},
      {R"({"protocolVersion":"p","serverInfo":{"name":"s"},"capabilities":{}})", "missing field `version`", ""},
      {R"({"protocolVersion":"p","serverInfo":{"name":"s","version":"1"},"capabilities":{"prompts":{"listChanged":null}}})",
       "invalid type: null, expected a boolean", ""},
      {R"({"protocolVersion":"p","serverInfo":{"name":"s","version":"1"},"capabilities":[null,null,null]})",
       "invalid length 3, expected struct ServerCapabilities with 4 elements", ""},
      {R"({"protocolVersion":"p","serverInfo":"s","capabilities":{}})",
       "invalid type: string \"s\", expected struct Implementation", ""},
  };
  for (const auto& c : cases) {
    auto response = read_initialize_response(parsed(c.text));
    if (!c.error.empty()) {
      ASSERT_FALSE(response) << c.text;
      EXPECT_EQ(response.error(), c.error);
      continue;
    }
    ASSERT_TRUE(response) << c.text << ": " << response.error();
    EXPECT_EQ(to_json(response->capabilities).dump(), c.capabilities) << c.text;
  }
  EXPECT_TRUE(capabilities_json(std::nullopt).is_null());
}

TEST(McpRecords, ToolListsAreReadWholeOrNotAtAll) {
  struct Case {
    std::string text;
    std::string error;
    std::string written;  // the first tool written back
  };
  const std::vector<Case> cases{
      {R"({"tools":[{"name":"a","description":"d","inputSchema":{"type":"object","properties":{}},"outputSchema":{}}],
          "nextCursor":"c"})",
       "", R"({"name":"a","description":"d","inputSchema":{"properties":{},"type":"object"}})"},
      {R"({"tools":[{"name":"a","description":"d","inputSchema":null,"annotations":null}]})", "",
       R"({"name":"a","description":"d","inputSchema":null})"},
      {R"({"tools":[{"name":"a","description":"d","inputSchema":1,"annotations":{}}]})", "",
       R"({"name":"a","description":"d","inputSchema":1,"annotations":{}})"},
      {R"({"tools":[{"name":"a","description":"d","inputSchema":{},"annotations":{"idempotentHint":true,"title":"T",
          "readOnlyHint":null}}]})",
       "", R"({"name":"a","description":"d","inputSchema":{},"annotations":{"title":"T","idempotentHint":true}})"},
      {R"({"tools":[["a","d",{},null]]})", "", R"({"name":"a","description":"d","inputSchema":{}})"},
      // The description is optional in the protocol: a tool without one keeps the record's shape with an empty one.
      {R"({"tools":[{"name":"b","inputSchema":{}}]})", "", R"({"name":"b","description":"","inputSchema":{}})"},
      {R"({"tools":[{"inputSchema":{}}]})", "missing field `name`", ""},
      {R"({"tools":[{"name":"a","description":"d"}]})", "missing field `inputSchema`", ""},
      {R"({"result":{"tools":[]}})", "missing field `tools`", ""},
      {R"({"tools":[{"name":"a","description":"d","inputSchema":{},"annotations":{"readOnlyHint":"yes"}}]})",
       "invalid type: string \"yes\", expected a boolean", ""},
      {R"({"tools":{}})", "invalid type: map, expected a sequence", ""},
  };
  for (const auto& c : cases) {
    auto tools = read_list_tools_result(parsed(c.text));
    if (!c.error.empty()) {
      ASSERT_FALSE(tools) << c.text;
      EXPECT_EQ(tools.error(), c.error);
      continue;
    }
    ASSERT_TRUE(tools) << c.text << ": " << tools.error();
    ASSERT_EQ(tools->size(), 1u);
    EXPECT_EQ(to_json(tools->front()).dump(), c.written);
  }
}

TEST(McpRecords, ToolResultsKeepEveryContentTheProtocolDefines) {
  struct Case {
    std::string text;
    std::string error;
    std::string written;
  };
  const std::vector<Case> cases{
      {R"({"content":[{"type":"text","text":"hi"},{"mimeType":"image/png","type":"image","data":"AA=="}],"_meta":{}})", "",
       R"({"content":[{"type":"text","text":"hi"},{"type":"image","data":"AA==","mimeType":"image/png"}],"isError":false})"},
      {R"({"content":[],"isError":true})", "", R"({"content":[],"isError":true})"},
      {R"([[["text","t"]]])", "", R"({"content":[{"type":"text","text":"t"}],"isError":false})"},
      {R"({"content":[],"isError":null})", "invalid type: null, expected a boolean", ""},
      // Audio, embedded resources (text or base64 blob) and resource links, as the protocol defines them.
      {R"({"content":[{"type":"audio","data":"UklG","mimeType":"audio/wav"}]})", "",
       R"({"content":[{"type":"audio","data":"UklG","mimeType":"audio/wav"}],"isError":false})"},
      {R"({"content":[{"type":"resource","resource":{"uri":"a://t","mimeType":"text/plain","text":"t"}},)"
       R"({"type":"resource","resource":{"blob":"aGk=","uri":"a://b"}}]})",
       "",
       R"({"content":[{"type":"resource","resource":{"uri":"a://t","mimeType":"text/plain","text":"t"}},)"
       R"({"type":"resource","resource":{"uri":"a://b","blob":"aGk="}}],"isError":false})"},
      {R"({"content":[{"type":"resource_link","uri":"a://l","name":"L","description":"d","mimeType":"text/plain"},)"
       R"({"type":"resource_link","uri":"a://m","name":"M"}]})",
       "",
       R"({"content":[{"type":"resource_link","uri":"a://l","name":"L","description":"d","mimeType":"text/plain"},)"
       R"({"type":"resource_link","uri":"a://m","name":"M"}],"isError":false})"},
      {R"({"content":[{"type":"resource","resource":{}}]})", "missing field `uri`", ""},
      {R"({"content":[{"type":"resource_link","uri":"a://l"}]})", "missing field `name`", ""},
      {R"({"content":[{"type":"audio","data":"UklG"}]})", "missing field `mimeType`", ""},
      {R"({"content":[{"type":"video","data":""}]})",
       "unknown variant `video`, expected one of `text`, `image`, `audio`, `resource`, `resource_link`", ""},
      {R"({"content":[{"type":"image","data":"AA=="}]})", "missing field `mimeType`", ""},
      {R"({"content":[{"text":"x"}]})", "missing field `type`", ""},
      {R"({"content":["x"]})", "invalid type: string \"x\", expected internally tagged enum ToolContent", ""},
      {R"({"isError":false})", "missing field `content`", ""},
  };
  for (const auto& c : cases) {
    auto result = read_tool_result(parsed(c.text));
    if (!c.error.empty()) {
      ASSERT_FALSE(result) << c.text;
      EXPECT_EQ(result.error(), c.error);
      continue;
    }
    ASSERT_TRUE(result) << c.text << ": " << result.error();
    EXPECT_EQ(to_json(*result).dump(), c.written);
  }
}

TEST(McpRecords, ResourcesCarryBytesAsNumbers) {
  struct Case {
    std::string text;
    std::string error;
    std::string written;
  };
  const std::vector<Case> cases{
      {R"({"uri":"u","mimeType":"m","blob":[104,105],"size":-1,"name":"n"})", "",
       R"({"uri":"u","mimeType":"m","blob":[104,105],"size":-1})"},
      {R"({"uri":"u","mimeType":"m","text":"t","blob":null,"size":null})", "", R"({"uri":"u","mimeType":"m","text":"t"})"},
      {R"(["u","m",null,null,null])", "", R"({"uri":"u","mimeType":"m"})"},
      {R"(["u","m",null,null])", "invalid length 4, expected struct Resource with 5 elements", ""},
      {R"({"contents":[{"uri":"u","mimeType":"m","text":"t"}]})", "missing field `uri`", ""},
      // Without a media type (optional in the protocol), and with the bytes as base64 text as servers send them.
      {R"({"uri":"u","name":"n"})", "", R"({"uri":"u"})"},
      {R"({"uri":"u","blob":"aGk="})", "", R"({"uri":"u","blob":[104,105]})"},
      {R"({"uri":"u","blob":"aG!k"})", "invalid value: a blob that is not base64 text", ""},
      {R"({"uri":"u","mimeType":"m","blob":[256]})", "invalid value: integer `256`, expected u8", ""},
      {R"({"uri":"u","mimeType":"m","blob":[-1]})", "invalid value: integer `-1`, expected u8", ""},
      {R"({"uri":"u","mimeType":"m","blob":[1.5]})", "invalid type: floating point `1.5`, expected u8", ""},
      {R"({"uri":"u","mimeType":"m","size":1.5})", "invalid type: floating point `1.5`, expected i64", ""},
  };
  for (const auto& c : cases) {
    auto resource = read_resource(parsed(c.text));
    if (!c.error.empty()) {
      ASSERT_FALSE(resource) << c.text;
      EXPECT_EQ(resource.error(), c.error);
      continue;
    }
    ASSERT_TRUE(resource) << c.text << ": " << resource.error();
    EXPECT_EQ(to_json(*resource).dump(), c.written);
  }
  auto listed = read_list_resources_result(parsed(R"({"resources":[{"uri":"a","mimeType":"m"},{"uri":"b"}]})"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 2u);
  listed = read_list_resources_result(parsed(R"({"resources":[{"uri":"a","mimeType":"m"},{"mimeType":"m"}]})"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "missing field `uri`");
}

TEST(McpRecords, ReadResultsAreTheContentsListOrTheResourceItself) {
  const struct {
    std::string text;
    std::string result;  // written, or the error
  } cases[] = {
      {R"({"contents":[{"uri":"x://other","text":"o"},{"uri":"x://asked","mimeType":"m","blob":"aGk="}]})",
       R"({"uri":"x://asked","mimeType":"m","blob":[104,105]})"},
      {R"({"contents":[{"uri":"x://first","text":"f"},{"uri":"x://second","text":"s"}]})",
       R"({"uri":"x://first","text":"f"})"},
      {R"({"uri":"x://asked","mimeType":"m","text":"itself"})", R"({"uri":"x://asked","mimeType":"m","text":"itself"})"},
      {R"({"contents":[]})", "the server returned no contents"},
      {R"({"contents":[{"text":"no uri"}]})", "missing field `uri`"},
      {R"({"contents":{}})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto read = read_resource_result(parsed(c.text), "x://asked");
    EXPECT_EQ(read ? to_json(*read).dump() : read.error(), c.result) << c.text;
  }
  EXPECT_EQ(next_cursor(parsed(R"({"tools":[],"nextCursor":"p2"})")), std::optional<std::string>("p2"));
  EXPECT_EQ(next_cursor(parsed(R"({"tools":[],"nextCursor":null})")), std::nullopt);
  EXPECT_EQ(next_cursor(parsed(R"({"tools":[]})")), std::nullopt);
}

TEST(McpServerConfig, DisplayAddressesHideCredentials) {
  McpServerConfig http = builtin_server_config(9846);
  EXPECT_EQ(http.url, "http://127.0.0.1:9846");
  EXPECT_EQ(server_display_address(http), "http://127.0.0.1:9846");
  http.url = "http://127.0.0.1:7/";
  EXPECT_EQ(server_display_address(http), "http://127.0.0.1:7/");
  http.url = "https://user:pw@tools.example/mcp?token=abc";
  EXPECT_EQ(server_display_address(http), "https://***@tools.example/mcp?***");

  McpServerConfig stdio;
  stdio.stdio = StdioSettings{.command = "node", .args = {"server.js", "--port", "7"}};
  EXPECT_EQ(server_display_address(stdio), "stdio: node server.js --port 7");
  stdio.stdio->args.clear();
  EXPECT_EQ(server_display_address(stdio), "stdio: node");
  stdio.stdio->args = {"--backend=https://me:secret@host/x?key=1"};
  EXPECT_EQ(server_display_address(stdio), "stdio: node --backend=https://***@host/x?***");
}

TEST(McpServerConfig, ShortDurationsUseTheLargestWholeUnit) {
  using namespace std::chrono;
  const std::vector<std::pair<nanoseconds, std::string>> cases{
      {seconds(30), "30s"},          {milliseconds(1500), "1.5s"},  {milliseconds(500), "500ms"},
      {nanoseconds(12'034'000), "12.034ms"}, {microseconds(350), "350\u00b5s"}, {nanoseconds(0), "0ns"},
      {nanoseconds(999), "999ns"},   {nanoseconds(1'000'000'001), "1.000000001s"},
  };
  for (const auto& [duration, text] : cases) EXPECT_EQ(short_duration(duration), text);
}

}  // namespace
}  // namespace ruvo::mcp

namespace ruvo::platform {
namespace {

TEST(SensitiveEnvironment, NamesThatMayCarrySecrets) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"RUVO_GATEWAY_TOKEN", true}, {"GITHUB_CLIENT_SECRET", true}, {"db_password", true}, {"MY_API_KEY", true},
      {"AWS_SECRET_ACCESS_KEY", true}, {"SSH_AUTH_SOCK", true},   {"GPG_PASSPHRASE", true}, {"KEY", true},
      {"GIT_CREDENTIALS_FILE", true}, {"PATH", false},             {"HOME", false},          {"MONKEYS", false},
      {"RUVO_AI_URL", false},         {"DBUS_SESSION_BUS_ADDRESS", false},
  };
  for (const auto& [name, sensitive] : cases) EXPECT_EQ(is_sensitive_environment_name(name), sensitive) << name;
}

TEST(SensitiveEnvironment, CommonSecretNamesValuesAndKeyringAddresses) {
  const std::vector<std::pair<std::string, bool>> names{
      {"DB_PASS", true},    {"SMTP_PASS", true},       {"GITLAB_PAT", true},   {"REGISTRY_AUTH", true},
      {"NPM_TOKEN", true},  {"MYSQL_PWD", true},       {"SESSION_COOKIE", true}, {"PWD", false},
      {"OLDPWD", false},    {"GIT_AUTHOR_NAME", false}, {"PATH", false},        {"PASSENGER_ROOT", false},
      {"COMPASS", false},
  };
  for (const auto& [name, sensitive] : names) EXPECT_EQ(is_sensitive_environment_name(name), sensitive) << name;
  const std::vector<std::pair<std::string, bool>> values{
      {"postgres://u:p@db.internal/app", true},
      {"https://x-access-token@github.com/o/r.git", true},
      {"http://proxyuser:proxypass@proxy:3128", true},
      {"Bearer abc.def", true},
      {"ghp_0123456789abcdefABCDEF0123456789abcd", true},
      {"--auth github_pat_11AAAAAAA0123456789_abcdefghij", true},
      {"AKIAIOSFODNN7EXAMPLE", true},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", true},
      {"https://github.com/o/r.git", false},
      {"http://127.0.0.1:8080", false},
      {"user@example.com", false},
      {"/usr/local/bin:/usr/bin", false},
      {"desk-0123456789abcdefghij", false},
  };
  for (const auto& [value, sensitive] : values) EXPECT_EQ(is_sensitive_environment_value(value), sensitive) << value;
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL", "XDG_RUNTIME_DIR", "GPG_AGENT_INFO"}) {
    EXPECT_TRUE(reaches_user_secrets(name)) << name;
  }
  EXPECT_FALSE(reaches_user_secrets("HOME"));
}

}  // namespace
}  // namespace ruvo::platform
