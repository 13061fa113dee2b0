// The tag commands. None runs the operation preflight; the three that write are repo_write in the command table, so
// their lease holds the open lock.
#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "git/refs/tags.hpp"

namespace ruvo::commands {

CommandResult list_tags(CommandContext& ctx) {
  return run_repo_command(ctx, [](const std::string& repo) { return git::list_tags(repo); });
}

CommandResult create_lightweight_tag(CommandContext& ctx) {
  const auto name = ctx.arg<std::string>("name");
  const auto target = git::tag_target_or_head(ctx.optional_arg<std::string>("target"));
  return run_repo_command(ctx, [&](const std::string& repo) { return git::create_lightweight_tag(repo, name, target); });
}

CommandResult create_annotated_tag(CommandContext& ctx) {
  const auto name = ctx.arg<std::string>("name");
  const auto message = ctx.arg<std::string>("message");
  const auto target = git::tag_target_or_head(ctx.optional_arg<std::string>("target"));
  return run_repo_command(
      ctx, [&](const std::string& repo) { return git::create_annotated_tag(repo, name, message, target); });
}

CommandResult delete_tag(CommandContext& ctx) {
  const auto name = ctx.arg<std::string>("name");
  return run_repo_command(ctx, [&](const std::string& repo) { return git::delete_tag(repo, name); });
}

}  // namespace ruvo::commands
