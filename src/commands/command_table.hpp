#pragma once
// The one table of the 133 commands: name, lock policy (which also says whether the command is repository-bound),
// and handler. A row without a handler answers "Command {} is not implemented yet".
#include <span>
#include <string_view>

#include "commands/command.hpp"

namespace ruvo::commands {

struct CommandInfo {
  std::string_view name;
  LockPolicy lock;
  Handler handler;  // nullptr: not built yet

  // Takes `expectedRepo` and passes the expected-repository guard.
  constexpr bool repo_bound() const { return lock != LockPolicy::none; }
};

// The 133 commands, in the order of their owning subsystems.
std::span<const CommandInfo> command_table();
const CommandInfo* find_command(std::string_view name);

}  // namespace ruvo::commands
