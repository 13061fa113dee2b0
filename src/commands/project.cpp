// Project session: open (switch), close, stop watching, and create a repository.
//
// Opening and closing take a ticket from `switch_generation` before they wait for the operation lock, so of several
// requests queued behind a running command only the newest proceeds; the older ones answer "superseded".
#include <sys/stat.h>

#include <filesystem>
#include <limits>

#include "app/app_state.hpp"
#include "git/history/walk_cache.hpp"
#include "files/file_service.hpp"
#include "fs_watcher/file_watcher.hpp"
#include "runtime/fifo_mutex.hpp"
#include "commands/handlers.hpp"
#include "commands/repo_guard.hpp"
#include "commands/command_result.hpp"
#include "git/refs/branch_label.hpp"
#include "git/git_manager.hpp"
#include "git/repo_objects.hpp"
#include "ai/python_bridge.hpp"
#include "runtime/blocking.hpp"
#include "base/text.hpp"
#include "base/result.hpp"

namespace ruvo::commands {
namespace {

// Adds one to the counter (saturating) and answers the new value.
std::uint64_t take_ticket(std::atomic<std::uint64_t>& generation) {
  std::uint64_t current = generation.load();
  while (true) {
    // At the maximum the counter stays put: wrapping to 0 would give the newest request the lowest
    // ticket, and `take_switch_turn` would turn it away.
    const std::uint64_t next = current == std::numeric_limits<std::uint64_t>::max() ? current : current + 1;
    // A failed exchange, spurious ones included, reloads `current`, so the next round starts from
    // the fresh value. Two callers that both read 7 therefore leave with 8 and 9, never both with
    // 8.
    if (generation.compare_exchange_weak(current, next)) return next;
  }
}

// A switch or close: the ticket is taken on arrival, before waiting for the operation lock; a request overtaken by a
// newer one while it waited answers `superseded` instead of the lock.
ruvo::Result<runtime::FifoMutex::Holder, std::string> take_switch_turn(app::AppState& state, const char* superseded) {
  const std::uint64_t ticket = take_ticket(*state.switch_generation);
  auto operation = state.operation_lock->lock();
  // Example: A takes ticket 5 and waits, then B takes 6. When A gets the lock it loads 6, and 5 <
  // 6 refuses it; returning destroys `operation`, which lets B in, where 6 < 6 is false. The
  // counter must be read after the lock is held, or requests that arrived during the wait would be
  // missed.
  if (ticket < state.switch_generation->load()) return std::unexpected(superseded);
  return operation;
}

// Canonical form, or the path as given when it cannot be resolved (close and unwatch compare either way).
std::filesystem::path canonical_or_given(const std::string& path) {
  auto resolved = runtime::run_blocking([&] { return canonical_path(path); });
  // Two layers: the outer result tells whether the background task ran, the inner one whether the
  // path resolved. Failure of either falls back to the given text.
  if (resolved && *resolved) return std::filesystem::path(**resolved);
  return std::filesystem::path(path);
}

// Same components in the same order: a trailing "/", repeated "/" and "." after the first component do not count
// (paths that could not be resolved are compared as given).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto components = [](const std::filesystem::path& p) {
    std::vector<std::string> parts;
    for (const auto& c : p) {
      // Iterating "/a/./b/" yields "/", "a", ".", "b" and an empty last part, which reduces to the
      // same list as "/a/b". A leading "." is kept, so "./a" and "a" differ, and ".." is compared
      // literally.
      if (c.empty() || (c == "." && !parts.empty())) continue;
      parts.push_back(c.string());
    }
    return parts;
  };
  return components(a) == components(b);
}

// Puts the previous repository back after a failed switch (or closes the engine when none was open).
git::GitResult<void> roll_back(app::AppState& state, const std::optional<std::string>& previous) {
  // Takes the slot exclusively, so a caller must have let go of its own `git_manager` lock first.
  // The slot comes before the open lock, the same order as in `RepoLease::acquire`.
  std::unique_lock lock(state.git_manager->mutex);
  std::lock_guard open_lock(state.git_manager->value.open_lock());
  state.walk_cache->clear();
  if (previous) return state.git_manager->value.open_repository(*previous);
  state.git_manager->value.close_repository();
  return {};
}

// The name is the last real component: "/srv/app/" gives "app", and "/" alone gives an empty name.
// Path and name are converted lossily because JSON text must be valid UTF-8 while a file name may
// hold any bytes. A missing label becomes null.
Json project_info(const std::string& root, const std::optional<std::string>& label) {
  const std::filesystem::path path(root);
  std::string name;
  for (const auto& component : path) {
    if (!component.empty() && component != "/") name = component.string();
  }
  return Json{{"path", text::to_utf8_lossy(root)},
              {"name", text::to_utf8_lossy(name)},
              {"git_branch", json_or_null(label)}};
}

}  // namespace

// Works in two phases under the operation lock. Up to the start of the watch a step can fail, and
// once the new repository's path is known a failure goes through `roll_back`. The file service,
// the change callback and the AI client are touched only after that, and no later step returns an
// error.
CommandResult initialize_project(CommandContext& ctx) {
  const auto path = ctx.arg<std::string>("path");
  app::AppState& state = ctx.state();
  RUVO_ASSIGN_OR_RETURN(operation, take_switch_turn(state, "Repository switch superseded by a newer request"));

  struct stat info {};
  // `c_str()` ends at the first NUL, so without the check `stat` would test a shorter path than
  // the one given. `stat` follows links, so a dangling link is refused too.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0) {
    return std::unexpected("Path does not exist");
  }

  // Remembered before the open below replaces it, as `roll_back` needs it; empty means there was
  // nothing open to return to.
  std::optional<std::string> previous;
  {
    std::shared_lock lock(state.git_manager->mutex);
    previous = state.git_manager->value.current_repo_path();
  }
  std::optional<std::string> opened;
  {
    // The exclusive hold waits for each lease that still has the slot shared, so no command sees
    // the engine change repositories halfway.
    std::unique_lock lock(state.git_manager->mutex);
    std::lock_guard open_lock(state.git_manager->value.open_lock());
    if (auto result = state.git_manager->value.open_repository(path); !result) {
      return std::unexpected(result.error().display());
    }
    state.walk_cache->clear();
    // From here on the engine's own path is used and not the argument, since the two can be
    // spelled differently.
    opened = state.git_manager->value.current_repo_path();
    if (!opened) return std::unexpected("Git repository path was not initialized");
  }

  auto resolved = runtime::run_blocking([&] { return canonical_path(*opened); });
  std::string root;
  if (!resolved || !*resolved) {
    // An outer value here means the task ran and the path did not resolve, so the inner error
    // holds the reason; otherwise the task itself failed.
    const std::string reason = resolved ? resolved->error() : resolved.error();
    if (auto restored = roll_back(state, previous); !restored) {
      return std::unexpected(fmt::format("Could not resolve repository root: {}. Could not restore the previous repository: {}",
                                         reason, restored.error().display()));
    }
    return std::unexpected(fmt::format("Could not resolve repository root: {}", reason));
  }
  root = **resolved;

  {
    std::lock_guard watcher_lock(state.file_watcher->mutex);
    if (auto watched = state.file_watcher->value->watch(root); !watched) {
      if (auto restored = roll_back(state, previous); !restored) {
        return std::unexpected(fmt::format("Could not watch the new repository: {}. Could not restore the previous repository: {}",
                                           watched.error().message, restored.error().display()));
      }
      return std::unexpected(watched.error().message);
    }
  }

  // Set only after the watch has started, so both `roll_back` exits above leave the file service
  // on its earlier root.
  state.file_service->set_project_root(root);

  {
    std::lock_guard watcher_lock(state.file_watcher->mutex);
    (void)state.file_watcher->value->set_callback(fs_watcher::file_changes_emitter(ctx.events_handle()));
  }

  {
    std::lock_guard bridge_lock(state.ai_bridge->mutex);
    // The notice is skipped when there is no client or when the client is a gateway.
    if (const auto& client = state.ai_bridge->value; client && !client->is_gateway()) {
      client->notify_project_loaded(root);
    }
  }

  // The branch label is optional: a failed task or lookup leaves it empty and the project still
  // opens, with `git_branch` null.
  std::optional<std::string> label;
  {
    std::shared_lock lock(state.git_manager->mutex);
    if (auto engine_path = state.git_manager->value.current_repo_path()) {
      auto result = runtime::run_blocking([&] { return git::current_branch_label(*engine_path); });
      if (result && *result) label = **result;
    }
  }
  return project_info(root, label);
}

CommandResult close_project(CommandContext& ctx) {
  const auto expected_path = ctx.arg<std::string>("expectedPath");
  app::AppState& state = ctx.state();
  RUVO_ASSIGN_OR_RETURN(operation, take_switch_turn(state, "Repository close superseded by a newer request"));

  std::optional<std::string> open;
  {
    std::shared_lock lock(state.git_manager->mutex);
    open = state.git_manager->value.current_repo_path();
  }
  // With nothing open, `expectedPath` is not compared; the file service's root is still cleared
  // and the close counts as done.
  if (!open) {
    state.file_service->clear_project_root();
    return Json(nullptr);
  }
  if (!same_path(canonical_or_given(expected_path), canonical_or_given(*open))) {
    return std::unexpected("Repository close cancelled because the active repository changed");
  }
  {
    std::lock_guard watcher_lock(state.file_watcher->mutex);
    // The watch stops before the engine closes, so a failure here returns with the repository
    // still open and the file root unchanged.
    if (auto stopped = state.file_watcher->value->unwatch_path(*open); !stopped) {
      return std::unexpected(fmt::format("Could not stop watching the repository: {}", stopped.error().message));
    }
  }
  {
    std::unique_lock lock(state.git_manager->mutex);
    std::lock_guard open_lock(state.git_manager->value.open_lock());
    state.git_manager->value.close_repository();
    state.walk_cache->clear();
  }
  state.file_service->clear_project_root();
  return Json(nullptr);
}

CommandResult unwatch_project(CommandContext& ctx) {
  const auto path = ctx.arg<std::string>("path");
  app::AppState& state = ctx.state();
  // Waits its turn without taking a ticket, so an unwatch does not supersede a queued switch or
  // close.
  auto operation = state.operation_lock->lock();
  const auto resolved = canonical_or_given(path);
  std::shared_lock manager_lock(state.git_manager->mutex);
  if (auto open = state.git_manager->value.current_repo_path()) {
    // The open repository keeps its watch: the answer is false and the watcher is not touched.
    // Both sides are canonicalized first, so a link to the open repository counts as the same one.
    if (same_path(resolved, canonical_or_given(*open))) return Json(false);
  }
  std::lock_guard watcher_lock(state.file_watcher->mutex);
  auto removed = state.file_watcher->value->unwatch_path(resolved);
  if (!removed) return std::unexpected(removed.error().message);
  return Json(*removed);
}

// Takes neither the operation lock nor a lease and leaves the open project as it is; opening the
// new repository is a separate `initialize_project` call.
CommandResult init_repository(CommandContext& ctx) {
  const auto path = ctx.arg<std::string>("path");
  return run_engine_body([&] { return git::init_repository(path); });
}

}  // namespace ruvo::commands
