// Bisect, stepped by git itself. All five commands hold the open lock, the status probe included, so no other
// repository-changing command runs between a probe and the step it guards.
#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "git/history/bisect.hpp"
#include "base/text.hpp"

namespace ruvo::commands {

CommandResult bisect_status(CommandContext& ctx) {
  return run_repo_command(ctx, [](const std::string& repo) { return git::bisect_active(repo); });
}

CommandResult bisect_start(CommandContext& ctx) {
  // Unicode white space too: a revision pasted with an ideographic space is still the revision.
  const auto bad = text::trim(ctx.arg<std::string>("badRef"));
  const auto good = text::trim(ctx.arg<std::string>("goodRef"));
  return run_repo_command(ctx, [&](const std::string& repo) { return git::bisect_start(repo, bad, good); });
}

CommandResult bisect_mark(CommandContext& ctx) {
  const auto good = ctx.arg<bool>("good");
  return run_repo_command(ctx, [&](const std::string& repo) { return git::bisect_mark(repo, good); });
}

CommandResult bisect_skip(CommandContext& ctx) {
  return run_repo_command(ctx, [](const std::string& repo) { return git::bisect_skip(repo); });
}

CommandResult bisect_reset(CommandContext& ctx) {
  return run_repo_command(ctx, [](const std::string& repo) { return git::bisect_reset(repo); });
}

}  // namespace ruvo::commands
