#pragma once
// The command dispatcher: finds a command by its exact name in the command table and runs its handler.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "commands/command_table.hpp"

namespace ruvo::commands {

class Dispatcher {
 public:
  explicit Dispatcher(std::shared_ptr<app::AppState> state) : state_(std::move(state)) {}

  // Runs the command on the calling thread and answers as the handler wrote it (a JSON value or finished JSON text,
  // see Answer); "Command {} not found" for an unknown name. `page` fires when the page that made the call goes
  // away (platform::PageLifetime); callers without a page leave it empty. With `parts`, a large answer may go
  // through them as it is written, and the answer is then AnswerSent (see AnswerParts).
  CommandResult run(std::string_view name, const Json& args, std::shared_ptr<platform::EventSink> events = nullptr,
                    std::stop_token page = {}, AnswerParts parts = {}) const;

  // The same with the answer as a JSON value (finished text parsed back), for callers that inspect answers.
  JsonResult invoke(std::string_view name, const Json& args, std::shared_ptr<platform::EventSink> events = nullptr,
                    std::stop_token page = {}) const;

  // Starts the command on the blocking pool and returns at once; `reply` is called exactly once from that thread,
  // with the answer as the handler wrote it. False (and no handler runs, `reply` is not called) when the name is not
  // in the table.
  bool invoke_async(std::string name, Json args, std::shared_ptr<platform::EventSink> events,
                    std::function<void(CommandResult)> reply, std::stop_token page = {},
                    AnswerParts parts = {}) const;

  // Runs one table row (what `run` does once the name is found). A repository-bound row whose handler answers
  // without having asked for its lease answers "Command {} answered without taking its repository lease" instead:
  // every test that reaches such a handler fails. Public so that tests can run rows of their own.
  CommandResult run_row(const CommandInfo& row, const Json& args, std::shared_ptr<platform::EventSink> events,
                        std::stop_token page = {}, AnswerParts parts = {}) const;

  const std::shared_ptr<app::AppState>& state() const { return state_; }

 private:
  std::shared_ptr<app::AppState> state_;
};

std::string not_found_message(std::string_view name);

}  // namespace ruvo::commands
