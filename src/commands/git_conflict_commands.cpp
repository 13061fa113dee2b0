// Conflicts: the three versions of a conflicted file, taking one of them whole, and continuing or aborting whatever
// operation is in progress.
#include <string>

#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "git/integrate/conflict_operation.hpp"
#include "git/integrate/conflict_sides.hpp"
#include "git/operation_state.hpp"
#include "git/repo_paths.hpp"

namespace ruvo::commands {

CommandResult get_operation_state(CommandContext& ctx) {
  return run_repo_command(ctx, [](const std::string& repo) { return git::operation_state(repo); });
}

// `message`: the commit message as the user edited it, committed in place of the one git prepared.
CommandResult continue_conflict_operation(CommandContext& ctx) {
  const auto message = ctx.optional_arg<std::string>("message");
  return run_repo_command(ctx, [&](const std::string& repo) { return git::continue_conflict_operation(repo, message); });
}

CommandResult abort_conflict_operation(CommandContext& ctx) {
  return run_repo_command(ctx, [](const std::string& repo) { return git::abort_conflict_operation(repo); });
}

CommandResult get_conflict_contents(CommandContext& ctx) {
  const auto path = ctx.arg<std::string>("path");
  RUVO_ASSIGN_OR_RETURN(lease, RepoLease::acquire(ctx));
  auto validated = git::validate_repo_relative_path(path);
  if (!validated) return std::unexpected(validated.error().display());
  RUVO_ASSIGN_OR_RETURN(repo, lease->require_open_path());
  return run_engine_body([&] { return git::get_conflict_contents(*repo, *validated); });
}

CommandResult resolve_conflict_side(CommandContext& ctx) {
  const auto path = ctx.arg<std::string>("path");
  const auto side = ctx.arg<std::string>("side");
  RUVO_ASSIGN_OR_RETURN(lease, RepoLease::acquire(ctx));
  auto validated = git::validate_repo_relative_path(path);
  if (!validated) return std::unexpected(validated.error().display());
  if (auto stage = git::conflict_side_stage(side); !stage) return std::unexpected(stage.error().display());
  RUVO_ASSIGN_OR_RETURN(repo, lease->require_open_path());
  return run_engine_body([&] { return git::resolve_conflict_side(*repo, *validated, side); });
}

}  // namespace ruvo::commands
