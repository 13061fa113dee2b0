// The reset commands. Their lease holds the open lock (repo_write) before they check the mode, the count and the open
// repository, in that order, so a refused call has changed nothing and no other repository change runs meanwhile.
#include <cstdint>
#include <optional>

#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "git/refs/reset.hpp"
#include "base/result.hpp"

namespace ruvo::commands {
namespace {

ruvo::Result<git::ResetMode, std::string> reset_mode(const std::optional<std::string>& text) {
  auto mode = git::parse_reset_mode(text.value_or("mixed"));
  if (!mode) return std::unexpected(git::kInvalidResetModeSentence);
  return *mode;
}

}  // namespace

CommandResult reset(CommandContext& ctx) {
  const auto commit = ctx.arg<std::string>("commit");
  const auto mode_text = ctx.optional_arg<std::string>("mode");

  RUVO_ASSIGN_OR_RETURN(lease, RepoLease::acquire(ctx));
  RUVO_ASSIGN_OR_RETURN(mode, reset_mode(mode_text));
  RUVO_ASSIGN_OR_RETURN(repo, lease->require_open_path());
  return run_engine_body([&] { return git::reset_to_commit(*repo, commit, *mode); });
}

CommandResult reset_to_parent(CommandContext& ctx) {
  const auto steps = ctx.optional_arg<std::uint64_t>("n").value_or(1);
  const auto mode_text = ctx.optional_arg<std::string>("mode");

  RUVO_ASSIGN_OR_RETURN(lease, RepoLease::acquire(ctx));
  RUVO_ASSIGN_OR_RETURN(mode, reset_mode(mode_text));
  if (steps == 0) return std::unexpected(git::kResetCountSentence);
  RUVO_ASSIGN_OR_RETURN(repo, lease->require_open_path());
  return run_engine_body([&] { return git::reset_to_parent(*repo, steps, *mode); });
}

}  // namespace ruvo::commands
