#pragma once
// A test repository opened as the project of an application state, with calls through the real dispatcher.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "app/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "git/git_manager.hpp"
#include "git/history/walk_cache.hpp"
#include "runtime/fifo_mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_slot.hpp"
#include "support/test_env.hpp"

namespace ruvo::testing {

// One application state per test process: creating it touches the keychain and starts background work.
inline std::shared_ptr<app::AppState> shared_app_state() {
  static auto state = app::AppState::create();
  return state;
}

// Ends the tool-server start-up of a state made by app::AppState::create, for a test that uses no tool server. The
// start-up retries the absent built-in server with growing pauses for about half a minute; waiting for it would
// only wait for time. After this no background task of the state writes to the log.
inline void stop_tool_server_start_up(app::AppState& state) {
  if (state.mcp_init_task) runtime::cancel_and_wait(*state.mcp_init_task);
}

// A state holding only the repository slots (manager, walk cache and operation lock): enough for the guard and the commands that
// need no more, without the keychain and tool servers the full state reaches. One per test, unlike the shared state.
inline std::shared_ptr<app::AppState> repository_only_state() {
  auto state = std::make_shared<app::AppState>();
  state->git_manager = std::make_shared<runtime::RwLocked<git::GitManager>>();
  state->walk_cache = std::make_shared<git::WalkCache>();
  state->operation_lock = std::make_shared<runtime::FifoMutex>();
  return state;
}

// Opens `path` as the state's repository under the manager's lock, as a command would; the manager's answer.
inline auto open_in(app::AppState& state, const std::string& path) {
  std::unique_lock lock(state.git_manager->mutex);
  return state.git_manager->value.open_repository(path);
}

class OpenProject {
 public:
  explicit OpenProject(const TestRepo& repo) : repo_(repo) {
    auto opened = manager().open_repository(repo.path().string());
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().display());
  }
  ~OpenProject() { manager().close_repository(); }

  // Calls a repository-bound command meant for this repository.
  commands::JsonResult call(std::string_view name, Json args) const {
    args["expectedRepo"] = repo_.path().string();
    return dispatcher_.invoke(name, args);
  }
  // The same, answering as the handler wrote it, with a large answer passed on through `parts` when given.
  commands::CommandResult run(std::string_view name, Json args, commands::AnswerParts parts) const {
    args["expectedRepo"] = repo_.path().string();
    return dispatcher_.run(name, args, nullptr, {}, std::move(parts));
  }
  void close() { manager().close_repository(); }
  std::string path() const { return *manager().current_repo_path(); }

 private:
  static git::GitManager& manager() { return shared_app_state()->git_manager->value; }
  const TestRepo& repo_;
  commands::Dispatcher dispatcher_{shared_app_state()};
};

// "ok" for a null answer, else the error sentence or the unexpected value: makes failures readable in EXPECT_EQ.
inline std::string outcome(const commands::JsonResult& result) {
  if (!result) return result.error();
  return result->is_null() ? "ok" : result->dump();
}

}  // namespace ruvo::testing
