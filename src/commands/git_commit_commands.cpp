// The commit command. It follows the usual repository-bound sequence, except that the message is checked right after
// the guard, before the open repository is even looked at.
#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "git/index/commit.hpp"

namespace ruvo::commands {

CommandResult commit(CommandContext& ctx) {
  git::CommitRequest request;
  request.message = ctx.arg<std::string>("message");
  request.author_name = ctx.optional_arg<std::string>("authorName");
  request.author_email = ctx.optional_arg<std::string>("authorEmail");
  request.amend = ctx.optional_arg<bool>("amend").value_or(false);
  request.sign_commit = ctx.optional_arg<bool>("signCommit");
  request.signoff = ctx.optional_arg<bool>("signoff").value_or(false);

  RUVO_ASSIGN_OR_RETURN(lease, RepoLease::acquire(ctx));
  if (git::is_blank_commit_message(request.message)) {
    return std::unexpected("Commit message cannot be empty or whitespace-only");
  }
  RUVO_ASSIGN_OR_RETURN(repo, lease->require_open_path());
  return run_engine_body([&] { return git::commit(*repo, request); });
}

}  // namespace ruvo::commands
