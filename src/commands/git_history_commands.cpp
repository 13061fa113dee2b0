// History: the commit graph by pages, one commit's record and one file's text at a commit. All three only read.
#include "app/app_state.hpp"
#include "commands/answer.hpp"
#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "git/history/commit_info.hpp"
#include "git/history/history.hpp"
#include "git/history/walk_cache.hpp"
#include "git/repo_paths.hpp"

namespace ruvo::commands {

CommandResult get_commit_graph(CommandContext& ctx) {
  git::GraphPageRequest request;
  const auto offset = ctx.optional_arg<std::uint64_t>("offset");
  request.after_hash = ctx.optional_arg<std::string>("afterHash");
  request.limit = static_cast<std::size_t>(
      std::min<std::uint64_t>(ctx.optional_arg<std::uint64_t>("limit").value_or(git::kMaxGraphPage), git::kMaxGraphPage));
  // The offset counts only when no afterHash names where the page starts.
  if (!request.after_hash) request.skip = offset.value_or(0);
  RUVO_ASSIGN_OR_RETURN(lease, RepoLease::acquire(ctx));
  RUVO_ASSIGN_OR_RETURN(repo, lease->require_open_path());
  git::WalkCache* cache = ctx.state().walk_cache.get();
  // Written as text straight from the records: a page's JSON value would be built only to be written.
  return run_engine_body([&]() -> git::GitResult<Answer> {
    RUVO_ASSIGN_OR_RETURN(page, git::get_commit_graph(*repo, request, cache));
    return Answer(JsonText{git::records_json_text(*page)});
  });
}

CommandResult show_commit(CommandContext& ctx) {
  const auto hash = ctx.arg<std::string>("commitHash");
  return run_repo_command(ctx, [&](const std::string& repo) { return git::show_commit(repo, hash); });
}

CommandResult read_file_at_commit(CommandContext& ctx) {
  const auto path = ctx.arg<std::string>("path");
  const auto hash = ctx.arg<std::string>("commitHash");
  return run_repo_command(ctx, [&](const std::string& repo) -> git::GitResult<std::string> {
    // Checked once the open path is known, before any libgit2 work.
    RUVO_ASSIGN_OR_RETURN(validated, git::validate_repo_relative_path(path));
    return git::read_file_at_commit(repo, hash, git::to_git_path(*validated));
  });
}

}  // namespace ruvo::commands
