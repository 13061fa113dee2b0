// Whole-file staging, unstaging and discarding, and ignore rules.
#include <string>
#include <vector>

#include "commands/command.hpp"
#include "commands/repo_guard.hpp"
#include "git/discard.hpp"
#include "git/ignore_rules.hpp"
#include "git/staging.hpp"

namespace ruvo::commands {
namespace {

git::GitResult<Json> null_on_success(git::GitResult<void> outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return Json(nullptr);
}

CommandResult stage_files(CommandContext& ctx) {
  auto paths = ctx.arg<std::vector<std::string>>("paths");
  return run_repo_command(ctx, {.no_repo_sentence = "No repository loaded", .hold_open_lock = true},
                          [&](const std::string& repo) { return null_on_success(git::stage_files(repo, paths)); });
}

CommandResult unstage_files(CommandContext& ctx) {
  auto paths = ctx.arg<std::vector<std::string>>("paths");
  return run_repo_command(ctx, {.no_repo_sentence = "No repository loaded", .hold_open_lock = true},
                          [&](const std::string& repo) { return null_on_success(git::unstage_files(repo, paths)); });
}

CommandResult discard_changes(CommandContext& ctx) {
  auto paths = ctx.arg<std::vector<std::string>>("paths");
  return run_repo_command(ctx, {.no_repo_sentence = "No repository open", .hold_open_lock = true},
                          [&](const std::string& repo) -> git::GitResult<Json> {
                            auto targets = git::discard_target_paths(paths);
                            if (!targets) return std::unexpected(targets.error());
                            return null_on_success(git::discard_changes(repo, *targets));
                          });
}

CommandResult ignore_untracked_path(CommandContext& ctx) {
  auto path = ctx.arg<std::string>("path");
  auto is_directory = ctx.arg<bool>("isDirectory");
  return run_repo_command(ctx, {.no_repo_sentence = "No repository loaded", .hold_open_lock = true},
                          [&](const std::string& repo) {
                            return null_on_success(git::ignore_untracked_path(repo, path, is_directory));
                          });
}

const CommandRegistrar registered_stage_files("stage_files", stage_files);
const CommandRegistrar registered_unstage_files("unstage_files", unstage_files);
const CommandRegistrar registered_discard_changes("discard_changes", discard_changes);
const CommandRegistrar registered_ignore_untracked_path("ignore_untracked_path", ignore_untracked_path);

}  // namespace
}  // namespace ruvo::commands
