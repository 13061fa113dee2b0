// The merge command: a fast-forward, a merge commit or a squash merge of a revision into the checked-out branch.
// Every success answers true, whatever the merge did (also when there was nothing to merge).
#include <string>

#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "git/integrate/merge.hpp"

namespace ruvo::commands {
namespace {

git::GitResult<bool> succeeded(git::GitResult<void> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return true;
}

}  // namespace

CommandResult merge_branch(CommandContext& ctx) {
  const auto revision = ctx.arg<std::string>("branchName");
  const bool no_ff = ctx.optional_arg<bool>("noFf").value_or(false);
  const bool squash = ctx.optional_arg<bool>("squash").value_or(false);

  if (squash) {
    // A squash merge only stages the combined change, so there is no fast-forward to skip: `noFf` has no effect.
    return run_repo_command(ctx, [&](const std::string& repo) { return succeeded(git::squash_merge(repo, revision)); });
  }
  RUVO_ASSIGN_OR_RETURN(lease, RepoLease::acquire(ctx));
  // The same merge that pull runs: it reads the open path itself.
  return answer(succeeded(git::merge_into_current_branch(lease->manager(), revision, no_ff)));
}

}  // namespace ruvo::commands
