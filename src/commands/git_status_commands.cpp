// Working-tree status: the changed paths of the open repository, and the untracked files of one folder by pages.
#include "commands/command.hpp"
#include "commands/repo_guard.hpp"
#include "git/repo_paths.hpp"
#include "git/status.hpp"

namespace ruvo::commands {
namespace {

template <typename T>
git::GitResult<Json> as_json(git::GitResult<T>&& value) {
  if (!value) return std::unexpected(std::move(value.error()));
  return git::to_json(*value);
}

CommandResult get_status(CommandContext& ctx) {
  return run_repo_command(ctx, {.no_repo_sentence = "No repository loaded"}, [](const std::string& repo) {
    return as_json(git::get_status(repo));
  });
}

CommandResult get_untracked_files(CommandContext& ctx) {
  const auto directory = ctx.arg<std::string>("directory");
  const auto offset = ctx.arg<std::uint64_t>("offset");
  return run_repo_command(ctx, {.no_repo_sentence = "No repository loaded"},
                          [&](const std::string& repo) -> git::GitResult<Json> {
                            // Checked once the open path is known, before any libgit2 work.
                            auto validated = git::validate_repo_relative_path(directory);
                            if (!validated) return std::unexpected(validated.error());
                            return as_json(git::get_untracked_files(repo, git::to_git_path(*validated), offset));
                          });
}

const CommandRegistrar registered_get_status("get_status", get_status);
const CommandRegistrar registered_get_untracked_files("get_untracked_files", get_untracked_files);

}  // namespace
}  // namespace ruvo::commands
