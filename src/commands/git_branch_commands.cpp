// Branches: the listing with upstream state, and the deletion of a local branch.
#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "git/refs/branches.hpp"

namespace ruvo::commands {

CommandResult get_branches(CommandContext& ctx) {
  return run_repo_command(ctx, [](const std::string& repo) { return git::get_branches(repo); });
}

CommandResult delete_branch(CommandContext& ctx) {
  const auto branch_name = ctx.arg<std::string>("branchName");
  const auto force = ctx.arg<bool>("force");
  return run_repo_command(ctx, [&](const std::string& repo) { return git::delete_branch(repo, branch_name, force); });
}

}  // namespace ruvo::commands
