/*
 * Looks a command up by name, runs its handler and turns every way it can end into a
 * CommandResult. `run` finds the row and `run_row` does the work; `invoke` and `invoke_async` both
 * go through `run`, one converting the answer to JSON, the other moving the call to the blocking
 * pool. The shared application state is the only thing a dispatcher holds.
 */
#include "commands/dispatcher.hpp"

#include "commands/command_result.hpp"
#include "git/pattern_files.hpp"
#include "runtime/blocking.hpp"
#include "log/logging.hpp"
#include "log/targets.hpp"
#include "runtime/runtime.hpp"

namespace ruvo::commands {

std::string not_found_message(std::string_view name) { return fmt::format("Command {} not found", name); }

CommandResult Dispatcher::run(std::string_view name, const Json& args, std::shared_ptr<platform::EventSink> events,
                              std::stop_token page, AnswerParts parts) const {
  const CommandInfo* info = find_command(name);
  if (info == nullptr) return std::unexpected(not_found_message(name));
  return run_row(*info, args, std::move(events), std::move(page), std::move(parts));
}

CommandResult Dispatcher::run_row(const CommandInfo& row, const Json& args, std::shared_ptr<platform::EventSink> events,
                                  std::stop_token page, AnswerParts parts) const {
  // Handlers then find a sink in their context even when the caller passed none.
  if (!events) events = std::make_shared<platform::NullEventSink>();
  if (row.handler == nullptr) return std::unexpected(fmt::format("Command {} is not implemented yet", row.name));
  CommandContext context(state_, row.name, args, std::move(events), row.lock, std::move(page), std::move(parts));
  // FIFOs among the attribute and ignore files found while the command runs let their readers through until then.
  const git::PatternFileWatch pattern_watch;
  try {
    auto outcome = row.handler(context);
    // Only successful answers are checked: a handler that failed before reaching its lease, say on
    // a bad argument, keeps its own error. The check comes after the handler has run, so it
    // replaces the answer but undoes nothing.
    if (outcome && row.repo_bound() && !context.lease_taken()) {
      log::error(log::targets::commands, "Command {} answered without taking its repository lease", row.name);
      return std::unexpected(fmt::format("Command {} answered without taking its repository lease", row.name));
    }
    return outcome;
  } catch (const InvalidArgument& invalid) {
    // The exception's own text becomes the answer, without the failed-task wording used below.
    return std::unexpected(std::string(invalid.what()));
  } catch (...) {
    // A handler that ends abnormally answers like a failed blocking task; the backend keeps running.
    return std::unexpected(runtime::task_join_error(runtime::describe_task_failure(std::current_exception())));
  }
}

JsonResult Dispatcher::invoke(std::string_view name, const Json& args, std::shared_ptr<platform::EventSink> events,
                              std::stop_token page) const {
  RUVO_ASSIGN_OR_RETURN(result, run(name, args, std::move(events), std::move(page)));
  return std::move(*result).to_json();
}

bool Dispatcher::invoke_async(std::string name, Json args, std::shared_ptr<platform::EventSink> events,
                              std::function<void(CommandResult)> reply, std::stop_token page,
                              AnswerParts parts) const {
  // Looked up before posting, so the caller learns of an unknown name from the return value and
  // not through `reply`.
  if (find_command(name) == nullptr) return false;
  runtime::get().blocking().post(
      [this_state = state_, name = std::move(name), args = std::move(args), events = std::move(events),
       reply = std::move(reply), page = std::move(page), parts = std::move(parts)]() mutable {
        // The task owns a copy of the state pointer and builds its own dispatcher, so it doesn't
        // depend on this one still existing when the pool gets to it.
        Dispatcher dispatcher(std::move(this_state));
        reply(dispatcher.run(name, args, std::move(events), std::move(page), std::move(parts)));
      });
  return true;
}

}  // namespace ruvo::commands
