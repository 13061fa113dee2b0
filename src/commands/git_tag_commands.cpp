// The tag commands. None runs the operation preflight; the three that write hold the engine's open lock.
#include "commands/command.hpp"
#include "commands/repo_guard.hpp"
#include "git/tags.hpp"

namespace ruvo::commands {
namespace {

CommandResult list_tags(CommandContext& ctx) {
  return run_repo_command(ctx, {}, [](const std::string& repo) -> git::GitResult<Json> {
    auto tags = git::list_tags(repo);
    if (!tags) return std::unexpected(tags.error());
    Json out = Json::array();
    for (const auto& tag : *tags) out.push_back(git::to_json(tag));
    return out;
  });
}

CommandResult create_lightweight_tag(CommandContext& ctx) {
  const auto name = ctx.arg<std::string>("name");
  const auto target = git::tag_target_or_head(ctx.optional_arg<std::string>("target"));
  return run_repo_command(ctx, {.hold_open_lock = true}, [&](const std::string& repo) -> git::GitResult<Json> {
    auto id = git::create_lightweight_tag(repo, name, target);
    if (!id) return std::unexpected(id.error());
    return Json(*id);
  });
}

CommandResult create_annotated_tag(CommandContext& ctx) {
  const auto name = ctx.arg<std::string>("name");
  const auto message = ctx.arg<std::string>("message");
  const auto target = git::tag_target_or_head(ctx.optional_arg<std::string>("target"));
  return run_repo_command(ctx, {.hold_open_lock = true}, [&](const std::string& repo) -> git::GitResult<Json> {
    auto id = git::create_annotated_tag(repo, name, message, target);
    if (!id) return std::unexpected(id.error());
    return Json(*id);
  });
}

CommandResult delete_tag(CommandContext& ctx) {
  const auto name = ctx.arg<std::string>("name");
  return run_repo_command(ctx, {.hold_open_lock = true}, [&](const std::string& repo) -> git::GitResult<Json> {
    if (auto deleted = git::delete_tag(repo, name); !deleted) return std::unexpected(deleted.error());
    return Json(nullptr);
  });
}

const CommandRegistrar registered_list_tags("list_tags", list_tags);
const CommandRegistrar registered_create_lightweight_tag("create_lightweight_tag", create_lightweight_tag);
const CommandRegistrar registered_create_annotated_tag("create_annotated_tag", create_annotated_tag);
const CommandRegistrar registered_delete_tag("delete_tag", delete_tag);

}  // namespace
}  // namespace ruvo::commands
