// Branch changes that leave the work tree alone (creation, renaming, upstream), and the checkouts that move HEAD.
#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "git/refs/branch_edits.hpp"
#include "git/refs/checkout.hpp"

namespace ruvo::commands {

// The name is read before `run_repo_command` is entered, so a problem with the argument is
// reported ahead of one with the repository.
CommandResult create_branch(CommandContext& ctx) {
  const auto name = ctx.arg<std::string>("branchName");
  return run_repo_command(ctx, [&](const std::string& repo) { return git::create_branch(repo, name); });
}

// The commit is handed to the engine as received; nothing here checks its form.
CommandResult create_branch_at(CommandContext& ctx) {
  const auto name = ctx.arg<std::string>("branchName");
  const auto commit = ctx.arg<std::string>("commitHash");
  return run_repo_command(ctx, [&](const std::string& repo) { return git::create_branch_at(repo, name, commit); });
}

CommandResult rename_branch(CommandContext& ctx) {
  const auto old_name = ctx.arg<std::string>("oldName");
  const auto new_name = ctx.arg<std::string>("newName");
  // Both names are plain strings, so swapping them would still compile: the old one goes first.
  return run_repo_command(ctx,
                          [&](const std::string& repo) { return git::rename_branch(repo, old_name, new_name); });
}

CommandResult set_branch_upstream(CommandContext& ctx) {
  const auto name = ctx.arg<std::string>("branchName");
  // Stays optional down to the engine, so a missing upstream remains distinct from an empty
  // string.
  const auto upstream = ctx.optional_arg<std::string>("upstreamRef");
  return run_repo_command(ctx,
                          [&](const std::string& repo) { return git::set_branch_upstream(repo, name, upstream); });
}

CommandResult checkout_branch(CommandContext& ctx) {
  const auto name = ctx.arg<std::string>("branchName");
  // A missing flag means a local branch: `branchName` "main" alone calls
  // `git::checkout_branch(repo, "main", false)`.
  const bool is_remote = ctx.optional_arg<bool>("isRemote").value_or(false);
  return run_repo_command(ctx,
                          [&](const std::string& repo) { return git::checkout_branch(repo, name, is_remote); });
}

CommandResult checkout_commit(CommandContext& ctx) {
  // The key here is `hash`, while `create_branch_at` reads `commitHash`; callers must send the
  // matching one.
  const auto hash = ctx.arg<std::string>("hash");
  return run_repo_command(ctx, [&](const std::string& repo) { return git::checkout_commit(repo, hash); });
}

}  // namespace ruvo::commands
