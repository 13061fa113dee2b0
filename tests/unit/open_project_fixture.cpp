/*
 * Opens a test repository in the git manager of one process-wide application state and sends
 * commands to it through a dispatcher built on that same state. Opening, closing and the
 * destructor all act on that single manager, so fixtures alive at the same time are not
 * independent. The helpers that take a state act on the one they are given instead.
 */
#include "open_project_fixture.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <utility>

#include "git/git_manager.hpp"
#include "git/history/walk_cache.hpp"
#include "runtime/fifo_mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_slot.hpp"

namespace ruvo::testing {

namespace {

git::GitManager& open_project_manager() { return shared_app_state()->git_manager->value; }

}  // namespace

std::shared_ptr<app::AppState> shared_app_state() {
  // Created by the first caller; the static pointer keeps the state alive until the process ends.
  static auto state = app::AppState::create();
  return state;
}

void stop_tool_server_start_up(app::AppState& state) {
  if (state.mcp_init_task) runtime::cancel_and_wait(*state.mcp_init_task);
}

std::shared_ptr<app::AppState> repository_only_state() {
  auto state = std::make_shared<app::AppState>();
  state->git_manager = std::make_shared<runtime::RwLocked<git::GitManager>>();
  state->walk_cache = std::make_shared<git::WalkCache>();
  state->operation_lock = std::make_shared<runtime::FifoMutex>();
  return state;
}

git::GitResult<void> open_in(app::AppState& state, const std::string& path) {
  std::unique_lock lock(state.git_manager->mutex);
  return state.git_manager->value.open_repository(path);
}

OpenProject::OpenProject(const TestRepo& repo) : repo_(repo) {
  auto opened = open_project_manager().open_repository(repo.path().string());
  // gtest's ASSERT macros cannot be used in a constructor, so a failed open is recorded and the
  // test runs on.
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().display());
}

// Runs after an explicit close() too, so the manager may be asked to close twice.
OpenProject::~OpenProject() { open_project_manager().close_repository(); }

commands::JsonResult OpenProject::call(std::string_view name, Json args) const {
  args["expectedRepo"] = repo_.path().string();
  return dispatcher_.invoke(name, args);
}

std::string OpenProject::outcome(std::string_view name, Json args) const {
  // The qualifier is needed: a bare outcome would find this member, not the free function.
  return testing::outcome(call(name, std::move(args)));
}

Json OpenProject::ok(std::string_view name, Json args) const {
  auto result = call(name, std::move(args));
  EXPECT_TRUE(result.has_value()) << name << ": " << (result ? "" : result.error());
  return result ? *result : Json();
}

commands::CommandResult OpenProject::run(std::string_view name, Json args, commands::AnswerParts parts) const {
  args["expectedRepo"] = repo_.path().string();
  return dispatcher_.run(name, args, nullptr, {}, std::move(parts));
}

void OpenProject::close() { open_project_manager().close_repository(); }

// Call it only while a repository is open, as the manager's path is dereferenced unchecked.
std::string OpenProject::path() const { return *open_project_manager().current_repo_path(); }

std::string outcome(const commands::JsonResult& result) {
  if (!result) return result.error();
  // A string answer keeps its JSON quotes, so an empty string gives two quote characters, not
  // "ok".
  return result->is_null() ? "ok" : result->dump();
}

}  // namespace ruvo::testing
