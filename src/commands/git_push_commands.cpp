// Pushing: branches, tags and deletions on a remote. Every command here holds the mutation lock through its lease
// (the rows are repo_write), and the push drivers take no lock of their own, so the deletion runs the branch push
// under the lock it already holds.
#include <fmt/core.h>

#include "app/app_state.hpp"
#include "commands/handlers.hpp"
#include "commands/network_auth.hpp"
#include "commands/repo_lease.hpp"
#include "git/transfer/push.hpp"
#include "git/transfer/remote_branch_deletion.hpp"
#include "git/transfer/tag_push.hpp"
#include "commands/command_result.hpp"

namespace ruvo::commands {
namespace {

CommandResult transfer_tags(CommandContext& ctx, const git::TagPushRequest& request) {
  RUVO_ASSIGN_OR_RETURN(lease, RepoLease::acquire(ctx));
  sync_network_auth_token(*ctx.state().auth_manager, lease->manager());
  if (request.tag_name && !git::is_valid_tag_ref_name(*request.tag_name)) return std::unexpected(git::kInvalidTagName);
  return answer(git::push_tags_to_remote(lease->manager(), request));
}

}  // namespace

CommandResult push(CommandContext& ctx) {
  git::PushRequest request;
  request.remote_name = ctx.optional_arg<std::string>("remoteName");
  request.refspec = ctx.optional_arg<std::string>("refspec");
  request.force = ctx.optional_arg<bool>("force").value_or(false);
  request.force_with_lease = ctx.optional_arg<bool>("forceWithLease").value_or(false);

  RUVO_ASSIGN_OR_RETURN(lease, RepoLease::acquire(ctx));
  sync_network_auth_token(*ctx.state().auth_manager, lease->manager());
  return answer(git::push_to_remote(lease->manager(), request));
}

CommandResult push_tag(CommandContext& ctx) {
  const auto name = ctx.arg<std::string>("name");
  const auto remote_name = ctx.optional_arg<std::string>("remoteName");
  return transfer_tags(ctx, {remote_name, name, false});
}

CommandResult push_tags(CommandContext& ctx) {
  const auto remote_name = ctx.optional_arg<std::string>("remoteName");
  return transfer_tags(ctx, {remote_name, std::nullopt, false});
}

CommandResult delete_remote_tag(CommandContext& ctx) {
  const auto name = ctx.arg<std::string>("name");
  const auto remote_name = ctx.optional_arg<std::string>("remoteName");
  return transfer_tags(ctx, {remote_name, name, true});
}

CommandResult delete_remote_branch(CommandContext& ctx) {
  const auto remote_ref = ctx.arg<std::string>("remoteRef");

  RUVO_ASSIGN_OR_RETURN(lease, RepoLease::acquire(ctx));
  sync_network_auth_token(*ctx.state().auth_manager, lease->manager());
  RUVO_ASSIGN_OR_RETURN(repo, lease->require_open_path());
  return run_engine_body([&]() -> git::GitResult<void> {
    RUVO_ASSIGN_OR_RETURN(branch, git::resolve_remote_tracking_branch(*repo, remote_ref));
    // Remote and refspec both given: HEAD and push.default play no part, and nothing is forced.
    git::PushRequest deletion{branch->remote_name, fmt::format(":refs/heads/{}", branch->branch_name), false, false};
    RUVO_RETURN_IF_ERROR(git::push_to_remote(lease->manager(), deletion));
    return git::delete_local_tracking_ref(*repo, remote_ref);
  });
}

}  // namespace ruvo::commands
