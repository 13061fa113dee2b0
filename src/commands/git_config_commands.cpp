// Git configuration: read one value, list every entry (secrets masked), set and unset in the global or the
// repository's own file.
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "commands/command.hpp"
#include "commands/repo_guard.hpp"
#include "git/repo_config.hpp"
#include "runtime/blocking.hpp"

namespace ruvo::commands {
namespace {

using WriteBody = std::function<git::GitResult<void>(const std::optional<std::string>& repo_path)>;

// Writes hold the engine's open lock from before the path is read until the body ends. A global write needs no
// path; a repository write never runs without one.
CommandResult run_config_write(CommandContext& ctx, bool global, const WriteBody& body) {
  auto held = ensure_expected_repo(ctx.state(), ctx.optional_arg<std::string>("expectedRepo"));
  if (!held) return std::unexpected(held.error());

  std::shared_lock manager_lock(ctx.state().git_manager->mutex);
  auto& manager = ctx.state().git_manager->value;
  std::unique_lock open_lock(manager.open_lock());
  auto path = manager.current_repo_path();
  if (!global && !path) return std::unexpected("Open a repository before changing repository-local Git configuration");

  auto outcome = run_engine_body([&] { return body(path); });
  if (!outcome) return std::unexpected(outcome.error());
  return Json(nullptr);
}

CommandResult get_git_config(CommandContext& ctx) {
  auto key = ctx.arg<std::string>("key");
  return run_repo_command(ctx, {.no_repo_sentence = "No repository loaded"},
                          [&](const std::string& repo) -> git::GitResult<Json> {
                            auto value = git::get_git_config(repo, key);
                            if (!value) return std::unexpected(value.error());
                            return *value ? Json(**value) : Json(nullptr);
                          });
}

CommandResult list_git_config(CommandContext& ctx) {
  return run_repo_command(ctx, {.no_repo_sentence = "No repository loaded"},
                          [](const std::string& repo) -> git::GitResult<Json> {
                            auto entries = git::list_git_config(repo);
                            if (!entries) return std::unexpected(entries.error());
                            Json out = Json::array();
                            for (const auto& entry : *entries) out.push_back(git::to_json(entry));
                            return out;
                          });
}

CommandResult set_git_config(CommandContext& ctx) {
  auto key = ctx.arg<std::string>("key");
  auto value = ctx.arg<std::string>("value");
  const bool global = ctx.optional_arg<bool>("global").value_or(true);
  return run_config_write(ctx, global, [&](const std::optional<std::string>& repo) {
    return git::set_git_config(repo, key, value, global);
  });
}

CommandResult unset_git_config(CommandContext& ctx) {
  auto key = ctx.arg<std::string>("key");
  const bool global = ctx.optional_arg<bool>("global").value_or(true);
  return run_config_write(ctx, global,
                          [&](const std::optional<std::string>& repo) { return git::unset_git_config(repo, key, global); });
}

const CommandRegistrar registered_get_git_config("get_git_config", get_git_config);
const CommandRegistrar registered_list_git_config("list_git_config", list_git_config);
const CommandRegistrar registered_set_git_config("set_git_config", set_git_config);
const CommandRegistrar registered_unset_git_config("unset_git_config", unset_git_config);

}  // namespace
}  // namespace ruvo::commands
