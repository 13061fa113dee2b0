// Whole-file staging, unstaging and discarding, and ignore rules.
#include <string>
#include <vector>

#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "git/index/discard.hpp"
#include "git/index/ignore_rules.hpp"
#include "git/index/staging.hpp"

namespace ruvo::commands {

// Each handler reads its arguments, then makes its engine call inside the body given to
// run_repo_command, which supplies the repository path. Only discarding has a step in between: it
// turns the paths into targets first.
CommandResult stage_files(CommandContext& ctx) {
  auto paths = ctx.arg<std::vector<std::string>>("paths");
  return run_repo_command(ctx, [&](const std::string& repo) { return git::stage_files(repo, paths); });
}

CommandResult unstage_files(CommandContext& ctx) {
  auto paths = ctx.arg<std::vector<std::string>>("paths");
  return run_repo_command(ctx, [&](const std::string& repo) { return git::unstage_files(repo, paths); });
}

CommandResult discard_changes(CommandContext& ctx) {
  auto paths = ctx.arg<std::vector<std::string>>("paths");
  // The return type is spelled out because the body has two kinds of return, the macro's early
  // error and the engine's result.
  return run_repo_command(
      ctx,
      [&](const std::string& repo) -> git::GitResult<void> {
        // A refusal here ends the command before git::discard_changes is called, so no file has
        // been discarded.
        RUVO_ASSIGN_OR_RETURN(targets, git::discard_target_paths(paths));
        return git::discard_changes(repo, *targets);
      },
      "No repository open");
}

CommandResult ignore_untracked_path(CommandContext& ctx) {
  auto path = ctx.arg<std::string>("path");
  auto is_directory = ctx.arg<bool>("isDirectory");
  return run_repo_command(ctx, [&](const std::string& repo) { return git::ignore_untracked_path(repo, path, is_directory); });
}

}  // namespace ruvo::commands
