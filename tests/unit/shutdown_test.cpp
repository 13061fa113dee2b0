/*
 * Runs app::shutdown_app over hand-built handles and judges it by the captured log lines and by
 * what is left in the slots. Each test fills a ShutdownFixture, may swap or empty some slots, runs
 * the sequence and then looks at the same slots, which it shares through pointers. Covered are the
 * order of the steps, a failing step, a request that still holds a slot's lock, and parts that are
 * already gone. The sequence fires a token shared by the whole process, so it has to be re-armed
 * between tests.
 */
#include "auth/auth_manager.hpp"
#include <gtest/gtest.h>

#include <atomic>

#include "runtime/runtime.hpp"
#include "ai/python_bridge.hpp"
#include "app/shutdown.hpp"
#include "fs_watcher/file_watcher.hpp"
#include "mcp/mcp_manager.hpp"
#include "platform/http_client.hpp"
#include "runtime/shutdown_signal.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "base/result.hpp"

namespace ruvo::runtime {
namespace {

// The position of the first line that contains `text`, or -1.
int position(const std::vector<std::string>& lines, std::string_view text) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

struct ShutdownFixture {
  app::ShutdownHandles handles;
  // Shared with the task, which captures its own copy of the pointer, so the flag lives as long as
  // either side needs it.
  std::shared_ptr<std::atomic<bool>> task_saw_cancel = std::make_shared<std::atomic<bool>>(false);

  ShutdownFixture() {
    handles.file_watcher = std::make_shared<Locked<std::unique_ptr<fs_watcher::FileWatcher>>>();
    handles.file_watcher->value = std::make_unique<fs_watcher::FileWatcher>(fs_watcher::default_watcher_config());
    handles.ai_bridge = std::make_shared<Locked<std::shared_ptr<ai::PythonBridge>>>();
    // The last argument is the HTTP client; there is none here, and the test that sends a request
    // puts another bridge in this slot.
    handles.ai_bridge->value = std::make_shared<ai::PythonBridge>("http://127.0.0.1:9846", false, nullptr);
    handles.mcp_init_task = std::make_shared<Locked<std::optional<TaskHandle>>>();
    // A start-up task that runs until it is cancelled.
    handles.mcp_init_task->value = get().spawn([flag = task_saw_cancel](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      *flag = true;
    });
    handles.auth_manager = std::make_shared<auth::AuthManager>();
    handles.mcp_manager = std::make_shared<mcp::McpManager>(mcp::McpConfig{});
  }
  // The sequence fires the process-wide shutdown token; later tests start with a fresh one.
  ~ShutdownFixture() { rearm_shutdown(); }
};

TEST(Shutdown, RunsEveryStepInOrderAndEmptiesTheSlots) {
  // Declared before the fixture, so it is destroyed after it and is still capturing while the
  // handles are torn down.
  testing::LogCapture captured("debug");
  ShutdownFixture fixture;
  // Watches the bridge without keeping it alive: expiry shows that the last owner let go, which a
  // null slot alone would not.
  std::weak_ptr<ai::PythonBridge> client = fixture.handles.ai_bridge->value;
  auto watched = testing::TempDir();
  ASSERT_TRUE(fixture.handles.file_watcher->value->watch(watched.path()));

  app::shutdown_app(fixture.handles);

  const auto lines = captured.lines();
  const char* order[] = {"File watcher stopped", "OAuth callback server stopped", "MCP initialization task ended",
                         "Shutting down MCP Manager", "MCP Manager shutdown complete", "AI backend client released"};
  // Equals the "not found" answer of position(), so a missing first line fails as well: -1 is not
  // greater than -1.
  int previous = -1;
  for (const char* text : order) {
    const int at = position(lines, text);
    EXPECT_GT(at, previous) << text;
    previous = at;
  }
  EXPECT_EQ(position(lines, "Could not stop filesystem watcher"), -1);
  // The watcher object stays in its slot and only its folders are dropped, unlike the bridge and
  // the task, whose slots are emptied.
  EXPECT_TRUE(fixture.handles.file_watcher->value->watched_paths().empty());
  // The task sets the flag after its loop ends, so a shutdown that asked for the stop without
  // waiting could return before it is set.
  EXPECT_TRUE(*fixture.task_saw_cancel) << "the start-up task was not cancelled and awaited";
  EXPECT_FALSE(fixture.handles.mcp_init_task->value.has_value());
  EXPECT_EQ(fixture.handles.ai_bridge->value, nullptr);
  EXPECT_TRUE(client.expired());
  EXPECT_TRUE(fixture.handles.mcp_manager->server_names().empty());
}

TEST(Shutdown, AFailingWatcherIsReportedAndTheRestStillRuns) {
  testing::LogCapture captured("info");
  ShutdownFixture fixture;
  // The second argument takes the place of the step that stops the watcher, which lets the test
  // force an error.
  app::shutdown_app(fixture.handles, [](fs_watcher::FileWatcher&) -> ruvo::Result<void, std::string> {
    return std::unexpected(std::string("Failed to acquire write lock on watcher"));
  });
  const auto lines = captured.lines();
  const int warned = position(lines, "Could not stop filesystem watcher during shutdown: Failed to acquire write lock on watcher");
  // Must hold before the value is used as an index below.
  ASSERT_GE(warned, 0);
  EXPECT_NE(lines[static_cast<std::size_t>(warned)].find("warn"), std::string::npos);
  EXPECT_EQ(position(lines, "File watcher stopped"), -1);
  EXPECT_GT(position(lines, "Shutting down MCP Manager"), warned);
  EXPECT_GT(position(lines, "MCP Manager shutdown complete"), warned);
  EXPECT_TRUE(*fixture.task_saw_cancel);
  EXPECT_EQ(fixture.handles.ai_bridge->value, nullptr);
}

// Opening a project tells the AI backend under the ai_bridge slot's lock. A backend that does not answer must not
// hold the shutdown sequence (which empties that slot last) until the notice's own limit: the notice ends with it.
TEST(Shutdown, EndsAProjectNoticeThatHoldsTheAiSlot) {
  rearm_shutdown();
  testing::FakeHttpServer backend;
  std::atomic<bool> answered = false;
  backend.route("POST", "/events", [&](const httplib::Request&, httplib::Response&) {
    backend.wait_for_release();
    answered = true;
  });
  ShutdownFixture fixture;
  // An hour is far beyond the test's run, so the client's own timeout cannot be what frees the
  // slot.
  auto client = platform::HttpClient::create({.timeout = std::chrono::hours(1)});
  ASSERT_TRUE(client);
  fixture.handles.ai_bridge->value = std::make_shared<ai::PythonBridge>(
      backend.url(), false, std::make_shared<const platform::HttpClient>(std::move(*client)));
  std::thread notice([&] { ai::notify_project_loaded(*fixture.handles.ai_bridge, "/work/project"); });
  // Once the request has arrived, the notice is under way and holds the slot's lock. Without this
  // wait the shutdown could get there first and nothing would be tested.
  ASSERT_TRUE(backend.wait_for_requests(1));

  app::shutdown_app(fixture.handles);

  EXPECT_FALSE(answered) << "the shutdown waited for the backend's answer";
  EXPECT_EQ(fixture.handles.ai_bridge->value, nullptr);
  // Only after the check on the flag: released earlier, the handler could set it and the check
  // would fail for the wrong reason. The join then needs the notice to have ended.
  backend.release();
  notice.join();
}

TEST(Shutdown, AFinishedStartUpTaskAndEmptySlotsAreFine) {
  ShutdownFixture fixture;
  // The task ends before the shutdown but its handle stays in the slot, so the sequence meets a
  // finished task and must still clear it. The two resets below leave slots that exist but hold
  // null.
  fixture.handles.mcp_init_task->value->request_cancel();
  fixture.handles.mcp_init_task->value->wait();
  fixture.handles.ai_bridge->value.reset();
  fixture.handles.file_watcher->value.reset();
  app::shutdown_app(fixture.handles);
  EXPECT_FALSE(fixture.handles.mcp_init_task->value.has_value());
  // A second run (nothing left to do) is harmless too.
  app::shutdown_app(fixture.handles);
}

}  // namespace
}  // namespace ruvo::runtime
