// Git configuration: read one value, list every entry (secrets masked), set and unset in the global or the
// repository's own file.
#include <optional>
#include <string>

#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "git/repo_config.hpp"

namespace ruvo::commands {
namespace {

// Writes pass the guard like every repository-bound command, but a global write needs no open repository; a
// repository write never runs without one.
template <typename F>
CommandResult run_config_write(CommandContext& ctx, bool global, F&& body) {
  RUVO_ASSIGN_OR_RETURN(lease, RepoLease::acquire(ctx));
  auto path = lease->open_path();
  if (!global && !path) return std::unexpected("Open a repository before changing repository-local Git configuration");
  return run_engine_body([&] { return body(path); });
}

}  // namespace

CommandResult get_git_config(CommandContext& ctx) {
  auto key = ctx.arg<std::string>("key");
  return run_repo_command(ctx, [&](const std::string& repo) { return git::get_git_config(repo, key); });
}

CommandResult list_git_config(CommandContext& ctx) {
  return run_repo_command(ctx, [](const std::string& repo) { return git::list_git_config(repo); });
}

CommandResult set_git_config(CommandContext& ctx) {
  auto key = ctx.arg<std::string>("key");
  auto value = ctx.arg<std::string>("value");
  const bool global = ctx.optional_arg<bool>("global").value_or(true);
  return run_config_write(ctx, global, [&](const std::optional<std::string>& repo) {
    return git::set_git_config(repo, key, value, global);
  });
}

CommandResult unset_git_config(CommandContext& ctx) {
  auto key = ctx.arg<std::string>("key");
  const bool global = ctx.optional_arg<bool>("global").value_or(true);
  return run_config_write(ctx, global,
                          [&](const std::optional<std::string>& repo) { return git::unset_git_config(repo, key, global); });
}

}  // namespace ruvo::commands
