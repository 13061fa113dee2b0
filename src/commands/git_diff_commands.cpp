// Diffs for the changes panel (index or working tree), the commit view and the branch comparison.
#include "commands/command.hpp"
#include "commands/repo_guard.hpp"
#include "git/diff.hpp"
#include "git/repo_paths.hpp"

namespace ruvo::commands {
namespace {

git::GitResult<Json> as_json(git::GitResult<std::vector<git::DiffFile>>&& files) {
  if (!files) return std::unexpected(std::move(files.error()));
  return git::to_json(*files);
}

CommandResult get_working_diff(CommandContext& ctx) {
  const auto staged = ctx.arg<bool>("staged");
  const auto path = ctx.optional_arg<std::string>("path");
  return run_repo_command(ctx, {.no_repo_sentence = "No repository loaded"},
                          [&](const std::string& repo) -> git::GitResult<Json> {
                            std::optional<std::string> pathspec;
                            if (path) {
                              // Checked once the open path is known, before any libgit2 work.
                              auto validated = git::validate_repo_relative_path(*path);
                              if (!validated) return std::unexpected(validated.error());
                              pathspec = git::to_git_path(*validated);
                            }
                            return as_json(git::get_working_diff(repo, pathspec, staged));
                          });
}

CommandResult get_diff(CommandContext& ctx) {
  const auto from = ctx.arg<std::string>("from");
  const auto to = ctx.arg<std::string>("to");
  return run_repo_command(ctx, {.no_repo_sentence = "No repository loaded"},
                          [&](const std::string& repo) { return as_json(git::get_diff(repo, from, to)); });
}

CommandResult get_ref_diff(CommandContext& ctx) {
  const auto from_ref = ctx.arg<std::string>("fromRef");
  const auto to_ref = ctx.arg<std::string>("toRef");
  return run_repo_command(ctx, {.no_repo_sentence = "No repository loaded"},
                          [&](const std::string& repo) { return as_json(git::get_ref_diff(repo, from_ref, to_ref)); });
}

const CommandRegistrar registered_get_working_diff("get_working_diff", get_working_diff);
const CommandRegistrar registered_get_diff("get_diff", get_diff);
const CommandRegistrar registered_get_ref_diff("get_ref_diff", get_ref_diff);

}  // namespace
}  // namespace ruvo::commands
