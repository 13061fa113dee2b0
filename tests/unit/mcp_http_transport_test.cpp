// Tool servers over HTTP against the recording fake: the paths and bodies of both dialects, error bodies, statuses
// and the failures a peer can cause.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <string>
#include <vector>

#include "mcp/http_transport.hpp"
#include "mcp/mcp_client.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_test_routes.hpp"
#include "support/loopback_port.hpp"

namespace ruvo::mcp {
namespace {

using testing::CannedResponse;
using testing::FakeHttpServer;

// This is the bare result without a JSON-RPC envelope. The tests serve it to both dialects, so
// both have to accept it in this form.
constexpr const char* kInitializeResult =
    R"({"protocolVersion":"2024-11-05","serverInfo":{"name":"fake","version":"9"},"capabilities":{"tools":{}}})";
// The keys stand in alphabetical order because the sent bodies are compared with this as text, not
// as parsed JSON.
constexpr const char* kInitializeParams =
    R"({"capabilities":{},"clientInfo":{"name":"ruvo-vessa","version":"1.0.4"},"protocolVersion":"2024-11-05"})";

McpServerConfig http_config(const std::string& name, const std::string& url, std::uint64_t timeout_secs = 10) {
  McpServerConfig config;
  config.name = name;
  config.url = url;
  config.timeout_secs = timeout_secs;
  return config;
}

// A failed EXPECT does not end the calling test, so a failed connect is returned as nullptr and
// the caller has to check it before using the client.
std::unique_ptr<McpClient> connected(const McpServerConfig& config) {
  auto client = McpClient::connect(config.name, config);
  EXPECT_TRUE(client) << client.error().display();
  return client ? std::move(*client) : nullptr;
}

// The server name "python-mcp" selects this dialect. Three methods have a path of their own and
// send bare parameters, while resources/list goes to /mcp as a whole JSON-RPC request.
TEST(McpHttpTransport, BuiltinServerGetsTheParametersAtAPathPerMethod) {
  FakeHttpServer server;
  server.answer("POST", "/mcp/initialize", {.body = kInitializeResult});
  server.answer("POST", "/mcp/tools/list", {.body = R"({"tools":[{"name":"t","description":"d","inputSchema":{}}]})"});
  server.answer("POST", "/mcp/tools/call", {.body = R"({"content":[{"type":"text","text":"ok"}]})"});
  server.answer("POST", "/mcp", {.body = R"({"resources":[]})"});
  // Each suffix gets a new client that makes four requests: initialize, tools/list, tools/call and
  // resources/list. Two rounds make the eight requests counted below, so index 4 is the second
  // client's first request.
  for (const std::string suffix : {"/", "//"}) {
    auto client = connected(http_config("python-mcp", server.url() + suffix));
    ASSERT_TRUE(client);
    ASSERT_EQ(client->list_tools()->size(), 1u);
    // The keys are given out of order at both levels. The body expected below has them sorted at
    // both levels too.
    auto called = client->call_tool("t", Json{{"b", 1}, {"a", {{"y", 2}, {"x", 1}}}});
    ASSERT_TRUE(called) << called.error().display();
    ASSERT_TRUE(client->list_resources());
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 8u) << "notifications are not sent over HTTP";
  EXPECT_EQ(requests[0].target, "/mcp/initialize");
  EXPECT_EQ(requests[0].body, kInitializeParams);
  EXPECT_EQ(requests[0].header("content-type").value_or(""), "application/json");
  EXPECT_EQ(requests[1].target, "/mcp/tools/list");
  EXPECT_EQ(requests[1].body, "") << "a request without parameters has no body";
  EXPECT_EQ(requests[2].target, "/mcp/tools/call");
  EXPECT_EQ(requests[2].body, R"({"arguments":{"a":{"x":1,"y":2},"b":1},"name":"t"})");
  EXPECT_EQ(requests[3].target, "/mcp");
  // The id is 4 because the client numbers its requests across methods, including the three before
  // it whose bodies carried no id.
  EXPECT_EQ(requests[3].body, R"({"id":4,"jsonrpc":"2.0","method":"resources/list"})");
  EXPECT_EQ(requests[4].target, "/mcp/initialize") << "trailing slashes are all removed";
}

// "Python-MCP" differs from the built-in name only in case and is still treated as another server,
// so the comparison is case-sensitive. The fake answers at /mcp alone, so a request to any other
// path would make the connect fail.
TEST(McpHttpTransport, OtherServersGetTheWholeRequestAtOnePath) {
  FakeHttpServer server;
  server.answer("POST", "/mcp", {.body = kInitializeResult});
  for (const std::string name : {"Python-MCP", "tools"}) {
    auto client = connected(http_config(name, server.url()));
    ASSERT_TRUE(client);
  }
  const auto requests = server.requests_to("POST", "/mcp");
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    // Each client starts its own numbering, so both initialize requests carry id 1.
    EXPECT_EQ(request.body, std::string(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":)") +
                                kInitializeParams + "}");
  }
}

// The reply past the byte bound is slow to stream on a busy machine: the request's and the client's time limits are
// lifted to the hang guard, so only the bound ends it.
TEST(McpHttpTransport, ErrorMembersAndStatusesBecomeTheirErrors) {
  platform::HttpTestSettings unhurried;
  unhurried.limits.set(McpHttpLimits{.request = testing::kHangGuard});
  const testing::ScopedHttpTestSettings lifted(std::move(unhurried));
  // The configuration takes whole seconds. Rounding up keeps the client's limit from falling below
  // the guard: 1500 ms would become 2 s, not 1 s.
  const auto hang_guard_secs = std::chrono::ceil<std::chrono::seconds>(testing::kHangGuard).count();
  struct Case {
    CannedResponse answer;
    std::string error;
  };
  // An "error" member decides the outcome even beside a result, and even when it is null. A string
  // is shown as it is, an object as JSON with sorted keys. A failing status is reported without
  // its body. The enveloped reply is not unwrapped for this dialect, so "content" is missing at
  // its top level. The last reply is one byte longer than 16 * 1024 * 1024 = 16777216 bytes.
  const std::vector<Case> cases{
      {{.body = R"({"error":"no such tool","result":{}})"}, "Tool 't' error: no such tool"},
      {{.body = R"({"error":{"message":"m","code":7}})"}, R"(Tool 't' error: {"code":7,"message":"m"})"},
      {{.body = R"({"error":null,"content":[]})"}, "Tool 't' error: null"},
      {{.status = 404, .body = "{}"}, "Protocol error: HTTP error: 404 Not Found"},
      {{.status = 599, .body = "{}"}, "Protocol error: HTTP error: 599 <unknown status code>"},
      {{.body = "null"}, "Protocol error: Empty response"},
      {{.body = R"({"jsonrpc":"2.0","id":2,"result":{"content":[]}})"}, "Serialization error: missing field `content`"},
      {{.body = "<html>"}, "Serialization error: "},
      {{.body = "{}", .cut_after = 1}, "Serialization error: "},
      {{.oversize_bytes = kHttpReplyLimit + 1}, "Serialization error: response body exceeds 16777216 bytes"},
  };
  // A new server and client per case keep one broken reply or cut connection from affecting the
  // next.
  for (const auto& c : cases) {
    FakeHttpServer server;
    server.answer("POST", "/mcp/initialize", {.body = kInitializeResult});
    server.answer("POST", "/mcp/tools/call", c.answer);
    auto client = connected(http_config("python-mcp", server.url(), hang_guard_secs));
    ASSERT_TRUE(client);
    auto called = client->call_tool("t", Json::object());
    ASSERT_FALSE(called) << c.error;
    // Only the start is compared, because after "Serialization error: " some cases go on with a
    // parser's own wording.
    EXPECT_TRUE(called.error().display().starts_with(c.error)) << called.error().display();
  }
}

TEST(McpHttpTransport, EnvelopeBodiesAreResultsAsTheyStand) {
  FakeHttpServer server;
  server.answer("POST", "/mcp",
                {.body = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})"});
  // The transport is connected first and then moved into the client. Its connected state has to
  // survive the move, or the request below would be refused as not connected.
  HttpTransport transport("tools", server.url());
  ASSERT_TRUE(transport.connect());
  McpClient client(std::make_unique<HttpTransport>(std::move(transport)), 5);
  // Calling the transport directly shows the raw result, before the client reads a tool list from
  // it. Since the whole envelope is taken as the result, "tools" lies one level too deep, under
  // "result", and the reader reports it missing.
  auto reply = client.transport().send_request({.method = "tools/list", .id = Json(1)}, {});
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->result);
  auto tools = read_list_tools_result(*reply->result);
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error(), "missing field `tools`");
}

// No server is started for this address. connect() still has to succeed, so whether a peer can be
// reached shows only once a request is sent.
TEST(McpHttpTransport, LifecycleWithoutAServer) {
  HttpTransport transport("python-mcp", "http://127.0.0.1:1///");
  EXPECT_EQ(transport.base_url(), "http://127.0.0.1:1");
  EXPECT_TRUE(transport.is_builtin());
  EXPECT_FALSE(transport.is_connected());
  // A notification succeeds even before connect(), as it is not sent over HTTP. A request in the
  // same state is refused.
  EXPECT_TRUE(transport.send_notification({.method = "notifications/initialized"}, {}));
  auto unsent = transport.send_request({.method = "tools/list", .id = Json(1)}, {});
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().display(), "Connection error: Not connected");
  ASSERT_TRUE(transport.connect());
  EXPECT_TRUE(transport.is_connected());
  EXPECT_TRUE(transport.close());
  // Closing a closed transport succeeds as well, so it can be closed from more than one place.
  EXPECT_TRUE(transport.close());
  EXPECT_FALSE(transport.is_connected());
}

TEST(McpHttpTransport, UnreachableAndSlowServers) {
  auto refused = McpClient::connect("tools", http_config("tools", "http://127.0.0.1:" +
                                                                      std::to_string(testing::closed_loopback_port())));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, McpError::Kind::connection) << refused.error().display();

  // A limit of 0 s is a limit of 1 s, not none: the peer answers only when released, which it is not until the
  // client has given up on its own limit.
  FakeHttpServer server;
  const auto answered = std::make_shared<std::atomic<bool>>(false);  // the handler may outlive this scope
  server.route("POST", "/mcp/initialize", [&server, answered](const httplib::Request&, httplib::Response& response) {
    server.wait_for_release();
    response.set_content(kInitializeResult, "application/json");
    *answered = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto slow = McpClient::connect("python-mcp", http_config("python-mcp", server.url(), 0));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(*answered) << "the client waited for the peer instead of its limit";
  // This has to come before the ASSERT, which leaves the test at once on failure and would leave
  // the handler waiting.
  server.release();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().display(), "MCP operation timed out");
  // The bound sits 100 ms below the expected second. A limit taken as 0 s would end far earlier,
  // and no upper bound is set because a busy machine may be late.
  EXPECT_GE(waited, std::chrono::milliseconds(900)) << "0 s counts as 1 s";
}

// Answers nothing; keeps the deadline each request was given.
class DeadlineRecorder final : public McpTransport {
 public:
  // The vector is borrowed, not owned. It has to outlive the recorder, so the test declares it
  // before the client that owns the recorder.
  explicit DeadlineRecorder(std::vector<std::chrono::steady_clock::time_point>* deadlines) : deadlines_(deadlines) {}
  // The timeout makes initialize() fail at its first request, so exactly one deadline is recorded
  // for each client.
  McpResult<JsonRpcResponse> send_request(JsonRpcRequest, const RequestLimits& limits) override {
    deadlines_->push_back(limits.deadline);
    return std::unexpected(McpError::timeout());
  }
  McpResult<void> connect() override { return {}; }
  McpResult<void> close() override { return {}; }
  bool is_connected() const override { return true; }

 private:
  std::vector<std::chrono::steady_clock::time_point>* deadlines_;
};

TEST(McpHttpTransport, ZeroSecondsGiveEachRequestOneSecond) {
  for (const std::uint64_t configured : {0u, 1u, 7u}) {
    SCOPED_TRACE(configured);
    std::vector<std::chrono::steady_clock::time_point> deadlines;
    McpClient client(std::make_unique<DeadlineRecorder>(&deadlines), configured);
    // The expected limit is the configured one but at least 1: 0 gives 1 s, 1 gives 1 s and 7
    // gives 7 s.
    const std::chrono::seconds limit(std::max<std::uint64_t>(configured, 1));
    EXPECT_EQ(client.timeout_secs(), static_cast<std::uint64_t>(limit.count()));
    // The request is made somewhere between the two clock readings, so its deadline must lie
    // between before + limit and after + limit, however slow the machine is.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.initialize());
    const auto after = std::chrono::steady_clock::now();
    ASSERT_EQ(deadlines.size(), 1u);
    // Counted from the moment the request was made, whenever that was.
    EXPECT_GE(deadlines[0], before + limit);
    EXPECT_LE(deadlines[0], after + limit);
  }
}

TEST(McpHttpTransport, StopTokenEndsARequestAtOnce) {
  FakeHttpServer server;
  // The peer would answer after 20 s, within the client's 30 s. If the stop were ignored the
  // connect would succeed and the test would fail, so neither limit can pass for a stop.
  server.answer("POST", "/mcp/initialize", {.body = kInitializeResult, .delay = std::chrono::seconds(20)});
  std::stop_source stop;
  // Declared after the server and the stop source, the thread is joined before either of them is
  // destroyed.
  std::jthread stopper([&] {
    (void)server.wait_for_requests(1);  // the request is in flight
    stop.request_stop();
  });
  auto stopped = McpClient::connect("python-mcp", http_config("python-mcp", server.url(), 30), stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), std::string("Connection error: ") + kRequestStopped);
}

}  // namespace
}  // namespace ruvo::mcp
