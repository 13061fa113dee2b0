// Diffs for the changes panel (index or working tree), the commit view and the branch comparison.
#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "git/diff.hpp"
#include "git/repo_paths.hpp"

namespace ruvo::commands {
namespace {

// The records become the answer by giving them up: a diff answer is large, and its texts move instead of being
// copied (the JSON value then moves on to the page unchanged).
git::GitResult<Json> diff_answer(git::GitResult<std::vector<git::DiffFile>>&& files) {
  if (!files) return std::unexpected(std::move(files.error()));
  return git::to_json(std::move(*files));
}

}  // namespace

CommandResult get_working_diff(CommandContext& ctx) {
  const auto staged = ctx.arg<bool>("staged");
  const auto path = ctx.optional_arg<std::string>("path");
  return run_repo_command(ctx, [&](const std::string& repo) -> git::GitResult<Json> {
    std::optional<std::string> pathspec;
    if (path) {
      // Checked once the open path is known, before any libgit2 work.
      auto validated = git::validate_repo_relative_path(*path);
      if (!validated) return std::unexpected(validated.error());
      pathspec = git::to_git_path(*validated);
    }
    return diff_answer(git::get_working_diff(repo, pathspec, staged));
  });
}

CommandResult get_diff(CommandContext& ctx) {
  const auto from = ctx.arg<std::string>("from");
  const auto to = ctx.arg<std::string>("to");
  return run_repo_command(ctx, [&](const std::string& repo) { return diff_answer(git::get_diff(repo, from, to)); });
}

CommandResult get_ref_diff(CommandContext& ctx) {
  const auto from_ref = ctx.arg<std::string>("fromRef");
  const auto to_ref = ctx.arg<std::string>("toRef");
  return run_repo_command(ctx,
                          [&](const std::string& repo) { return diff_answer(git::get_ref_diff(repo, from_ref, to_ref)); });
}

}  // namespace ruvo::commands
