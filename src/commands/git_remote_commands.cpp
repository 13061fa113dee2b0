// The remote commands: the listing, and the five configuration changes. A change that stores a URL checks it with the
// remote URL rule right after the guard (under the open lock), before the open repository is looked at, so a refused
// URL touches nothing. None of them runs the operation preflight: remotes may be changed during a merge or rebase.
#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "git/remote_url.hpp"
#include "git/transfer/remotes.hpp"

namespace ruvo::commands {
namespace {

// Lease (guard and locks), the URL rule for `url` when there is one to store, the open path, then the body.
template <typename F>
CommandResult change_remotes(CommandContext& ctx, const std::string* url, F&& body) {
  RUVO_ASSIGN_OR_RETURN(lease, RepoLease::acquire(ctx));
  if (url != nullptr) {
    RUVO_RETURN_IF_ERROR(git::validate_remote_url(*url));
  }
  RUVO_ASSIGN_OR_RETURN(repo, lease->require_open_path());
  return run_engine_body([&] { return body(*repo); });
}

}  // namespace

CommandResult list_remotes(CommandContext& ctx) {
  return run_repo_command(ctx, [](const std::string& repo) { return git::list_remotes(repo); });
}

CommandResult add_remote(CommandContext& ctx) {
  const auto name = ctx.arg<std::string>("name");
  const auto url = ctx.arg<std::string>("url");
  return change_remotes(ctx, &url, [&](const std::string& repo) { return git::add_remote(repo, name, url); });
}

CommandResult remove_remote(CommandContext& ctx) {
  const auto name = ctx.arg<std::string>("name");
  return change_remotes(ctx, nullptr, [&](const std::string& repo) { return git::remove_remote(repo, name); });
}

CommandResult rename_remote(CommandContext& ctx) {
  const auto old_name = ctx.arg<std::string>("oldName");
  const auto new_name = ctx.arg<std::string>("newName");
  return change_remotes(ctx, nullptr,
                        [&](const std::string& repo) { return git::rename_remote(repo, old_name, new_name); });
}

CommandResult set_remote_url(CommandContext& ctx) {
  const auto name = ctx.arg<std::string>("name");
  const auto url = ctx.arg<std::string>("url");
  return change_remotes(ctx, &url, [&](const std::string& repo) { return git::set_remote_url(repo, name, url); });
}

CommandResult set_remote_push_url(CommandContext& ctx) {
  const auto name = ctx.arg<std::string>("name");
  const auto url = ctx.optional_arg<std::string>("url");  // null or absent: remove the push URL
  return change_remotes(ctx, url ? &*url : nullptr,
                        [&](const std::string& repo) { return git::set_remote_push_url(repo, name, url); });
}

}  // namespace ruvo::commands
