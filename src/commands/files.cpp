// Project file commands. The file service's listing, reading and writing arrive with the project file browser; until
// then the commands read their arguments and answer that they are not available.
#include "commands/handlers.hpp"

namespace ruvo::commands {

CommandResult read_file(CommandContext& ctx) {
  const auto path = ctx.arg<std::string>("path");
  (void)ctx.optional_arg<std::string>("expectedRepo");
  return std::unexpected(fmt::format("Command {} is not implemented yet", ctx.command()));
}

}  // namespace ruvo::commands
