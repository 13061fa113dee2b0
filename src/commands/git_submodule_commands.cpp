// The submodule commands. Adding and updating fetch over the network: they bring the provider token up to date
// first, then copy it once for every transfer of the command, nested submodules included.
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "commands/handlers.hpp"
#include "commands/network_auth.hpp"
#include "commands/repo_lease.hpp"
#include "git/linked/submodules.hpp"

namespace ruvo::commands {

CommandResult list_submodules(CommandContext& ctx) {
  return run_repo_command(ctx, [](const std::string& repo) { return git::list_submodules(repo); });
}

CommandResult submodule_remove(CommandContext& ctx) {
  const auto path = ctx.arg<std::string>("path");
  return run_repo_command(ctx, [&](const std::string& repo) { return git::submodule_remove(repo, path); });
}

CommandResult submodule_add(CommandContext& ctx) {
  const auto url = ctx.arg<std::string>("url");
  const auto path = ctx.arg<std::string>("path");
  RUVO_ASSIGN_OR_RETURN(lease, RepoLease::acquire(ctx));
  sync_network_auth_token(*ctx.state().auth_manager, lease->manager());
  RUVO_ASSIGN_OR_RETURN(repo, lease->require_open_path());
  const auto token = lease->manager().auth_token();
  return run_engine_body([&] { return git::submodule_add(*repo, url, path, token); });
}

CommandResult submodule_update(CommandContext& ctx) {
  const auto path = ctx.optional_arg<std::string>("path");  // absent or null: every submodule
  git::SubmoduleUpdateRequest request;
  request.init = ctx.optional_arg<bool>("init").value_or(true);
  request.recursive = ctx.optional_arg<bool>("recursive").value_or(true);
  RUVO_ASSIGN_OR_RETURN(lease, RepoLease::acquire(ctx));
  sync_network_auth_token(*ctx.state().auth_manager, lease->manager());
  RUVO_ASSIGN_OR_RETURN(repo, lease->require_open_path());
  request.token = lease->manager().auth_token();
  return run_engine_body([&] { return git::submodule_update(*repo, path, std::move(request)); });
}

}  // namespace ruvo::commands
