// The terminal panel's commands: one shell command line run to its end, and the user's own terminal opened on the
// repository.
//
// run_in_terminal is repository-bound only when the page names its repository: then it passes the guard (and reads
// the open path under it), but leaves every lock before the shell starts, so a command that runs for half a minute
// never holds up the Git commands the page sends meanwhile. Without expectedRepo it takes no lock at all.
#include <sys/stat.h>

#include <fmt/core.h>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "app/app_state.hpp"
#include "git/git_manager.hpp"
#include "commands/handlers.hpp"
#include "commands/repo_lease.hpp"
#include "platform/terminal_launcher.hpp"
#include "runtime/blocking.hpp"
#include "terminal/shell_runner.hpp"
#include "base/text.hpp"
#include "base/result.hpp"

namespace ruvo::commands {
namespace {

std::optional<std::string> open_repository_path(app::AppState& state) {
  std::shared_lock lock(state.git_manager->mutex);
  return state.git_manager->value.current_repo_path();
}

// The folder a command runs in: the page's `cwd` as given, else the open repository (read under the guard when the
// call passed it).
ruvo::Result<std::string, std::string> command_folder(CommandContext& ctx, const std::optional<std::string>& cwd,
                                                       bool guarded) {
  std::optional<RepoLease> lease;
  if (guarded) {
    RUVO_ASSIGN_OR_RETURN(acquired, RepoLease::acquire(ctx));
    lease.emplace(std::move(*acquired));
  }
  if (cwd) return *cwd;
  auto open = lease ? lease->open_path() : open_repository_path(ctx.state());
  if (!open) return std::unexpected("No repository loaded: pass an explicit cwd or open a repository first");
  return std::move(*open);
}  // the lease, when there was one, ends here: before the command starts

bool is_directory(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

CommandResult run_in_terminal(CommandContext& ctx) {
  const auto command = ctx.arg<std::string>("command");
  const auto cwd = ctx.optional_arg<std::string>("cwd");
  const bool guarded = ctx.optional_arg<std::string>("expectedRepo").has_value();
  if (!guarded) ctx.note_runs_unbound();
  if (text::trim(command).empty()) return std::unexpected("Empty command");  // the line itself runs untrimmed

  RUVO_ASSIGN_OR_RETURN(folder, command_folder(ctx, cwd, guarded));
  auto outcome = runtime::run_blocking(
      [&] { return terminal::run_shell_command(command, *folder, terminal::command_time_limit()); });
  if (!outcome) return std::unexpected(runtime::task_join_error(outcome.error()));
  if (!*outcome) return std::unexpected(outcome->error());
  return terminal::to_json(**outcome);
}

CommandResult open_external_terminal(CommandContext& ctx) {
  // The lease (required expectedRepo) is held until the emulator has been started.
  RUVO_ASSIGN_OR_RETURN(lease, RepoLease::acquire(ctx));
  RUVO_ASSIGN_OR_RETURN(repo, lease->require_open_path("Open a repository first"));

  auto outcome = runtime::run_blocking([&]() -> CommandResult {
    if (!is_directory(*repo)) return std::unexpected(fmt::format("Repository directory does not exist: {}", *repo));
    auto launched = platform::open_terminal(*repo);
    if (launched) return Json(nullptr);
    if (launched.error().none_found()) {
      return std::unexpected("Could not open Terminal: no terminal emulator found (set TERMINAL)");
    }
    return std::unexpected(
        fmt::format("Could not open Terminal: {}", text::os_error_text(launched.error().start_error.value())));
  });
  if (!outcome) return std::unexpected(runtime::task_join_error(outcome.error()));
  return *outcome;
}

}  // namespace ruvo::commands
