// The reset commands. After the guard they take the engine's open lock and only then check the mode, the count and
// the open repository, so a refused call has changed nothing and no other repository change runs meanwhile.
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "commands/command.hpp"
#include "commands/repo_guard.hpp"
#include "git/reset.hpp"

namespace ruvo::commands {
namespace {

// The steps both commands share once their arguments are read; `check` runs under the open lock, before the open
// path is read, and answers a refusal sentence or nothing.
template <typename Check, typename Body>
CommandResult run_reset(CommandContext& ctx, Check&& check, Body&& body) {
  auto held = ensure_expected_repo(ctx.state(), ctx.optional_arg<std::string>("expectedRepo"));
  if (!held) return std::unexpected(held.error());
  std::shared_lock manager_lock(ctx.state().git_manager->mutex);
  auto& manager = ctx.state().git_manager->value;
  std::unique_lock open_lock(manager.open_lock());

  if (const char* refusal = check()) return std::unexpected(refusal);
  auto path = manager.current_repo_path();
  if (!path) return std::unexpected("No repository loaded");

  auto outcome = run_engine_body([&] { return body(*path); });
  if (!outcome) return std::unexpected(outcome.error());
  return Json(nullptr);
}

CommandResult reset(CommandContext& ctx) {
  const auto commit = ctx.arg<std::string>("commit");
  const auto mode_text = ctx.optional_arg<std::string>("mode").value_or("mixed");
  std::optional<git::ResetMode> mode;
  return run_reset(
      ctx,
      [&]() -> const char* {
        mode = git::parse_reset_mode(mode_text);
        return mode ? nullptr : git::kInvalidResetModeSentence;
      },
      [&](const std::string& repo) { return git::reset_to_commit(repo, commit, *mode); });
}

CommandResult reset_to_parent(CommandContext& ctx) {
  const auto steps = ctx.optional_arg<std::uint64_t>("n").value_or(1);
  const auto mode_text = ctx.optional_arg<std::string>("mode").value_or("mixed");
  std::optional<git::ResetMode> mode;
  return run_reset(
      ctx,
      [&]() -> const char* {
        mode = git::parse_reset_mode(mode_text);
        if (!mode) return git::kInvalidResetModeSentence;
        return steps == 0 ? git::kResetCountSentence : nullptr;
      },
      [&](const std::string& repo) { return git::reset_to_parent(repo, steps, *mode); });
}

const CommandRegistrar registered_reset("reset", reset);
const CommandRegistrar registered_reset_to_parent("reset_to_parent", reset_to_parent);

}  // namespace
}  // namespace ruvo::commands
