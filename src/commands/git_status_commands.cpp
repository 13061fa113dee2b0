// Working-tree status: the changed paths of the open repository, and the untracked files of one folder by pages.
#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "git/repo_paths.hpp"
#include "git/index/status.hpp"

namespace ruvo::commands {

CommandResult get_status(CommandContext& ctx) {
  return run_repo_command(ctx, [](const std::string& repo) { return git::get_status(repo); });
}

CommandResult get_untracked_files(CommandContext& ctx) {
  const auto directory = ctx.arg<std::string>("directory");
  const auto offset = ctx.arg<std::uint64_t>("offset");
  return run_repo_command(ctx, [&](const std::string& repo) -> git::GitResult<git::UntrackedPage> {
    // Checked once the open path is known, before any libgit2 work.
    RUVO_ASSIGN_OR_RETURN(validated, git::validate_repo_relative_path(directory));
    return git::get_untracked_files(repo, git::to_git_path(*validated), offset);
  });
}

}  // namespace ruvo::commands
