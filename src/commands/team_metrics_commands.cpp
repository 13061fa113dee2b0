// Team metrics: a read-only summary of recent history, computed by the engine through libgit2.
#include <cstdint>

#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "git/history/team_metrics.hpp"

namespace ruvo::commands {

CommandResult get_team_metrics(CommandContext& ctx) {
  const auto since_days = ctx.arg<std::uint32_t>("sinceDays");
  return run_repo_command(ctx, [&](const std::string& repo) { return git::get_team_metrics(repo, since_days); });
}

}  // namespace ruvo::commands
