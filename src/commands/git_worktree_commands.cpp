// The linked-worktree commands. Each reads its arguments unchanged (no trimming) and lets the engine judge them.
#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "git/linked/worktrees.hpp"

namespace ruvo::commands {

// Lists, creates, removes and locks linked worktrees, each through one engine call on the
// repository path that run_repo_command supplies. Arguments are read before that call, and the
// bodies capture them by reference.
CommandResult list_worktrees(CommandContext& ctx) {
  return run_repo_command(ctx, [](const std::string& repo) { return git::list_worktrees(repo); });
}

CommandResult create_worktree(CommandContext& ctx) {
  git::CreateWorktreeRequest request;
  // All three fields are read as required arguments, so no path or branch name is derived from
  // `name` here.
  request.name = ctx.arg<std::string>("name");
  request.path = ctx.arg<std::string>("path");
  request.branch_name = ctx.arg<std::string>("branchName");
  return run_repo_command(ctx, [&](const std::string& repo) { return git::create_worktree(repo, request); });
}

CommandResult remove_worktree(CommandContext& ctx) {
  const auto name = ctx.arg<std::string>("name");
  return run_repo_command(ctx, [&](const std::string& repo) { return git::remove_worktree(repo, name); });
}

CommandResult set_worktree_lock(CommandContext& ctx) {
  const auto name = ctx.arg<std::string>("name");
  const bool locked = ctx.arg<bool>("locked");
  // One handler both locks and unlocks: a reason sent with `locked` false is still passed on to
  // the engine.
  const auto reason = ctx.optional_arg<std::string>("reason");
  return run_repo_command(ctx,
                          [&](const std::string& repo) { return git::set_worktree_lock(repo, name, locked, reason); });
}

}  // namespace ruvo::commands
