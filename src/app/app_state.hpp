#pragma once
// The one shared state of the backend, built once at start-up and handed to every command. Eleven slots, each a shared
// handle; a slot is never replaced, only what it holds changes.
//
// Lock order: operation_lock first; under it git_manager, file_watcher and the file root are taken one at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/locked.hpp"

// The slots' types are only named here; a file that reaches into a slot includes that slot's header itself, so the
// many files that only pass the state on do not parse libgit2, the HTTP client and the watcher.
namespace ruvo::ai {
class PythonBridge;
}
namespace ruvo::auth {
class AuthManager;
}
namespace ruvo::files {
class FileService;
}
namespace ruvo::fs_watcher {
class FileWatcher;
}
namespace ruvo::git {
class GitManager;
class WalkCache;
}
namespace ruvo::hosting {
struct RepoManager;
}
namespace ruvo::mcp {
class McpManager;
}
namespace ruvo::runtime {
class FifoMutex;
class TaskHandle;
}

namespace ruvo::app {

struct AppState {
  std::shared_ptr<runtime::RwLocked<git::GitManager>> git_manager;
  // The history walk kept between graph pages; the project switch drops it whenever the open repository changes.
  std::shared_ptr<git::WalkCache> walk_cache;
  std::shared_ptr<files::FileService> file_service;
  std::shared_ptr<runtime::Locked<std::unique_ptr<fs_watcher::FileWatcher>>> file_watcher;
  // Read-only commands wait at most kStuckCommandLimit behind a writing one, then run beside it, as git's readers
  // never wait for a writer; and a writing one waits at most as long behind readers, as git's writers never wait
  // for a reader. Writers still run alone among writers.
  static constexpr std::chrono::seconds kStuckCommandLimit{5};
  std::shared_ptr<runtime::FifoMutex> operation_lock;
  std::shared_ptr<std::atomic<std::uint64_t>> switch_generation;
  std::shared_ptr<runtime::Locked<std::shared_ptr<ai::PythonBridge>>> ai_bridge;  // empty until first AI use
  std::shared_ptr<runtime::Locked<std::optional<runtime::TaskHandle>>> mcp_init_task;
  std::shared_ptr<auth::AuthManager> auth_manager;
  std::shared_ptr<runtime::RwLocked<hosting::RepoManager>> repo_manager;
  std::shared_ptr<mcp::McpManager> mcp_manager;

  AppState() = default;
  // Ends the background work the state started (the tool-server start-up and its health monitor) if the shutdown
  // sequence has not: a process may end without it (a refused start, the test tools, tests), and that work must not
  // run on into the libraries' teardown at exit.
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // When libgit2 starts: at once (the window, whose first commands open a repository), or on first use (the text
  // chat, which never touches Git: libgit2's start-up parses the system's TLS certificates, most of the chat's
  // start-up time). Every entry into libgit2 goes through open_repo, discover_worktree and the like, which start it.
  enum class GitStartup { now, on_first_use };

  // Built once at start-up: reads the provider client ids, restores a stored sign-in, starts the tool-server
  // initialisation in the background and creates the idle file watcher. Cannot fail.
  static std::shared_ptr<AppState> create(GitStartup git = GitStartup::now);
};

}  // namespace ruvo::app
