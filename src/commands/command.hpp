#pragma once
// What a command handler sees: the application state, its arguments, the lock policy of its table row, and the sink
// for events to the page. Handlers are declared in commands/handlers.hpp and bound to their names in the one table
// of commands/command_table.cpp.
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "commands/answer.hpp"
#include "commands/args.hpp"
#include "base/json.hpp"
#include "platform/event_sink.hpp"
#include "base/result.hpp"

namespace ruvo::app {
struct AppState;  // app/app_state.hpp: included by the handlers that reach into the state, not by every command unit
}

namespace ruvo::commands {

// A handler's answer for the page (a JSON value or finished JSON text), or one English sentence.
using CommandResult = ruvo::Result<Answer, std::string>;
// The same with the answer as a JSON value, for callers that inspect it (tools, tests).
using JsonResult = ruvo::Result<Json, std::string>;

// What a command holds while it works; the table row names it, and RepoLease (commands/repo_lease.hpp) takes it.
enum class LockPolicy {
  none,        // not repository-bound: the handler takes whatever it needs itself (project switching, clone, dialogs)
  repo_read,   // repository-bound: the expected-repository guard, then `git_manager` held shared
  repo_write,  // repository-bound and changes the repository: as repo_read, plus the engine's open lock
};

// Thrown by CommandContext when an argument is missing or has the wrong type; the dispatcher turns it into the
// answer, before the handler's own work has started.
class InvalidArgument : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CommandContext {
 public:
  CommandContext(std::shared_ptr<app::AppState> state, std::string_view command, const Json& args,
                 std::shared_ptr<platform::EventSink> events, LockPolicy lock_policy = LockPolicy::none,
                 std::stop_token page = {}, AnswerParts parts = {})
      : state_(std::move(state)),
        command_(command),
        args_(args),
        events_(std::move(events)),
        lock_policy_(lock_policy),
        page_(std::move(page)),
        parts_(std::move(parts)) {}

  app::AppState& state() const { return *state_; }
  const std::shared_ptr<app::AppState>& state_handle() const { return state_; }
  std::string_view command() const { return command_; }
  LockPolicy lock_policy() const { return lock_policy_; }
  const Json& raw_args() const { return args_; }
  platform::EventSink& events() const { return *events_; }
  const std::shared_ptr<platform::EventSink>& events_handle() const { return events_; }
  // Fires when the page that made this call goes away (reloaded, navigated, its window closed); never fires for
  // calls from tools and tests without a page. Work that must not outlive the page watches it.
  const std::stop_token& page_gone() const { return page_; }
  // Where a large answer may go in parts (see AnswerParts); empty when the caller takes answers whole.
  const AnswerParts& answer_parts() const { return parts_; }

  // The dispatcher's check of the lease rule: a repository-bound row answers only after its handler asked for the
  // lease (RepoLease::acquire notes it), or said that this call names no repository (run_in_terminal without
  // `expectedRepo`).
  void note_lease_taken() { lease_taken_ = true; }
  void note_runs_unbound() { lease_taken_ = true; }
  bool lease_taken() const { return lease_taken_; }

  // A required argument; its key is the parameter's camelCase name.
  template <typename T>
  T arg(std::string_view key) const {
    const Json* value = lookup(key);
    if (value == nullptr) fail(key, fmt::format("command {} missing required key {}", command_, key));
    auto read = ArgReader<T>::read(*value);
    if (!read) fail(key, read.error());
    return std::move(*read);
  }

  // An optional argument: missing or null is none.
  template <typename T>
  std::optional<T> optional_arg(std::string_view key) const {
    const Json* value = lookup(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    auto read = ArgReader<T>::read(*value);
    if (!read) fail(key, read.error());
    return std::move(*read);
  }

 private:
  // A raw byte payload arrives as a JSON binary value; any other value that is not an object names no key.
  const Json* lookup(std::string_view key) const {
    if (args_.is_binary()) {
      fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key));
    }
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(std::string(key));
    return it == args_.end() ? nullptr : &*it;
  }
  [[noreturn]] void fail(std::string_view key, const std::string& detail) const {
    throw InvalidArgument(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail));
  }

  std::shared_ptr<app::AppState> state_;
  std::string command_;
  const Json& args_;
  std::shared_ptr<platform::EventSink> events_;
  LockPolicy lock_policy_;
  std::stop_token page_;
  AnswerParts parts_;
  bool lease_taken_ = false;
};

using Handler = CommandResult (*)(CommandContext&);

}  // namespace ruvo::commands
