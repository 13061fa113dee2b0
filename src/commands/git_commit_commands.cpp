// The commit command. It follows the usual repository-bound sequence, except that the message is checked right after
// the guard, before the open repository is even looked at.
#include <mutex>
#include <shared_mutex>

#include "commands/command.hpp"
#include "commands/repo_guard.hpp"
#include "git/commit.hpp"
#include "runtime/blocking.hpp"

namespace ruvo::commands {
namespace {

CommandResult commit(CommandContext& ctx) {
  git::CommitRequest request;
  request.message = ctx.arg<std::string>("message");
  request.author_name = ctx.optional_arg<std::string>("authorName");
  request.author_email = ctx.optional_arg<std::string>("authorEmail");
  request.amend = ctx.optional_arg<bool>("amend").value_or(false);
  request.sign_commit = ctx.optional_arg<bool>("signCommit");
  request.signoff = ctx.optional_arg<bool>("signoff").value_or(false);

  auto held = ensure_expected_repo(ctx.state(), ctx.optional_arg<std::string>("expectedRepo"));
  if (!held) return std::unexpected(held.error());
  std::shared_lock manager_lock(ctx.state().git_manager->mutex);

  if (git::is_blank_commit_message(request.message)) {
    return std::unexpected("Commit message cannot be empty or whitespace-only");
  }

  auto& manager = ctx.state().git_manager->value;
  std::unique_lock open_lock(manager.open_lock());
  auto path = manager.current_repo_path();
  if (!path) return std::unexpected("No repository loaded");

  auto outcome = run_engine_body([&] { return git::commit(*path, request); });
  if (!outcome) return std::unexpected(outcome.error());
  return Json(std::move(*outcome));
}

const CommandRegistrar registered_commit("commit", commit);

}  // namespace
}  // namespace ruvo::commands
