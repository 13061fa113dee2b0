// Pull: the upstream's remote fetched and the upstream integrated into the checked-out branch. The lease holds the
// mutation lock to the end; the fetch driver and the integrations pull runs take no lock of their own.
#include "app/app_state.hpp"
#include "commands/handlers.hpp"
#include "commands/network_auth.hpp"
#include "commands/repo_lease.hpp"
#include "git/transfer/pull.hpp"

namespace ruvo::commands {

CommandResult pull(CommandContext& ctx) {
  const auto rebase = ctx.optional_arg<bool>("rebase");
  const auto ff_only = ctx.optional_arg<bool>("ffOnly");
  const auto use_config = ctx.optional_arg<bool>("useConfig");

  RUVO_ASSIGN_OR_RETURN(lease, RepoLease::acquire(ctx));
  sync_network_auth_token(*ctx.state().auth_manager, lease->manager());
  return answer(git::pull_current_branch(lease->manager(), git::resolve_pull_options(rebase, ff_only, use_config)));
}

}  // namespace ruvo::commands
