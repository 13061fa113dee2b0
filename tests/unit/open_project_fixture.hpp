#pragma once
// A test repository opened as the project of an application state, with calls through the real dispatcher. The
// bodies live in the source file, so that the many tests including this parse neither libgit2 nor the state's slots.
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "commands/dispatcher.hpp"
#include "git/git_error.hpp"
#include "support/test_env.hpp"

namespace ruvo::testing {

// One application state per test process: creating it touches the keychain and starts background work.
std::shared_ptr<app::AppState> shared_app_state();

// Ends the tool-server start-up of a state made by app::AppState::create, for a test that uses no tool server. The
// start-up retries the absent built-in server with growing pauses for about half a minute; waiting for it would
// only wait for time. After this no background task of the state writes to the log.
void stop_tool_server_start_up(app::AppState& state);

// A state holding only the repository slots (manager, walk cache and operation lock): enough for the guard and the commands that
// need no more, without the keychain and tool servers the full state reaches. One per test, unlike the shared state.
std::shared_ptr<app::AppState> repository_only_state();

// Opens `path` as the state's repository under the manager's lock, as a command would; the manager's answer.
git::GitResult<void> open_in(app::AppState& state, const std::string& path);

class OpenProject {
 public:
  explicit OpenProject(const TestRepo& repo);
  ~OpenProject();

  // Calls a repository-bound command meant for this repository.
  commands::JsonResult call(std::string_view name, Json args) const;
  // The same call as outcome() writes it: "ok", the answer's JSON text or the error sentence.
  std::string outcome(std::string_view name, Json args = Json::object()) const;
  // The answer of a call that must succeed; a failure fails the test, and the answer is then null.
  Json ok(std::string_view name, Json args = Json::object()) const;
  // The same, answering as the handler wrote it, with a large answer passed on through `parts` when given.
  commands::CommandResult run(std::string_view name, Json args, commands::AnswerParts parts) const;
  void close();
  std::string path() const;

 private:
  const TestRepo& repo_;
  commands::Dispatcher dispatcher_{shared_app_state()};
};

// "ok" for a null answer, else the error sentence or the unexpected value: makes failures readable in EXPECT_EQ.
std::string outcome(const commands::JsonResult& result);

}  // namespace ruvo::testing
