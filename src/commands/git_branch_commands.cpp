// Branches: the listing with upstream state, and the deletion of a local branch.
#include "commands/command.hpp"
#include "commands/repo_guard.hpp"
#include "git/branches.hpp"

namespace ruvo::commands {
namespace {

CommandResult get_branches(CommandContext& ctx) {
  return run_repo_command(ctx, {.no_repo_sentence = "No repository loaded"},
                          [](const std::string& repo) -> git::GitResult<Json> {
                            auto branches = git::get_branches(repo);
                            if (!branches) return std::unexpected(std::move(branches.error()));
                            return git::to_json(*branches);
                          });
}

CommandResult delete_branch(CommandContext& ctx) {
  const auto branch_name = ctx.arg<std::string>("branchName");
  const auto force = ctx.arg<bool>("force");
  return run_repo_command(ctx, {.no_repo_sentence = "No repository loaded", .hold_open_lock = true},
                          [&](const std::string& repo) -> git::GitResult<Json> {
                            auto deleted = git::delete_branch(repo, branch_name, force);
                            if (!deleted) return std::unexpected(std::move(deleted.error()));
                            return nullptr;
                          });
}

const CommandRegistrar registered_get_branches("get_branches", get_branches);
const CommandRegistrar registered_delete_branch("delete_branch", delete_branch);

}  // namespace
}  // namespace ruvo::commands
