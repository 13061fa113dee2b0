// The tool-server manager against real servers: start-up with retries and pauses, the health monitor reconnecting a
// killed server and the built-in server coming up late, tool calls with their statistics, the resource cache, and
// shutdown in the middle of a call.
#include "mcp/mcp_manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_port.hpp"
#include "support/mcp_peers.hpp"
#include "support/proc_state.hpp"
#include "support/test_env.hpp"

namespace ruvo::mcp {
namespace {

using testing::eventually;
using testing::LogCapture;
using testing::McpPeer;

// This is a macro because GTEST_SKIP returns from the function it stands in. Inside a helper it
// would leave the helper and the test would go on.
#define SKIP_WITHOUT(peer) \
  if (!(peer).skip_reason.empty()) GTEST_SKIP() << (peer).skip_reason

// Pauses a hundred times shorter than asked: a second of the monitor's period is 10 ms, a whole default retry cycle
// (31 s of pauses) 310 ms.
bool scaled_sleep(std::chrono::milliseconds pause, std::stop_token stop) {
  // Nothing else can reach these locals, so nobody notifies the condition. The wait ends when the
  // time is up or the token is stopped, and the predicate that is always false keeps a spurious
  // wake-up from ending it early.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The division is in whole milliseconds: 1000 ms becomes 10 ms, and anything under 100 ms
  // becomes no pause at all.
  wake.wait_for(lock, stop, pause / 100, [] { return false; });
  // False tells the caller that the pause was cut short by a stop and that it should not go on.
  return !stop.stop_requested();
}

// A pause that lasts until the stop: keeps the health monitor from starting a pass while a test reads records.
bool until_stopped(std::chrono::milliseconds, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // With no time limit and a predicate that stays false, the stop token is the only way out, hence
  // the fixed false below. A test that parks the monitor here has to shut its manager down to let
  // it go.
  wake.wait(lock, stop, [] { return false; });
  return false;
}

// A monotonic clock the test moves by hand.
struct ManualClock {
  // The offset is shared, so copies of the clock and the functions made from it move together. It
  // is atomic because the manager may read the time on another thread while the test advances it.
  std::shared_ptr<std::atomic<std::int64_t>> offset_ns = std::make_shared<std::atomic<std::int64_t>>(0);
  MonotonicTime base = std::chrono::steady_clock::now();
  std::function<MonotonicTime()> function() const {
    // The lambda copies the shared offset and the base instead of keeping a pointer to the clock,
    // so it stays valid after a temporary ManualClock is gone.
    return [offset = offset_ns, base = base] { return base + std::chrono::nanoseconds(offset->load()); };
  }
  void advance(std::chrono::nanoseconds by) const { *offset_ns += by.count(); }
};

McpConfig only(std::vector<McpServerConfig> servers) {
  McpConfig config;
  config.servers = std::move(servers);
  // Without this the manager would also try the built-in server. Tests that want that server on a
  // port of their choice pass its configuration in the list instead.
  config.builtin_server_enabled = false;
  return config;
}

McpServerConfig unreachable_builtin(std::uint64_t initial_delay_ms = 1000) {
  // Nothing listens on this port, so each attempt fails with a connection error instead of waiting
  // for a reply.
  auto config = mcp::builtin_server_config(static_cast<std::uint16_t>(testing::closed_loopback_port()));
  config.initial_delay_ms = initial_delay_ms;
  return config;
}

std::vector<std::string> tool_names(const std::vector<RegisteredTool>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.tool.name);
  // Sorting makes the comparison independent of the order in which the registry returns its
  // entries.
  std::sort(names.begin(), names.end());
  return names;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Other kinds of content are skipped. A result without any text gives an empty string, which the
// caller cannot tell from an empty text.
std::string first_text(const mcp::ToolResult& result) {
  for (const auto& item : result.content) {
    if (const auto* text = std::get_if<mcp::TextContent>(&item)) return text->text;
  }
  return {};
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
int count_lines(const std::string& text, std::string_view part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(McpRetryPause, GrowsByTheFactorUpToTheCap) {
  struct Case {
    std::uint64_t initial_ms;
    double factor;
    std::uint64_t max_ms;
    std::vector<std::int64_t> pauses_ms;  // after failures 1, 2, ...
  };
  // After failure n the pause is the initial one times the factor to the power n - 1, kept between
  // 0 and the cap. For 1000 ms and factor 2 the sixth would be 32000 and is cut to 30000. The
  // first pause does not depend on the factor, not even when it is NaN; later NaN pauses become
  // the cap. With factor -2 the second would be -2000 and becomes 0, the third is 4000.
  const std::vector<Case> cases{
      {1000, 2.0, 30000, {1000, 2000, 4000, 8000, 16000, 30000, 30000}},
      {1000, 1.0, 30000, {1000, 1000, 1000}},
      {1000, 0.5, 30000, {1000, 500, 250}},
      {0, 2.0, 30000, {0, 0}},
      {1000, std::nan(""), 7000, {1000, 7000, 7000}},
      {1000, -2.0, 30000, {1000, 0, 4000}},
  };
  for (const auto& c : cases) {
    McpServerConfig config;
    config.initial_delay_ms = c.initial_ms;
    config.backoff_multiplier = c.factor;
    config.max_delay_ms = c.max_ms;
    for (std::size_t i = 0; i < c.pauses_ms.size(); ++i) {
      // The list index starts at 0 but failures are counted from 1, so the first entry belongs to
      // failure 1.
      EXPECT_EQ(retry_pause(config, static_cast<std::uint32_t>(i + 1)).count(), c.pauses_ms[i])
          << c.initial_ms << " x " << c.factor << " failure " << i + 1;
    }
  }
}

TEST(McpManagerStartup, AServerThatNeverAnswersIsTriedSixTimesWithGrowingPauses) {
  using namespace std::chrono_literals;
  LogCapture log("ruvo_vevudo=info");
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> pauses;
  const auto test_thread = std::this_thread::get_id();
  ManagerHooks hooks;
  // Start-up makes its attempts on the calling thread, so the thread id tells its pauses from the
  // monitor's. Start-up pauses are noted and skipped, while the monitor is parked so that it can
  // neither add pauses nor change the record being checked.
  hooks.sleep = [&](std::chrono::milliseconds pause, std::stop_token stop) {
    if (std::this_thread::get_id() != test_thread) return until_stopped(pause, stop);  // the monitor
    std::lock_guard lock(mutex);
    pauses.push_back(pause);
    return true;
  };
  auto manager = std::make_shared<McpManager>(only({unreachable_builtin()}), hooks);
  // Start-up succeeds although its one server is down. An unreachable server shows in its record
  // and in the log, not in this result.
  ASSERT_TRUE(manager->initialize());

  // Six attempts have five pauses between them, 31 s together had they been real. The sixth
  // failure is final and is followed by none.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s}));
  auto info = manager->server_info("python-mcp");
  ASSERT_TRUE(info);
  EXPECT_EQ(state_name(info->state), std::string("Failed"));
  // The count covers failed attempts including the first, so it is 6 here and not the 5 retries.
  EXPECT_EQ(info->retry_count, 6u);
  ASSERT_TRUE(info->last_error);
  EXPECT_TRUE(info->last_error->starts_with("Connection error: ")) << *info->last_error;
  const auto text = log.text();
  for (const char* line : {"Initializing MCP Manager with 1 server(s)", "Adding MCP server 'python-mcp' at http://127.0.0.1:",
                           "Connection attempt 1 failed for 'python-mcp': Connection error: ", ". Retrying in 1s...",
                           ". Retrying in 16s...", "Failed to connect to MCP server 'python-mcp' after 6 attempts",
                           "MCP Manager initialized with 1 unavailable server(s); the health monitor will retry them: "
                           "Connection error: "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // The sixth failure has no "Connection attempt" line. It is reported by the line that gives up
  // after 6 attempts.
  EXPECT_EQ(count_lines(text, "Connection attempt "), 5);
  const auto records = log.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const LogCapture::Record& record) {
    return record.level == log::Level::error && record.text.find("after 6 attempts") != std::string::npos;
  }));
  manager->shutdown();
}

TEST(McpManagerStartup, NoRetriesMeansOneAttemptAndADisabledServerHasNoRecord) {
  auto once = unreachable_builtin();
  // Zero retries still leaves the first attempt, so the count below is 1 and the state is failed.
  once.max_retries = 0;
  // Copied after the retries are set, so the two configurations differ in name and in being
  // enabled, and a missing record for "off" can be put down to that.
  auto disabled = once;
  disabled.name = "off";
  disabled.enabled = false;
  ManagerHooks hooks;
  // The monitor stays in its first pause, so the state and the count below are the ones start-up
  // left.
  hooks.sleep = until_stopped;
  auto manager = std::make_shared<McpManager>(only({disabled, once}), hooks);
  ASSERT_TRUE(manager->initialize());
  auto info = manager->server_info("python-mcp");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, ConnectionState::failed);
  EXPECT_EQ(info->retry_count, 1u);
  EXPECT_FALSE(manager->server_info("off"));
  EXPECT_EQ(manager->server_names(), std::vector<std::string>{"python-mcp"});
  manager->shutdown();
}

TEST(McpManagerStartup, BuiltinServerDownThenUpWhileEverythingServerWorks) {
  const auto peer = testing::everything_mcp_server();
  SKIP_WITHOUT(peer);
  LogCapture log("ruvo_vevudo=info");
  // Held until the backend starts, so that no parallel test's server answers on it meanwhile.
  testing::HeldLoopbackPort held;
  const int port = held.port();
  McpConfig config;
  config.servers = {testing::stdio_server_config("everything", peer, 30)};
  config.builtin_server_port = static_cast<std::uint16_t>(port);
  ManagerHooks hooks;
  hooks.sleep = scaled_sleep;
  // The clock stands still, so the new connection's age reads 0 however long the checks below take.
  hooks.now = ManualClock().function();
  auto manager = std::make_shared<McpManager>(config, hooks);
  // This goes through the start-up function and not initialize() directly. With one server down
  // and one working it still has to finish and report the tools it found.
  initialize_mcp_manager(manager, {});

  // The text is copied now, so the checks on start-up see none of the lines the monitor adds
  // later.
  const auto text = log.text();
  // The count is 1 although two servers are tried: the built-in one is not part of the configured
  // list and has its own "Adding" line.
  EXPECT_NE(text.find("Initializing MCP Manager with 1 server(s)"), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("Adding MCP server 'python-mcp' at http://127.0.0.1:{}", port)), std::string::npos);
  EXPECT_NE(text.find("MCP Manager initialized with 1 unavailable server(s); the health monitor will retry them: "
                      "Connection error: "),
            std::string::npos)
      << text;
  const auto tools = manager->registry().list_registered_tools();
  EXPECT_TRUE(has(tool_names(tools), "echo"));
  EXPECT_TRUE(has(tool_names(tools), "get-sum"));
  EXPECT_EQ(manager->registry().tool_count(), tools.size());
  EXPECT_NE(text.find(fmt::format("MCP Manager initialized successfully with {} tools available", tools.size())),
            std::string::npos)
      << text;
  // One connected server is enough for the manager to count as connected, although the built-in
  // one is still down.
  EXPECT_TRUE(manager->is_connected());

  // The monitor's next attempt on the built-in server is held inside its request (the peer answers only when
  // released): a snapshot taken meanwhile answers, so no reader waits behind a reconnect cycle.
  held.release();
  // The backend takes the port that was released just before, because the manager's configuration
  // already points there.
  testing::FakeHttpServer backend(testing::FakeHttpServerOptions{.port = port});
  backend.route("POST", "/mcp/initialize", [&backend](const httplib::Request&, httplib::Response& response) {
    backend.wait_for_release();
    response.set_content(R"({"protocolVersion":"2024-11-05","serverInfo":{"name":"backend","version":"1"},)"
                         R"("capabilities":{"tools":{}}})",
                         "application/json");
  });
  backend.answer("POST", "/mcp/tools/list",
                 {.body = R"({"tools":[{"name":"project_search","description":"d","inputSchema":{}}]})"});
  // Once this request has arrived, the monitor is inside its reconnect attempt and cannot finish
  // it before the release.
  ASSERT_TRUE(backend.wait_for_requests(1)) << "the monitor never tried the built-in server again";
  // The snapshot runs on its own thread, so one that blocks shows up as a timeout and does not
  // hang the test.
  auto snapshot = std::async(std::launch::async, [&manager] { return manager->connection_info(); });
  const bool answered = snapshot.wait_for(testing::kHangGuard) == std::future_status::ready;
  // tools/list follows a successful initialize. That no such request has come shows that the
  // attempt was still held while the snapshot was taken.
  EXPECT_TRUE(backend.requests_to("POST", "/mcp/tools/list").empty()) << "the held attempt went on";
  // Released before the ASSERT: if that returned early, the future's destructor would wait for a
  // snapshot that might itself be waiting for the held attempt.
  backend.release();
  ASSERT_TRUE(answered) << "a snapshot waited behind a reconnect cycle";
  const auto infos = snapshot.get();
  ASSERT_EQ(infos.size(), 2u);
  for (const auto& held_info : infos) {
    if (held_info.name == "python-mcp") {
      // The snapshot was taken during the attempt, so it must not show the server as connected
      // yet.
      EXPECT_NE(held_info.state, ConnectionState::connected);
    }
  }

  // The connected state and the registered tool are awaited together, because the checks below
  // depend on both.
  ASSERT_TRUE(eventually([&] {
    auto info = manager->server_info("python-mcp");
    return info && info->state == ConnectionState::connected &&
           manager->registry().server_of("project_search") == std::optional<std::string>("python-mcp");
  })) << log.text();
  auto info = manager->server_info("python-mcp");
  // A successful connect clears what start-up had recorded: the failure count goes back to 0 and
  // the last error is removed.
  EXPECT_EQ(info->retry_count, 0u);
  EXPECT_FALSE(info->last_error);
  // The value is an age, not a time of day. Zero means connected just now on the standing clock,
  // while a server without a connection time would have no value.
  EXPECT_EQ(info->last_connected, std::optional<std::uint64_t>(0));
  // The built-in server adds its single tool, project_search, and the tools of the other server
  // stay registered.
  EXPECT_EQ(manager->registry().tool_count(), tools.size() + 1);
  EXPECT_NE(log.text().find("MCP server 'python-mcp' is disconnected, attempting reconnection..."), std::string::npos);
  manager->shutdown();
}

TEST(McpManagerMonitor, AKilledServerIsSeenAndReconnectedAndDisconnectRemovesIt) {
  const auto peer = testing::everything_mcp_server();
  SKIP_WITHOUT(peer);
  LogCapture log("ruvo_vevudo=info");
  ManagerHooks hooks;
  hooks.sleep = scaled_sleep;
  auto manager = std::make_shared<McpManager>(only({testing::stdio_server_config("everything", peer, 30)}), hooks);
  ASSERT_TRUE(manager->initialize());
  ASSERT_TRUE(manager->is_connected());
  const auto count = manager->registry().tool_count();
  ASSERT_GT(count, 0u);
  // The server is looked up among this process's descendants by its command text, so a server
  // started by another test process is not taken for it.
  const auto children = testing::live_descendants(::getpid(), "server-everything");
  ASSERT_EQ(children.size(), 1u);

  // SIGKILL cannot be handled, so the server has no chance to say goodbye. The manager has to find
  // the loss by itself.
  ASSERT_EQ(::kill(children[0], SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !manager->is_connected(); })) << "the monitor did not notice";
  EXPECT_TRUE(eventually([&] { return manager->is_connected(); })) << log.text();
  // The line must appear twice, once from start-up and once from the reconnect, with the same
  // number of tools both times.
  const auto registered = fmt::format("Registered {} tools from server 'everything'", count);
  EXPECT_TRUE(eventually([&] { return count_lines(log.text(), registered) == 2; })) << "the tools came back";
  const auto restarted = testing::live_descendants(::getpid(), "server-everything");
  ASSERT_EQ(restarted.size(), 1u);
  // A different process id shows that a new server was started and the old one not merely marked
  // as connected again.
  EXPECT_NE(restarted[0], children[0]);
  // The count is unchanged, so the tools registered again replaced the old entries and were not
  // added beside them.
  EXPECT_EQ(manager->registry().tool_count(), count);
  EXPECT_NE(log.text().find("MCP server 'everything' is disconnected, attempting reconnection..."), std::string::npos);

  // An explicit disconnect goes further than a lost connection: the tools, the server's record and
  // its process all go, so the monitor has nothing left to reconnect.
  manager->disconnect_server("everything");
  EXPECT_EQ(manager->registry().tool_count(), 0u);
  EXPECT_TRUE(manager->registry().list_server_tools("everything").empty());
  EXPECT_FALSE(manager->server_info("everything"));
  EXPECT_TRUE(manager->connection_info().empty());
  EXPECT_FALSE(manager->is_connected());
  // This is checked once, without waiting, so the process has to be dead by the time
  // disconnect_server() returns.
  EXPECT_TRUE(testing::is_dead(restarted[0]));
  EXPECT_NE(log.text().find(fmt::format("Unregistered {} tools from server 'everything'", count)), std::string::npos);
  manager->shutdown();
}

// A server that stays down is logged once per down period: the first failure at its level, the repeats of every
// later monitor pass at DEBUG only; its return is said once, and the next down period is logged in full again.
TEST(McpManagerMonitor, AServerThatStaysDownIsLoggedOncePerDownPeriod) {
  // The filter is opened to debug because the repeats are logged at that level and would be
  // missing from the capture at info.
  LogCapture log("ruvo_vevudo=debug");
  testing::FakeHttpServer backend;
  // Both paths fail, so neither a new initialize nor a tool listing can make the server look
  // healthy. It is a lambda because the server goes down twice.
  const auto down = [&backend] {
    backend.answer("POST", "/mcp/initialize", {.status = 503, .body = "{}"});
    backend.answer("POST", "/mcp/tools/list", {.status = 503, .body = "{}"});
  };
  down();
  const auto test_thread = std::this_thread::get_id();
  ManagerHooks hooks;
  // The test runs the monitor's passes itself, without pauses; the monitor's own task never starts one.
  hooks.sleep = [test_thread](std::chrono::milliseconds pause, std::stop_token stop) {
    // On the test's thread the pause returns true at once, so a cycle of six attempts runs
    // straight through. The monitor's own thread stays parked and cannot add passes that would
    // spoil the counts.
    return std::this_thread::get_id() == test_thread ? true : until_stopped(pause, stop);
  };
  auto manager = std::make_shared<McpManager>(
      only({mcp::builtin_server_config(static_cast<std::uint16_t>(backend.port()))}), hooks);
  ASSERT_TRUE(manager->initialize());
  manager->health_monitor_pass();
  manager->health_monitor_pass();

  // Lines of a level that contain `part`.
  const auto count = [&log](log::Level level, std::string_view part) {
    int found = 0;
    for (const auto& record : log.records()) {
      // The comparison yields a bool that is added as 0 or 1, so each matching record counts once
      // however often it holds the text.
      found += record.level == level && record.text.find(part) != std::string::npos;
    }
    return found;
  };
  const std::string failed = "Failed to connect to MCP server 'python-mcp' after 6 attempts";
  // Start-up and two passes make three cycles of six failed attempts. The first logs 5 warnings
  // and 1 error; the other two log 2 * 5 = 10 attempts and 2 final failures at debug. The
  // reconnection lines come from the passes alone, so there is one at warn and one at debug.
  EXPECT_EQ(count(log::Level::error, failed), 1) << log.text();
  EXPECT_EQ(count(log::Level::debug, failed), 2) << log.text();
  EXPECT_EQ(count(log::Level::warn, "Connection attempt "), 5) << log.text();
  EXPECT_EQ(count(log::Level::debug, "Connection attempt "), 10) << log.text();
  // The monitor says once that it reconnects and failed; its later passes at DEBUG.
  EXPECT_EQ(count(log::Level::warn, "is disconnected, attempting reconnection"), 1) << log.text();
  EXPECT_EQ(count(log::Level::debug, "is disconnected, attempting reconnection"), 1) << log.text();
  EXPECT_EQ(count(log::Level::warn, "reconnection failed"), 1) << log.text();
  EXPECT_EQ(count(log::Level::debug, "reconnection failed"), 1) << log.text();

  // Back: said once.
  backend.answer("POST", "/mcp/initialize",
                 {.body = R"({"protocolVersion":"2024-11-05","serverInfo":{"name":"backend","version":"1"},)"
                          R"("capabilities":{"tools":{}}})"});
  backend.answer("POST", "/mcp/tools/list",
                 {.body = R"({"tools":[{"name":"t","description":"d","inputSchema":{}}]})"});
  // The first of these passes reconnects. The second finds the server healthy and must not
  // announce its return again.
  manager->health_monitor_pass();
  manager->health_monitor_pass();
  EXPECT_TRUE(manager->is_connected());
  EXPECT_EQ(count(log::Level::info, "MCP server 'python-mcp' is reachable again"), 1) << log.text();

  // Down again: a new down period, its first failure at its level again.
  down();
  manager->health_monitor_pass();
  manager->health_monitor_pass();
  // The health check that fails on a connected server is what opens a new down period. The earlier
  // passes began with the server already down, so this is the first such line.
  EXPECT_EQ(count(log::Level::warn, "Health check failed"), 1) << log.text();
  EXPECT_EQ(count(log::Level::warn, "MCP server 'python-mcp' is disconnected, attempting reconnection..."), 2);
  // Both passes ran a full cycle. The first adds an error to the 1 from before, the second adds a
  // debug line to the 2 from before, which gives 2 and 3.
  EXPECT_EQ(count(log::Level::error, failed), 2) << log.text();
  EXPECT_EQ(count(log::Level::debug, failed), 3) << log.text();
  manager->shutdown();
}

// The clock shares its offset with the function given to the manager, so the test can move the
// manager's time after the helper has returned. The pid stays 0 when the server's process was not
// found.
struct ScriptedManager {
  ManualClock clock;
  std::shared_ptr<McpManager> manager;
  pid_t pid = 0;
};

// The optional callback is passed on as the manager's owner_found hook, which lets a test step in
// during a tool call. Without one the hook stays empty.
ScriptedManager scripted_manager(const McpPeer& peer, std::function<void(const std::string&)> owner_found = {}) {
  ScriptedManager scripted;
  ManagerHooks hooks;
  hooks.owner_found = std::move(owner_found);
  hooks.sleep = scaled_sleep;
  hooks.now = scripted.clock.function();
  scripted.manager = std::make_shared<McpManager>(only({testing::stdio_server_config("scripted", peer, 30)}), hooks);
  EXPECT_TRUE(scripted.manager->initialize());
  const auto children = testing::live_descendants(::getpid(), "scripted_mcp_server.mjs");
  // Exactly one such process may be alive. A second one would mean an earlier test's server was
  // left behind, and the pid below could be the wrong one.
  EXPECT_EQ(children.size(), 1u);
  if (!children.empty()) scripted.pid = children[0];
  return scripted;
}

// Every raw line the scripted server received, as the text its "lines" tool answers.
std::string received_lines(McpManager& manager) {
  // Asking for the lines is itself a tool call: it reaches the server and counts in the statistics
  // of "lines". When it fails, the test is marked failed and an empty string is returned.
  auto lines = manager.call_tool("lines", Json::object());
  EXPECT_TRUE(lines) << lines.error().display();
  return lines ? first_text(*lines) : std::string();
}

TEST(McpManagerTools, CallsGoToTheOwnerAndSuccessesAreCounted) {
  const auto peer = testing::scripted_mcp_server("manager");
  SKIP_WITHOUT(peer);
  auto scripted = scripted_manager(peer);
  auto& manager = *scripted.manager;
  EXPECT_EQ(tool_names(manager.registry().list_server_tools("scripted")),
            (std::vector<std::string>{"echo", "fails", "hang", "lines", "refuse"}));

  // This call gives a result, the next one a result that reports an error, and the two after it
  // are refused. The statistics below have to tell these apart.
  auto echoed = manager.call_tool("echo", Json{{"message", "hi"}});
  ASSERT_TRUE(echoed) << echoed.error().display();
  EXPECT_EQ(first_text(*echoed), "Echo: hi");
  auto failed_as_tool = manager.call_tool("fails", Json(nullptr));
  ASSERT_TRUE(failed_as_tool) << "a tool's own failure is a result";
  EXPECT_TRUE(failed_as_tool->is_error);

  struct Refusal {
    std::string tool;
    std::string error;
  };
  for (const auto& refusal : std::vector<Refusal>{{"nope", "Tool 'nope' error: Tool not found"},
                                                  {"refuse", "Tool 'refuse' error: Unknown tool: refuse"}}) {
    auto refused = manager.call_tool(refusal.tool, Json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), refusal.error);
  }
  // The entries are read before received_lines() is used, because that would count a call to
  // "lines" and break the expected 0.
  const auto entries = manager.registry().list_server_tools("scripted");
  for (const auto& entry : entries) {
    const bool called = entry.tool.name == "echo" || entry.tool.name == "fails";
    // A tool that reports its own failure has still answered, so "fails" counts 1 like "echo".
    // "refuse" reached the server but ended in an error and stays at 0 without a last call.
    EXPECT_EQ(entry.call_count, called ? 1u : 0u) << entry.tool.name;
    EXPECT_EQ(entry.last_called.has_value(), called) << entry.tool.name;
    EXPECT_EQ(entry.server_name, "scripted");
  }
  const auto raw = received_lines(manager);
  // The pattern holds backslashes before its quotes because the tool gives back the received lines
  // with their quotes escaped.
  EXPECT_NE(raw.find(R"(\"arguments\":null,\"name\":\"fails\")"), std::string::npos) << "null arguments are sent";
  manager.shutdown();
}

// A server that announces a changed tool list gets its tools listed again: the new tool is registered and the
// dropped one is gone, without a reconnect.
TEST(McpManagerTools, AChangedToolListIsListedAgainAndReRegistered) {
  const auto peer = testing::scripted_mcp_server("list-changes");
  SKIP_WITHOUT(peer);
  auto scripted = scripted_manager(peer);
  auto& manager = *scripted.manager;
  // Both conditions are checked before the change, so that the checks after it cannot pass on a
  // list that was already in the new state.
  ASSERT_TRUE(manager.registry().server_of("echo"));
  ASSERT_FALSE(manager.registry().server_of("added"));
  ASSERT_TRUE(manager.call_tool("change-tools", Json::object()));
  // The call can return before the new list has been fetched, so the registry is polled until the
  // new tool appears.
  EXPECT_TRUE(eventually([&] { return manager.registry().server_of("added").has_value(); }))
      << "the changed list was never read";
  EXPECT_FALSE(manager.registry().server_of("echo"));
  // The same process id before and after shows that the new list came over the existing
  // connection.
  EXPECT_EQ(testing::live_descendants(::getpid(), "scripted_mcp_server.mjs"), std::vector<pid_t>{scripted.pid})
      << "the server was restarted";
  manager.shutdown();
}

TEST(McpManagerTools, AServerDisconnectedAfterTheLookupIsNotAvailable) {
  const auto peer = testing::scripted_mcp_server("manager");
  SKIP_WITHOUT(peer);
  // The disconnect lands between the registry lookup and the server table: the call must not reach a closed client.
  auto manager_slot = std::make_shared<std::weak_ptr<McpManager>>();
  // The hook has to exist before the manager does, so it is given an empty slot that is filled
  // once the manager is there. The slot is weak because the manager keeps the hook: a strong
  // pointer would make the manager keep itself alive.
  auto scripted = scripted_manager(peer, [manager_slot](const std::string& server) {
    if (auto manager = manager_slot->lock()) manager->disconnect_server(server);
  });
  *manager_slot = scripted.manager;

  auto call = scripted.manager->call_tool("echo", Json{{"message", "hi"}});
  ASSERT_FALSE(call);
  // The tool was still registered when the call began, so the error names the missing server and
  // not an unknown tool.
  EXPECT_EQ(call.error().display(), "Connection error: Server 'scripted' not available");
  EXPECT_EQ(scripted.manager->registry().tool_count(), 0u);
  EXPECT_FALSE(scripted.manager->server_info("scripted").has_value());
  scripted.manager->shutdown();
}

TEST(McpManagerTools, TheAverageLatencyIsTheMeanOfTheSuccessfulCalls) {
  using namespace std::chrono_literals;
  const auto peer = testing::scripted_mcp_server("manager");
  SKIP_WITHOUT(peer);
  // The manager reads its clock at the start and at the end of each call; this clock steps 10 ms, then 30 ms.
  auto steps = std::make_shared<std::deque<std::chrono::milliseconds>>();
  auto offset = std::make_shared<std::chrono::milliseconds>(0);
  auto mutex = std::make_shared<std::mutex>();
  const auto base = std::chrono::steady_clock::now();
  ManagerHooks hooks;
  hooks.sleep = scaled_sleep;
  // Each reading first moves the clock by the next step. Once the steps are used up the clock
  // stands still, so further readings do no harm. The shared pointers are copied, so the hook does
  // not depend on the test's locals.
  hooks.now = [=] {
    std::lock_guard lock(*mutex);
    if (!steps->empty()) {
      *offset += steps->front();
      steps->pop_front();
    }
    return base + *offset;
  };
  auto manager = std::make_shared<McpManager>(only({testing::stdio_server_config("scripted", peer, 30)}), hooks);
  ASSERT_TRUE(manager->initialize());
  {
    // The steps are filled in after start-up, so clock readings made there cannot use them up.
    // Each pair is the move at a call's start and at its end: 0 and 10 for the first, 0 and 30 for
    // the second, 0 and 50 for the refused one.
    std::lock_guard lock(*mutex);
    *steps = {0ms, 10ms, 0ms, 30ms, 0ms, 50ms};
  }
  ASSERT_TRUE(manager->call_tool("echo", Json{{"message", "a"}}));
  ASSERT_TRUE(manager->call_tool("echo", Json{{"message", "b"}}));
  ASSERT_FALSE(manager->call_tool("refuse", Json::object()));
  auto entries = manager->registry().list_server_tools("scripted");
  auto echo = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.tool.name == "echo"; });
  ASSERT_NE(echo, entries.end());
  EXPECT_EQ(echo->call_count, 2u);
  // The mean is (10 + 30) / 2 = 20 ms. Had the refused call's 50 ms been counted, it would be 90 /
  // 3 = 30 ms.
  EXPECT_DOUBLE_EQ(echo->average_latency_ms, 20.0);
  const auto json = to_json(*echo);
  EXPECT_EQ(json.dump().substr(0, 8), R"({"tool":)");
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"tool", "server_name", "registered_at", "call_count", "last_called",
                                            "average_latency_ms"}));
  manager->shutdown();
}

TEST(McpManagerResources, AReadIsServedFromTheCacheForFiveMinutes) {
  const auto peer = testing::scripted_mcp_server("manager");
  SKIP_WITHOUT(peer);
  LogCapture log("ruvo_vevudo::mcp_integration=debug");
  auto scripted = scripted_manager(peer);
  auto& manager = *scripted.manager;

  auto listed = manager.list_resources();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].uri, "mem://a");

  auto first = manager.read_resource("mem://a");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->text, std::optional<std::string>("contents of mem://a"));
  // The clock stands at exactly 300 s after the read, and the entry still has to be served: the
  // limit itself belongs to the cached time.
  scripted.clock.advance(std::chrono::seconds(300));
  auto cached = manager.read_resource("mem://a");
  ASSERT_TRUE(cached);
  // The server's own record of what it received shows whether a read really went out. The text of
  // the answer would look the same from the cache.
  EXPECT_EQ(count_lines(received_lines(manager), "resources/read"), 1) << "300 s after the read it is still cached";
  EXPECT_NE(log.text().find("Cache hit for resource: mem://a"), std::string::npos);
  // The clock now stands at 300 s plus 1 ns, the first moment at which the entry is too old.
  scripted.clock.advance(std::chrono::nanoseconds(1));
  ASSERT_TRUE(manager.read_resource("mem://a"));
  EXPECT_EQ(count_lines(received_lines(manager), "resources/read"), 2) << "a nanosecond later it is read again";
  // Another spelling is another entry.
  ASSERT_TRUE(manager.read_resource("mem://a/"));
  EXPECT_EQ(count_lines(received_lines(manager), "resources/read"), 3);

  auto missing = manager.read_resource("missing:x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Resource 'missing:x' error: Resource not found on any connected server");
  // The same failing read is made twice. Both reach the server, which takes its count from 3 to 5;
  // a remembered failure would have left it at 4.
  auto again = manager.read_resource("missing:x");
  ASSERT_FALSE(again);
  EXPECT_EQ(count_lines(received_lines(manager), "resources/read"), 5) << "failed reads are not cached";
  manager.shutdown();
}

TEST(McpManagerShutdown, AHangingCallEndsAndNoServerIsLeft) {
  const auto peer = testing::scripted_mcp_server("manager");
  SKIP_WITHOUT(peer);
  LogCapture log("ruvo_vevudo=info");
  auto scripted = scripted_manager(peer);
  // The two tasks below copy this shared pointer, so the manager lives until both have finished
  // with it.
  auto manager = scripted.manager;
  // The helper leaves the pid at 0 when it finds no process, and the check after shutdown would
  // then say nothing about the server.
  ASSERT_GT(scripted.pid, 0);
  testing::TempDir dir;
  // The server is told to create this file when the call arrives. It is the sign that the call is
  // in progress, as the call itself gives none before it ends.
  const auto arrived = dir / "hang-arrived";
  auto call = std::async(std::launch::async, [manager, arrived] {
    return manager->call_tool("hang", Json{{"marker", arrived.string()}});
  });
  // The call holds the server table: readers wait for it, as tool calls run one at a time.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(arrived); })) << "the call did not reach the server";
  // A wait of zero only asks for the state: the call must still be running when the shutdown
  // begins.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The hanging call never ends by itself: only a shutdown that does not wait for it ends within the guard.
  auto shutdown = std::async(std::launch::async, [manager] { manager->shutdown(); });
  // Shutdown runs on a thread of its own, so one that waits for the hanging call fails the test at
  // this line.
  ASSERT_EQ(shutdown.wait_for(testing::kHangGuard), std::future_status::ready) << "shutdown waited for the hanging call";
  ASSERT_EQ(call.wait_for(testing::kHangGuard), std::future_status::ready);
  auto ended = call.get();
  ASSERT_FALSE(ended);
  // The text is that of a stopped request, so the call was ended by the shutdown and not by its
  // own time limit.
  EXPECT_EQ(ended.error().display(), std::string("Connection error: ") + mcp::kRequestStopped);
  // There is no polling here: the server's process has to be gone by the time shutdown() has
  // returned.
  EXPECT_TRUE(testing::is_dead(scripted.pid));
  EXPECT_TRUE(testing::live_descendants(::getpid(), "scripted_mcp_server.mjs").empty());
  EXPECT_TRUE(manager->server_names().empty());
  EXPECT_EQ(manager->registry().tool_count(), 0u);
  const auto text = log.text();
  EXPECT_LT(text.find("Shutting down MCP Manager"), text.find("Disconnecting from MCP server 'scripted'"));
  EXPECT_LT(text.find("Disconnecting from MCP server 'scripted'"), text.find("MCP Manager shutdown complete"));
}

TEST(McpManagerShutdown, WithNoServersOnlyTheTwoLinesAreLogged) {
  LogCapture log("ruvo_vevudo=info");
  // The empty clock hook shows that the manager can do without one, as it also does in tests that
  // set only the pause.
  auto manager = std::make_shared<McpManager>(only({}), ManagerHooks{.now = {}, .sleep = scaled_sleep});
  initialize_mcp_manager(manager, {});
  EXPECT_NE(log.text().find("MCP Manager initialized successfully with 0 tools available"), std::string::npos);
  // The lines are counted just before shutdown, so the check below covers exactly what shutdown
  // adds: its first and its last line, with no server named between them.
  const auto before = log.lines().size();
  manager->shutdown();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), before + 2) << log.text();
  EXPECT_NE(lines[before].find("Shutting down MCP Manager"), std::string::npos);
  EXPECT_NE(lines[before + 1].find("MCP Manager shutdown complete"), std::string::npos);
}

TEST(McpManagerShutdown, AnAbortedStartUpChangesNothingAfterwards) {
  // The built-in server is down: start-up sits in its retry cycle until the task is stopped.
  ManagerHooks hooks;  // real pauses: the stop has to cut one short
  // The first pause is 600000 ms, ten minutes, so the cycle is still in it when the stop comes.
  auto manager = std::make_shared<McpManager>(only({unreachable_builtin(600000)}), hooks);
  std::stop_source task;
  auto started = std::async(std::launch::async, [&] { initialize_mcp_manager(manager, task.get_token()); });
  // A count of 1 means the first attempt has failed and been recorded. Stopping earlier could hit
  // the attempt itself and not the pause after it.
  ASSERT_TRUE(eventually([&] {
    auto info = manager->server_info("python-mcp");
    return info && info->retry_count == 1;
  }));
  task.request_stop();
  // Start-up has to return soon after the stop, which it can do only if the stop cuts the long
  // pause short.
  ASSERT_EQ(started.wait_for(testing::kHangGuard), std::future_status::ready);
  auto info = manager->server_info("python-mcp");
  ASSERT_TRUE(info);
  // The record stays as it was when the stop came: still reconnecting, with one failure. A state
  // of failed or a higher count would mean that the cycle had gone on.
  EXPECT_EQ(info->state, ConnectionState::reconnecting);
  EXPECT_EQ(info->retry_count, 1u);
  // Shutdown still has to work after a start-up that never finished, and it clears the record that
  // was left behind.
  manager->shutdown();
  EXPECT_TRUE(manager->server_names().empty());
}

}  // namespace
}  // namespace ruvo::mcp
