// The stash commands. The page names a stash by its position and its id from the last list it loaded; the engine
// checks both before it acts.
#include <cstddef>

#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "git/refs/stash.hpp"

namespace ruvo::commands {
namespace {

struct StashSelection {
  std::size_t index;
  std::string oid;
};

StashSelection read_selection(CommandContext& ctx) {
  StashSelection selection;
  selection.index = ctx.arg<std::size_t>("index");
  selection.oid = ctx.arg<std::string>("stashOid");
  return selection;
}

}  // namespace

CommandResult stash_list(CommandContext& ctx) {
  return run_repo_command(ctx, [](const std::string& repo) { return git::stash_list(repo); });
}

CommandResult stash_push(CommandContext& ctx) {
  git::StashPushRequest request;
  request.message = ctx.optional_arg<std::string>("message");
  request.include_untracked = ctx.arg<bool>("includeUntracked");
  request.include_ignored = ctx.arg<bool>("includeIgnored");
  return run_repo_command(ctx, [&](const std::string& repo) { return git::stash_push(repo, request); });
}

CommandResult stash_apply(CommandContext& ctx) {
  const auto selection = read_selection(ctx);
  return run_repo_command(ctx,
                          [&](const std::string& repo) { return git::stash_apply(repo, selection.index, selection.oid); });
}

CommandResult stash_pop(CommandContext& ctx) {
  const auto selection = read_selection(ctx);
  return run_repo_command(ctx,
                          [&](const std::string& repo) { return git::stash_pop(repo, selection.index, selection.oid); });
}

CommandResult stash_drop(CommandContext& ctx) {
  const auto selection = read_selection(ctx);
  return run_repo_command(ctx,
                          [&](const std::string& repo) { return git::stash_drop(repo, selection.index, selection.oid); });
}

CommandResult stash_branch(CommandContext& ctx) {
  const auto selection = read_selection(ctx);
  const auto requested = ctx.arg<std::string>("branchName");
  RUVO_ASSIGN_OR_RETURN(lease, RepoLease::acquire(ctx));
  RUVO_ASSIGN_OR_RETURN(repo, lease->require_open_path());
  // The name is judged before the stash selection, so a bad name is reported even for a stale selection.
  const auto name = git::stash_branch_name(requested);
  if (!name) return std::unexpected(git::kInvalidBranchNameSentence);
  return run_engine_body([&] { return git::stash_branch(*repo, selection.index, selection.oid, *name); });
}

}  // namespace ruvo::commands
