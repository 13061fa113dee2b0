#include "app/shutdown.hpp"

#include "auth/auth_manager.hpp"
#include "fs_watcher/file_watcher.hpp"
#include "mcp/mcp_manager.hpp"

#include "log/logging.hpp"
#include "log/targets.hpp"
#include "runtime/shutdown_signal.hpp"
#include "runtime/task_slot.hpp"
#include "base/result.hpp"

namespace ruvo::app {

ShutdownHandles shutdown_handles(const AppState& state) {
  return ShutdownHandles{state.file_watcher, state.ai_bridge, state.mcp_init_task, state.auth_manager,
                         state.mcp_manager};
}

void shutdown_app(const ShutdownHandles& handles, const WatcherStop& stop_watcher) {
  // First of all: git children, hooks and credential helpers that may never end on their own are killed with their
  // process groups, so the commands that wait for them answer and release the operation lock.
  runtime::request_shutdown();

  if (handles.file_watcher) {
    std::lock_guard lock(handles.file_watcher->mutex);
    if (auto& watcher = handles.file_watcher->value) {
      ruvo::Result<void, std::string> stopped;
      if (stop_watcher) {
        stopped = stop_watcher(*watcher);
      } else if (auto own = watcher->stop(); !own) {
        stopped = std::unexpected(own.error().message);
      }
      if (!stopped) {
        log::warn(log::targets::desktop, "Could not stop filesystem watcher during shutdown: {}",
                  stopped.error());
      }
    }
  }

  if (handles.auth_manager) handles.auth_manager->stop_callback_server();
  log::debug(log::targets::desktop, "OAuth callback server stopped");

  if (handles.mcp_init_task) runtime::cancel_and_wait(*handles.mcp_init_task);
  log::debug(log::targets::desktop, "MCP initialization task ended");

  if (handles.mcp_manager) handles.mcp_manager->shutdown();

  if (handles.ai_bridge) {
    std::shared_ptr<ai::PythonBridge> released;
    {
      std::lock_guard lock(handles.ai_bridge->mutex);
      released = std::move(handles.ai_bridge->value);
      handles.ai_bridge->value.reset();
    }
    // The client's own destructor runs here, outside the slot lock.
  }
  log::debug(log::targets::desktop, "AI backend client released");
}

}  // namespace ruvo::app
