// Inspection of one file's lines, HEAD's movements and one commit's signature. All three only read.
#include <algorithm>

#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "git/history/blame.hpp"
#include "git/history/reflog.hpp"
#include "git/repo_paths.hpp"
#include "git/history/signature_verification.hpp"

namespace ruvo::commands {

CommandResult get_blame(CommandContext& ctx) {
  const auto path = ctx.arg<std::string>("path");
  const auto hash = ctx.optional_arg<std::string>("commitHash");
  RUVO_ASSIGN_OR_RETURN(lease, RepoLease::acquire(ctx));
  // The path is refused before anything about the repository is asked.
  auto validated = git::validate_repo_relative_path(path);
  if (!validated) return std::unexpected(validated.error().display());
  const std::string git_path = git::to_git_path(*validated);
  RUVO_ASSIGN_OR_RETURN(repo, lease->require_open_path());
  return run_engine_body([&] { return git::get_blame(*repo, git_path, hash); });
}

CommandResult get_reflog(CommandContext& ctx) {
  const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(
      ctx.optional_arg<std::uint64_t>("limit").value_or(git::kDefaultReflogEntries), git::kMaxReflogEntries));
  return run_repo_command(ctx, [&](const std::string& repo) { return git::get_reflog(repo, limit); });
}

CommandResult verify_commit_signature(CommandContext& ctx) {
  const auto hash = ctx.arg<std::string>("commitHash");
  return run_repo_command(ctx, [&](const std::string& repo) { return git::verify_commit_signature(repo, hash); });
}

}  // namespace ruvo::commands
