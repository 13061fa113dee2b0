// Pushing. `push` holds the mutation lock through its lease; the driver it runs takes no lock of its own, so remote
// branch deletion can run the same driver under the lock it already holds.
#include "commands/handlers.hpp"
#include "commands/network_auth.hpp"
#include "commands/repo_lease.hpp"
#include "git/push.hpp"

namespace ruvo::commands {

CommandResult push(CommandContext& ctx) {
  git::PushRequest request;
  request.remote_name = ctx.optional_arg<std::string>("remoteName");
  request.refspec = ctx.optional_arg<std::string>("refspec");
  request.force = ctx.optional_arg<bool>("force").value_or(false);
  request.force_with_lease = ctx.optional_arg<bool>("forceWithLease").value_or(false);

  auto lease = RepoLease::acquire(ctx);
  if (!lease) return std::unexpected(lease.error());
  sync_network_auth_token(*ctx.state().auth_manager, lease->manager());
  return answer(git::push_to_remote(lease->manager(), request));
}

}  // namespace ruvo::commands
