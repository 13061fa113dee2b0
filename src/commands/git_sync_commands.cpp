// Synchronisation with remotes. `fetch` holds the mutation lock through its lease; the driver it runs takes no lock
// of its own, so pull can run the same driver under the lock it already holds.
#include "app/app_state.hpp"
#include "commands/handlers.hpp"
#include "commands/network_auth.hpp"
#include "commands/repo_lease.hpp"
#include "git/transfer/fetch.hpp"

namespace ruvo::commands {

CommandResult fetch(CommandContext& ctx) {
  const auto remote_name = ctx.optional_arg<std::string>("remoteName");  // absent or null: every remote
  const bool prune = ctx.optional_arg<bool>("prune").value_or(false);

  RUVO_ASSIGN_OR_RETURN(lease, RepoLease::acquire(ctx));
  sync_network_auth_token(*ctx.state().auth_manager, lease->manager());
  return run_engine_body([&] { return git::fetch_from_remotes(lease->manager(), remote_name, prune); });
}

}  // namespace ruvo::commands
