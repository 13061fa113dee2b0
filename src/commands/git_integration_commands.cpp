// Cherry-pick and revert: one existing commit applied to the checked-out branch, committed through git.
#include <cstdint>
#include <optional>

#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "git/integrate/cherry_pick.hpp"

namespace ruvo::commands {

// Applies or reverts one commit by reading the arguments first and then making a single engine
// call with the repository path that run_repo_command supplies. An absent `mainline` stays an
// empty optional rather than becoming 0, so the engine can tell "not given" from a number.
CommandResult cherry_pick_commit(CommandContext& ctx) {
  const auto hash = ctx.arg<std::string>("commitHash");
  const auto mainline = ctx.optional_arg<std::uint32_t>("mainline");
  return run_repo_command(ctx, [&](const std::string& repo) { return git::cherry_pick_commit(repo, hash, mainline); });
}

CommandResult revert_commit(CommandContext& ctx) {
  const auto hash = ctx.arg<std::string>("commitHash");
  const auto mainline = ctx.optional_arg<std::uint32_t>("mainline");
  return run_repo_command(ctx, [&](const std::string& repo) { return git::revert_commit(repo, hash, mainline); });
}

}  // namespace ruvo::commands
