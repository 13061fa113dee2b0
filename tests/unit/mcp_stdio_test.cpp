// Tool servers as child processes: the scripted server's misbehaviours, the real npm servers, the child's
// environment, and what is left running afterwards.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "mcp/mcp_client.hpp"
#include "mcp/stdio_transport.hpp"
#include "support/helper_process.hpp"
#include "support/log_capture.hpp"
#include "support/mcp_peers.hpp"
#include "support/peak_memory.hpp"
#include "support/proc_state.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"

namespace ruvo::mcp {
namespace {

using testing::McpPeer;

// Runs the MCP client against real child processes and checks the replies, the exact error
// sentences, the log lines and which processes remain. Most tests build a peer, skip when it gives
// a reason it cannot run, then go through `start` or `McpClient::connect`, call `initialize`, list
// or call tools, and close. `start` is for tests that also need the transport's pid or connection
// state, while `connect` does the start and the handshake in one go. The skip macro expands to a
// return from the test body, so it belongs directly in a test, before anything is started.
#define SKIP_WITHOUT(peer) \
  if (!(peer).skip_reason.empty()) GTEST_SKIP() << (peer).skip_reason

// Signal 0 delivers nothing and only asks whether the pid exists. A child that has ended but has
// not been waited for still exists, so this is true only once the process has also been reaped. A
// process that may not be signalled gives a different errno and counts as present.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A client on its own transport, so the test can see the server's pid.
struct Session {
  // Not owned: the client holds the transport, so this pointer dangles once `client` is reset.
  // Read the pid before that.
  StdioTransport* transport = nullptr;
  std::unique_ptr<McpClient> client;
};

// Connects the transport before handing it to the client, so the server is already running when a
// test calls `initialize`. The check is an EXPECT because gtest's ASSERT macros only work in
// functions returning void; a failed connect is therefore recorded and the session is still
// returned.
Session start(const McpPeer& peer, std::uint64_t timeout_secs = 10) {
  auto transport = std::make_unique<StdioTransport>(peer.settings);
  EXPECT_TRUE(transport->connect());
  Session session;
  // The raw pointer has to be taken here, since the move on the next line leaves the local pointer
  // empty.
  session.transport = transport.get();
  session.client = std::make_unique<McpClient>(std::move(transport), timeout_secs);
  return session;
}

// Skips items of other kinds and gives the first text item. A result without text gives an empty
// string, the same as a result whose first text is empty.
std::string first_text_of(const ToolResult& result) {
  for (const auto& item : result.content) {
    if (const auto* text = std::get_if<TextContent>(&item)) return text->text;
  }
  return {};
}

// Each case makes two requests on one connection. The first shows how the misbehaviour is
// reported, and the second shows whether the stream is still in step, so that a late, stale or
// broken line is not taken for the next reply.
TEST(McpStdio, ScriptedServerCasesEndAsTheyShould) {
  struct Case {
    std::string mode;
    std::vector<std::string> args;
    std::string outcome;     // "tools N" or the error's display text (a prefix)
    bool usable_afterwards;  // the next request gets its own reply
  };
  // The two sized-line rows pin the limit from both sides: a line of exactly `kStdioLineLimit` is
  // parsed as a reply, and one more is refused. The last two rows are servers that end; a final
  // line without a newline still counts as a reply, but nothing can follow it.
  const std::vector<Case> cases{
      {"normal", {}, "tools 2", true},
      {"notify-first", {}, "tools 2", true},
      {"stale-id", {}, "tools 2", true},
      {"stderr-noise", {}, "tools 2", true},
      {"log-line", {}, "Serialization error: ", true},
      {"server-request", {}, "tools 1", true},
      {"silent", {}, "MCP operation timed out", true},
      {"sized-line", {std::to_string(kStdioLineLimit)}, "tools 0", true},
      {"sized-line", {std::to_string(kStdioLineLimit + 1)}, "Protocol error: MCP server response exceeds the 16 MiB limit",
       true},
      {"invalid-utf8", {}, "Connection error: MCP server stdout failed: stream did not contain valid UTF-8", true},
      {"exit-silently", {}, "Connection error: MCP server closed stdout before replying", false},
      {"no-newline-exit", {}, "tools 2", false},
  };
  for (const auto& c : cases) {
    // Names the case in every failure message below, with its size or other argument, so the two
    // sized-line rows can be told apart.
    SCOPED_TRACE(c.mode + (c.args.empty() ? "" : " " + c.args[0]));
    const auto peer = testing::scripted_mcp_server(c.mode, c.args);
    // Inside the loop this leaves the whole test, not just the current case.
    SKIP_WITHOUT(peer);
    // The silent server's limit still leaves node time to start on a busy machine. Every other case ends with a reply
    // or the server's end, however slowly a loaded machine carries 16 MiB: its limit only stops a broken run.
    auto session = start(peer, c.mode == "silent" ? 5 : 300);
    ASSERT_TRUE(session.client->initialize());
    auto tools = session.client->list_tools();
    const std::string outcome = tools ? "tools " + std::to_string(tools->size()) : tools.error().display();
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
    // The table holds only the start of this message. The position is checked apart, with the
    // column left open.
    if (c.mode == "log-line") {
      EXPECT_NE(outcome.find(" at line 1 column "), std::string::npos) << outcome;
    }
    if (c.mode == "server-request") {
      // The server asked twice and got an answer each time before it replied.
      const auto answers = nlohmann::json::parse(tools->front().description);
      ASSERT_EQ(answers.size(), 2u);
      // `nlohmann::json` sorts keys when it dumps, so these strings are alphabetical whatever the
      // order on the wire. The ids are strings and must come back unchanged.
      EXPECT_EQ(answers[0].dump(), R"({"id":"ask-1","jsonrpc":"2.0","result":{}})");
      EXPECT_EQ(answers[1].dump(), R"({"error":{"code":-32601,"message":"Method not found"},"id":"ask-2","jsonrpc":"2.0"})");
    }
    // Sent whatever the first request came to, including after a timeout or a refused line. The
    // text differs from anything asked before, so a matching echo must be the reply to this call.
    auto echoed = session.client->call_tool("echo", Json{{"message", "again"}});
    if (c.usable_afterwards) {
      ASSERT_TRUE(echoed) << echoed.error().display();
      EXPECT_EQ(first_text_of(*echoed), "Echo: again");
    } else {
      ASSERT_FALSE(echoed);
      // The ended server's input is closed as well, so writing the request may fail first.
      EXPECT_TRUE(echoed.error().display() == "Connection error: MCP server closed stdout before replying" ||
                  echoed.error().display() == "Connection error: MCP server stdin failed: Broken pipe (os error 32)")
          << echoed.error().display();
      EXPECT_TRUE(session.transport->is_connected()) << "a server that ended still counts as connected until close";
    }
    // Closing succeeds for ended servers too, and it is the close that turns `is_connected` false.
    // The client is still alive here, so the transport pointer is valid.
    EXPECT_TRUE(session.client->close());
    EXPECT_FALSE(session.transport->is_connected());
  }
}

TEST(McpStdio, RequestsAreNumberedFromOneAndWrittenOnePerLine) {
  const auto peer = testing::scripted_mcp_server("normal");
  SKIP_WITHOUT(peer);
  auto session = start(peer);
  ASSERT_TRUE(session.client->initialize());
  ASSERT_TRUE(session.client->list_tools());
  // The `lines` tool returns the raw lines the server has read so far, this call's own line
  // included, hence four entries below.
  auto lines = session.client->call_tool("lines", Json::object());
  ASSERT_TRUE(lines) << lines.error().display();
  const auto received = nlohmann::json::parse(first_text_of(*lines));
  // Compared as text, so key order matters: `jsonrpc` comes first, then `id`, `method` and
  // `params`, while the keys inside `params` are alphabetical. The notification has no id, and
  // `tools/list` has no `params` at all.
  const std::vector<std::string> expected{
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"ruvo-vessa","version":"1.0.4"},"protocolVersion":"2024-11-05"}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{},"name":"lines"}})",
  };
  EXPECT_EQ(received.get<std::vector<std::string>>(), expected);
  // Three requests took ids 1, 2 and 3. The notification used up no number, so the next is 4.
  EXPECT_EQ(session.client->next_id(), 4);
  // The resource methods, and an error reply to a tool call keeps only the message.
  auto resources = session.client->list_resources();
  ASSERT_TRUE(resources) << resources.error().display();
  ASSERT_EQ(resources->size(), 1u);
  auto read = session.client->read_resource("mem://a");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->text.value_or(""), "contents of mem://a");
  // A JSON-RPC error reply makes the call itself fail, whereas the `fails` tool below answers with
  // a result marked as an error, which also leaves a warning in the log.
  auto unknown = session.client->call_tool("nope", Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "Tool 'nope' error: Unknown tool: nope");
  testing::LogCapture log("ruvo_vevudo::mcp::client=warn");
  auto failed_tool = session.client->call_tool("fails", Json::object());
  ASSERT_TRUE(failed_tool) << "a tool's own failure is a result";
  EXPECT_TRUE(failed_tool->is_error);
  EXPECT_NE(log.text().find("Tool 'fails' returned error after "), std::string::npos) << log.text();
}

// Long lists come in pages: every page is asked for with the cursor the last one gave, up to 100 pages.
TEST(McpStdio, ListsFollowTheirCursorsUpToAHundredPages) {
  const auto paged = testing::scripted_mcp_server("paged");
  SKIP_WITHOUT(paged);
  auto session = start(paged);
  ASSERT_TRUE(session.client->initialize());
  auto tools = session.client->list_tools();
  ASSERT_TRUE(tools) << tools.error().display();
  ASSERT_EQ(tools->size(), 25u);
  // The last name shows that the pages were joined in order, which the count alone would not.
  EXPECT_EQ(tools->back().name, "t25");
  auto resources = session.client->list_resources();
  ASSERT_TRUE(resources) << resources.error().display();
  ASSERT_EQ(resources->size(), 100u);
  EXPECT_EQ(resources->back().uri, "mem://r100");
  EXPECT_EQ(to_json(resources->front()), Json::parse(R"({"uri":"mem://r1"})")) << "no media type given, none written";

  // A server that always has another page is followed no further than 100 pages.
  const auto endless = testing::scripted_mcp_server("paged", {"endless"});
  auto forever = start(endless);
  ASSERT_TRUE(forever.client->initialize());
  testing::LogCapture log("ruvo_vevudo::mcp::client=warn");
  auto cut = forever.client->list_resources();
  ASSERT_TRUE(cut) << cut.error().display();
  // Reaching the page limit is not an error: what was gathered is returned and a warning is
  // logged. A hundred entries from a hundred pages comes to one resource a page.
  EXPECT_EQ(cut->size(), 100u);
  EXPECT_NE(log.text().find("MCP server offers more than 100 pages of resources/list"), std::string::npos)
      << log.text();
}

TEST(McpStdio, ConnectingFailsWithASentenceAndLeavesNothingRunning) {
  const auto peer = testing::scripted_mcp_server("normal");
  SKIP_WITHOUT(peer);
  struct Case {
    StdioSettings settings;
    std::string error;
  };
  // A valid command in a folder that does not exist. Its expected text equals that of a missing
  // program, since both end in the same system error.
  auto missing_cwd = peer.settings;
  missing_cwd.cwd = "/nonexistent/folder";
  // A command of nothing but whitespace counts as empty, but spaces around a name are not trimmed:
  // " node " is looked up as written and not found, although `node` itself would be.
  const std::vector<Case> cases{
      {{.command = "  \t "}, "Connection error: MCP stdio command cannot be empty"},
      {{.command = " node "}, "Connection error: Could not start MCP server: No such file or directory (os error 2)"},
      {missing_cwd, "Connection error: Could not start MCP server: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    McpServerConfig config;
    config.name = "s";
    config.stdio = c.settings;
    auto client = McpClient::connect("s", config);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().display(), c.error);
  }

  // A server that never answers initialize: the attempt times out and its process is killed.
  const auto silent = testing::scripted_mcp_server("never-initialize");
  // With a limit of zero seconds the wait for the `initialize` reply runs out at once, so the test
  // need not sit through a real timeout.
  auto session = start(silent, 0);
  const pid_t pid = session.transport->pid();
  auto initialized = session.client->initialize();
  ASSERT_FALSE(initialized);
  EXPECT_EQ(initialized.error().display(), "MCP operation timed out");
  // A failed handshake leaves the client uninitialized, and later requests are turned away with
  // that error.
  EXPECT_EQ(session.client->list_tools().error(), McpError::not_initialized());
  // Destroys the transport along with the client. The next line does not wait, so the server must
  // be killed and reaped by the time the destructor returns.
  session.client.reset();
  EXPECT_TRUE(process_gone(pid));

  // A server whose input is closed by the time the notification is written: the whole connection fails.
  McpServerConfig closing;
  closing.name = "closing";
  // The order in the script matters. It reads the `initialize` line, closes its input and only
  // then replies with id 1, so the pipe has no reader when the client sees the reply and writes
  // the notification. The sleep keeps the process alive, so the failure is about its input and not
  // about its end.
  closing.stdio = StdioSettings{
      .command = "sh",
      .args = {"-c", R"(read line; exec 0<&-; printf '%s\n' '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"p","serverInfo":{"name":"n","version":"v"},"capabilities":{}}}'; sleep 30)"}};
  auto refused = McpClient::connect("closing", closing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Connection error: MCP server stdin failed: Broken pipe (os error 32)");
}

TEST(McpStdio, OtherProtocolVersionsAreAcceptedAndLogged) {
  const auto peer = testing::scripted_mcp_server("protocol", {"2025-06-18"});
  SKIP_WITHOUT(peer);
  testing::LogCapture log("ruvo_vevudo::mcp=info");
  // `connect` includes the handshake, so the log capture has to be in place before it.
  auto client = McpClient::connect("scripted", testing::stdio_server_config("scripted", peer));
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_NE(log.text().find("MCP client initialized with server: scripted 0.1.0 (protocol: 2025-06-18)"),
            std::string::npos)
      << log.text();
  ASSERT_TRUE((*client)->capabilities());
  // `subscribe` before `listChanged` is not alphabetical: `Json` keeps keys in the order they were
  // added, unlike the `nlohmann::json` used to parse replies elsewhere.
  EXPECT_EQ(to_json(*(*client)->capabilities()).dump(), R"({"resources":{"subscribe":false,"listChanged":false},"tools":{"listChanged":true}})");
}

TEST(McpStdio, AnEndlessLineCostsNoMoreThanTheLimit) {
  // 64 MiB is four times the 16 MiB limit, so a reader that kept the whole line would stand out
  // clearly in the memory check.
  const auto peer = testing::scripted_mcp_server("endless-line", {std::to_string(64 * 1024 * 1024)});
  SKIP_WITHOUT(peer);
  // One limit serves both requests: roomy enough for 16 MiB to arrive on a loaded machine, and it is also what the
  // second request waits out.
  auto session = start(peer, 15);
  ASSERT_TRUE(session.client->initialize());
  // Starts measuring after the handshake, so memory used for starting the server is not counted.
  testing::PeakMemoryGrowth growth;
  auto tools = session.client->list_tools();
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().display(), "Protocol error: MCP server response exceeds the 16 MiB limit");
  if (testing::kPeakMemoryIsMeaningful) {
    // Leaves 8 MiB above the 16 MiB a kept line may take, for buffers and the allocator, and stays
    // far below the 64 MiB of the full line.
    EXPECT_LT(growth.bytes(), 24u * 1024 * 1024);
  }
  // The rest of the line is passed over as it arrives, never kept: the next request waits for its own reply.
  auto again = session.client->list_tools();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "MCP operation timed out");
  if (testing::kPeakMemoryIsMeaningful) {
    // The same measurement runs on from before the first request, so this bound covers both
    // requests together.
    EXPECT_LT(growth.bytes(), 24u * 1024 * 1024);
  }
}

TEST(McpStdio, CloseOfAnEndedServerAndOfNothingSucceeds) {
  const auto peer = testing::scripted_mcp_server("exit-silently");
  SKIP_WITHOUT(peer);
  StdioTransport never_connected(peer.settings);
  EXPECT_TRUE(never_connected.close());
  // This request is well formed, so the missing connection is what gets reported. The two below
  // break the id rule on the same unconnected transport and get the protocol error instead, so the
  // id is checked first.
  auto unsent = never_connected.send_request({.method = "tools/list", .id = Json(1)}, {});
  EXPECT_EQ(unsent.error().display(), "Connection error: Stdio transport is not connected");
  EXPECT_EQ(never_connected.send_request({.method = "tools/list"}, {}).error().display(),
            "Protocol error: Stdio request is missing its JSON-RPC id");
  EXPECT_EQ(never_connected.send_notification({.method = "n", .id = Json(1)}, {}).error().display(),
            "Protocol error: A JSON-RPC notification must not have an id");

  auto session = start(peer);
  ASSERT_TRUE(session.client->initialize());
  const pid_t pid = session.transport->pid();
  // Fails because the server ends without replying. The close that follows still has to succeed,
  // and has to reap the process for the pid to be gone.
  EXPECT_FALSE(session.client->list_tools());
  EXPECT_TRUE(session.client->close());
  EXPECT_TRUE(process_gone(pid));
}

// Runs in a process of its own, started by `ServersDoNotInheritSecrets`, so the environment that
// the server could inherit is under the test's control. Exit status 1 means the connection failed
// and 2 that the `env` call did.
RUVO_TEST_HELPER(mcp_child_environment) {
  const auto peer = testing::scripted_mcp_server("normal");
  auto config = testing::stdio_server_config("env", peer);
  // `SERVER_OWN` is given twice to show which pair wins, and `MY_API_KEY` is also set in the
  // helper's own environment with another value.
  config.stdio->env = {{"SERVER_OWN", "first"}, {"MY_API_KEY", "given-by-config"}, {"SERVER_OWN", "second"}};
  auto client = McpClient::connect("env", config);
  if (!client) {
    std::fputs(client.error().display().c_str(), stdout);
    return 1;
  }
  auto env = (*client)->call_tool("env", Json::object());
  if (!env) return 2;
  // The parent parses the whole of stdout as JSON, so a successful run must print nothing else
  // there.
  std::fputs(first_text_of(*env).c_str(), stdout);
  return 0;
}

TEST(McpStdio, ServersDoNotInheritSecrets) {
  const auto peer = testing::scripted_mcp_server("normal");
  SKIP_WITHOUT(peer);
  platform::ProcessOptions options;
  // Set for the helper process only, leaving the test runner's own environment as it was.
  options.env_set = {{"RUVO_GATEWAY_TOKEN", "secret-1"}, {"GITHUB_CLIENT_SECRET", "secret-2"},
                     {"MY_API_KEY", "secret-3"}, {"SSH_AUTH_SOCK", "/tmp/agent"}, {"PLAIN_SETTING", "kept"}};
  const auto helper = testing::run_helper("mcp_child_environment", options);
  ASSERT_EQ(helper.status, 0) << helper.out << helper.err;
  // Three of the planted values share this prefix, so one search finds them under whatever name
  // they might come through. The agent socket's value lacks it and is checked by name below.
  EXPECT_EQ(helper.out.find("secret-"), std::string::npos) << helper.out;
  const auto env = nlohmann::json::parse(helper.out);
  EXPECT_FALSE(env.contains("RUVO_GATEWAY_TOKEN"));
  EXPECT_FALSE(env.contains("GITHUB_CLIENT_SECRET"));
  EXPECT_FALSE(env.contains("SSH_AUTH_SOCK"));
  // Shows that the environment is filtered and not simply emptied.
  EXPECT_EQ(env.value("PLAIN_SETTING", ""), "kept");
  EXPECT_EQ(env.value("SERVER_OWN", ""), "second") << "a later pair wins";
  // The inherited value was "secret-3". Only inherited variables are held back by name, so the
  // configured value for the same name reaches the server.
  EXPECT_EQ(env.value("MY_API_KEY", ""), "given-by-config") << "the server's own pairs are given as configured";
}

TEST(McpStdio, WhatAServerStartedEndsWithItsTransportEvenAfterTheServerEnded) {
  // The server leaves a background job in its group and a process in a session of its own, then ends by itself.
  testing::TempDir dir;
  // The first sleep stays in the server's process group, while `setsid` puts the second in a new
  // session and so a new group, out of reach of a signal to the server's group. `exec` keeps the
  // pid just written to `detached.pid`. Both send their output to /dev/null, so neither holds the
  // server's stdout open. `server.pid` is written last, once the detached process is known to run.
  StdioTransport transport(StdioSettings{
      .command = "sh",
      .args = {"-c", "sleep 300 >/dev/null 2>&1 & echo $! > member.pid; "
                     "(setsid sh -c 'echo $$ > detached.pid; exec sleep 300' >/dev/null 2>&1 &); "
                     "until [ -s detached.pid ]; do sleep 0.01; done; echo $$ > server.pid"},
      .cwd = dir.path().string()});
  ASSERT_TRUE(transport.connect());
  // Waits for the closing newline and not just for the file, so a half-written number is never
  // read as a pid.
  const auto pid_in = [&](const char* name) {
    EXPECT_TRUE(testing::eventually([&] { return testing::read_file(dir.path() / name).ends_with("\n"); })) << name;
    return testing::as_pid(testing::read_file(dir.path() / name));
  };
  const pid_t server = pid_in("server.pid");
  const pid_t member = pid_in("member.pid");
  const pid_t detached = pid_in("detached.pid");
  // The case only means something if the server has ended by itself while both of its processes
  // still run; otherwise the checks after close would prove nothing.
  ASSERT_TRUE(testing::is_dead(server));
  ASSERT_TRUE(testing::is_alive(member));
  ASSERT_TRUE(testing::is_alive(detached));
  EXPECT_TRUE(transport.close());
  // Checked without waiting, so close may return only when both processes have ended.
  EXPECT_FALSE(testing::is_alive(member));
  EXPECT_FALSE(testing::is_alive(detached));
}

TEST(McpStdio, EverythingServer) {
  const auto peer = testing::everything_mcp_server();
  SKIP_WITHOUT(peer);
  testing::LogCapture log("ruvo_vevudo::mcp=info");
  auto session = start(peer, 30);
  const pid_t pid = session.transport->pid();
  ASSERT_TRUE(session.client->initialize());
  // The trailing space stands before the server's version, which is left open because it varies
  // with the installed package.
  EXPECT_NE(log.text().find("MCP client initialized with server: mcp-servers/everything "), std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("(protocol: 2024-11-05)"), std::string::npos) << log.text();

  auto tools = session.client->list_tools();
  ASSERT_TRUE(tools) << tools.error().display();
  std::vector<std::string> names;
  for (const auto& tool : *tools) names.push_back(tool.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "get-sum"), names.end());

  auto echoed = session.client->call_tool("echo", Json{{"message", "hi"}});
  ASSERT_TRUE(echoed) << echoed.error().display();
  EXPECT_EQ(first_text_of(*echoed), "Echo: hi");
  auto sum = session.client->call_tool("get-sum", Json{{"a", 2}, {"b", 3}});
  ASSERT_TRUE(sum) << sum.error().display();
  // 2 + 3 gives 5; only the digit is looked for, as the sentence around it is the server's own.
  EXPECT_NE(first_text_of(*sum).find('5'), std::string::npos) << first_text_of(*sum);
  auto image = session.client->call_tool("get-tiny-image", Json::object());
  ASSERT_TRUE(image) << image.error().display();
  const bool has_png = std::any_of(image->content.begin(), image->content.end(), [](const ToolContent& item) {
    const auto* picture = std::get_if<ImageContent>(&item);
    return picture && picture->mime_type == "image/png" && !picture->data.empty();
  });
  EXPECT_TRUE(has_png);
  // An embedded resource and resource links come through whole, in the protocol's shape.
  auto reference = session.client->call_tool("get-resource-reference", Json::object());
  ASSERT_TRUE(reference) << reference.error().display();
  const auto embedded = std::find_if(reference->content.begin(), reference->content.end(), [](const ToolContent& item) {
    return std::holds_alternative<EmbeddedResource>(item);
  });
  // An ASSERT, because the lines below dereference the iterator and must not run when nothing was
  // found.
  ASSERT_NE(embedded, reference->content.end());
  EXPECT_TRUE(std::get<EmbeddedResource>(*embedded).uri.starts_with("demo://")) << to_json(*reference);
  EXPECT_TRUE(std::get<EmbeddedResource>(*embedded).text) << to_json(*reference);
  auto links = session.client->call_tool("get-resource-links", Json::object());
  ASSERT_TRUE(links) << links.error().display();
  const auto link_count = std::count_if(links->content.begin(), links->content.end(), [](const ToolContent& item) {
    return std::holds_alternative<ResourceLink>(item);
  });
  EXPECT_GT(link_count, 0) << to_json(*links);

  // Resources, and reading them: the read result is a list of contents, text or base64 bytes.
  auto resources = session.client->list_resources();
  ASSERT_TRUE(resources) << resources.error().display();
  ASSERT_FALSE(resources->empty());
  auto read = session.client->read_resource(resources->front().uri);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->uri, resources->front().uri);
  EXPECT_FALSE(read->text.value_or("").empty());
  auto blob = session.client->read_resource("demo://resource/dynamic/blob/1");
  ASSERT_TRUE(blob) << blob.error().display();
  // Has to hold before the next line looks inside the optional.
  ASSERT_TRUE(blob->blob);
  EXPECT_FALSE(blob->blob->empty());

  EXPECT_TRUE(session.client->health_check());
  EXPECT_TRUE(session.client->close());
  EXPECT_TRUE(process_gone(pid));

  // A client dropped without close takes its server with it.
  auto dropped = start(peer, 30);
  const pid_t dropped_pid = dropped.transport->pid();
  ASSERT_TRUE(dropped.client->initialize());
  // Only the client's destructor runs here, with no close before it, and the pid was read earlier
  // because the transport goes with the client.
  dropped.client.reset();
  EXPECT_TRUE(process_gone(dropped_pid));
}

TEST(McpStdio, FilesystemServerReadsAFileInItsFolder) {
  // Declared before the client, so it is destroyed after it: the server has stopped by the time
  // its folder is removed.
  testing::TempDir folder;
  const auto peer = testing::filesystem_mcp_server(folder.path().string());
  SKIP_WITHOUT(peer);
  testing::write_file(folder.path() / "note.txt", "hello from the folder\n");
  auto client = McpClient::connect("files", testing::stdio_server_config("files", peer, 30));
  ASSERT_TRUE(client) << client.error().display();
  auto read = (*client)->call_tool("read_text_file", Json{{"path", (folder.path() / "note.txt").string()}});
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(first_text_of(*read), "hello from the folder\n");
  // The refusal arrives as a normal result with `is_error` set, so the call succeeds and the
  // connection stays usable for the media calls below.
  auto outside = (*client)->call_tool("read_text_file", Json{{"path", "/etc/hostname"}});
  ASSERT_TRUE(outside) << outside.error().display();
  EXPECT_TRUE(outside->is_error) << "the server refuses paths outside its folder";

  // Media: audio content, and other bytes as an embedded resource with a base64 blob.
  testing::write_file(folder.path() / "tone.wav", "RIFF....WAVE");  // the server goes by the name
  testing::write_file(folder.path() / "data.bin", "hi");
  auto audio = (*client)->call_tool("read_media_file", Json{{"path", (folder.path() / "tone.wav").string()}});
  ASSERT_TRUE(audio) << audio.error().display();
  ASSERT_EQ(audio->content.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<AudioContent>(audio->content[0])) << to_json(*audio);
  EXPECT_EQ(std::get<AudioContent>(audio->content[0]).mime_type, "audio/wav");
  auto bytes = (*client)->call_tool("read_media_file", Json{{"path", (folder.path() / "data.bin").string()}});
  ASSERT_TRUE(bytes) << bytes.error().display();
  ASSERT_EQ(bytes->content.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<EmbeddedResource>(bytes->content[0])) << to_json(*bytes);
  // "hi" is two bytes, 0x68 0x69. Their 16 bits fill three base64 characters, "aGk", and one "="
  // pads the group to four. The blob is kept as the base64 text and not decoded.
  EXPECT_EQ(std::get<EmbeddedResource>(bytes->content[0]).blob, std::optional<std::string>("aGk="));
}

}  // namespace
}  // namespace ruvo::mcp
