#pragma once
// The shutdown sequence, run to completion when the desktop application ends (last window closed or "quit"), before
// the process exits. Runs without GTK so tests can drive it.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "base/result.hpp"

namespace ruvo::app {

// The five slots the sequence works on (copies of the application state's handles).
struct ShutdownHandles {
  std::shared_ptr<runtime::Locked<std::unique_ptr<fs_watcher::FileWatcher>>> file_watcher;
  std::shared_ptr<runtime::Locked<std::shared_ptr<ai::PythonBridge>>> ai_bridge;
  std::shared_ptr<runtime::Locked<std::optional<runtime::TaskHandle>>> mcp_init_task;
  std::shared_ptr<auth::AuthManager> auth_manager;
  std::shared_ptr<mcp::McpManager> mcp_manager;
};

ShutdownHandles shutdown_handles(const AppState& state);

// How step 1 stops the watcher; tests substitute a failing stop.
using WatcherStop = std::function<ruvo::Result<void, std::string>(fs_watcher::FileWatcher&)>;

// Strictly in order, each step after the previous one: fire the shutdown token (runtime/shutdown_signal.hpp), which
// ends the children that commands still wait for, stop the file watcher (a failure is logged as a warning and
// the sequence goes on), stop the sign-in callback server, cancel the tool-server start-up task and wait for it, shut
// the tool-server manager down, release the AI backend client. Takes one slot lock at a time; never fails.
void shutdown_app(const ShutdownHandles& handles, const WatcherStop& stop_watcher = {});

}  // namespace ruvo::app
