#include "ai/python_bridge.hpp"
#include "app/app_state.hpp"
#include "files/file_service.hpp"
#include "fs_watcher/file_watcher.hpp"
#include "git/git_manager.hpp"
#include "git/history/walk_cache.hpp"
#include "hosting/repo_manager.hpp"
#include "runtime/fifo_mutex.hpp"
#include "runtime/runtime.hpp"

#include "auth/auth_manager.hpp"
#include "git/libgit2_setup.hpp"
#include "mcp/mcp_manager.hpp"

#include "platform/config.hpp"
#include "platform/http_test_settings.hpp"
#include "runtime/blocking.hpp"
#include "log/logging.hpp"
#include "runtime/task_slot.hpp"
#include "terminal/sandbox_lock.hpp"

namespace ruvo::app {

std::shared_ptr<AppState> AppState::create(GitStartup git) {
  if (git == GitStartup::now) git::ensure_libgit2_initialised();
  auto state = std::make_shared<AppState>();
  // What the assistant's commands made outside their sandbox, left by a program that ended during one.
  terminal::SandboxLock::sweep_left_behind();

  // Sign-in configuration from the deployment settings.
  state->auth_manager = std::make_shared<auth::AuthManager>();
  for (const auto& provider : git::all_providers()) {
    auto client_id = platform::config::get_config_value(fmt::format("{}_CLIENT_ID", provider.upper));
    if (!client_id) {
      log::warn("ruvo_vevudo::auth", "{}_CLIENT_ID not set - {} OAuth will not be available", provider.upper,
                provider.display_name);
      continue;
    }
    auto secret = platform::config::get_config_value(fmt::format("{}_CLIENT_SECRET", provider.upper));
    log::info("ruvo_vevudo::auth", "Configuring {} OAuth", provider.display_name);
    state->auth_manager->configure_provider(
        auth::OAuthConfig{provider.kind, *client_id, secret, auth::kStartupRedirectUri});
  }

  // A stored sign-in becomes the current session; a failing keychain read counts as none.
  auto stored = runtime::run_blocking([&] {
    return auth::load_stored_provider_token(state->auth_manager->keychain(), auth::current_time());
  });
  if (stored && *stored) state->auth_manager->set_current_session(**stored);

  state->git_manager = std::make_shared<runtime::RwLocked<git::GitManager>>();
  state->walk_cache = std::make_shared<git::WalkCache>();
  if (auto token = state->auth_manager->get_valid_token()) {
    std::unique_lock lock(state->git_manager->mutex);
    state->git_manager->value.set_auth_token(token->provider, token->access_token);
    log::info("ruvo_vevudo::app_state", "Git auth token loaded from existing session");
  }

  // The HTTP library is opened and set up by the first request (once, whichever thread sends it): here that is the
  // tool-server start-up's, on a background thread, so the loading of libcurl's libraries stays off this one.
  mcp::McpConfig tools{{}, true, 9846, 0};
  // Tests give the built-in server a port of their own: whatever listens on the fixed one takes no part in them.
  if (auto settings = platform::http_test_settings(); settings && settings->builtin_tool_server_port) {
    tools.builtin_server_port = *settings->builtin_tool_server_port;
  }
  state->mcp_manager = std::make_shared<mcp::McpManager>(std::move(tools));
  state->mcp_init_task = std::make_shared<runtime::Locked<std::optional<runtime::TaskHandle>>>();
  state->mcp_init_task->value = runtime::get().spawn(
      [manager = state->mcp_manager](std::stop_token stop) { mcp::initialize_mcp_manager(manager, stop); });

  state->file_service = std::make_shared<files::FileService>(files::default_refused_names());

  log::info("ruvo_vevudo::fs_watcher", "Creating new FileWatcher");
  state->file_watcher = std::make_shared<runtime::Locked<std::unique_ptr<fs_watcher::FileWatcher>>>();
  state->file_watcher->value = std::make_unique<fs_watcher::FileWatcher>(fs_watcher::default_watcher_config());

  state->operation_lock = std::make_shared<runtime::FifoMutex>();
  state->operation_lock->let_readers_pass_writers_after(kStuckCommandLimit);
  state->operation_lock->let_writers_pass_readers_after(kStuckCommandLimit);
  state->switch_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  state->ai_bridge = std::make_shared<runtime::Locked<std::shared_ptr<ai::PythonBridge>>>();
  state->repo_manager = std::make_shared<runtime::RwLocked<hosting::RepoManager>>();
  return state;
}

AppState::~AppState() {
  if (mcp_init_task) runtime::cancel_and_wait(*mcp_init_task);
  if (mcp_manager) mcp_manager->stop_background_work();
}

}  // namespace ruvo::app
