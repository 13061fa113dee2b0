/*
 * Decides whether a command may run against the repository that is open now. The operation lock is
 * taken first and both paths are resolved under it, so the open repository cannot be switched
 * between the comparison and the command's work. Each resolution runs as a blocking task, and a
 * task that fails is reported apart from a path that does not resolve. The lock travels back to
 * the caller inside the result.
 */
#include "commands/repo_guard.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "app/app_state.hpp"
#include "git/git_manager.hpp"
#include "runtime/fifo_mutex.hpp"
#include "platform/canonical_path.hpp"
#include "runtime/blocking.hpp"
#include "base/text.hpp"
#include "base/result.hpp"

namespace ruvo::commands {

ruvo::Result<std::string, std::string> canonical_path(const std::string& path) {
  // realpath would stop at a NUL byte and resolve a different, shorter path.
  if (path.find('\0') != std::string::npos) return std::unexpected("file name contained an unexpected NUL byte");
  auto resolved = platform::canonical_path(path);
  if (!resolved) return std::unexpected(text::os_error_text(resolved.error().value()));
  return std::move(*resolved);
}

ruvo::Result<runtime::FifoMutex::Holder, std::string> ensure_expected_repo(
    app::AppState& state, const std::optional<std::string>& expected_repo, bool shared) {
  auto held = shared ? state.operation_lock->lock_shared() : state.operation_lock->lock();
  // Checked with the lock already held; this and each later refusal destroys `held` on return,
  // which frees the lock.
  if (!expected_repo) return std::unexpected("Repository identity is required for this operation");

  auto expected = runtime::run_blocking([&] { return canonical_path(*expected_repo); });
  if (!expected) return std::unexpected("Expected repository is no longer available: background task failed");
  if (!*expected) return std::unexpected(fmt::format("Expected repository is no longer available: {}", expected->error()));

  std::optional<std::string> open;
  {
    // The slot is held just long enough to copy the path, so resolving it below does not keep the
    // slot locked.
    std::shared_lock lock(state.git_manager->mutex);
    open = state.git_manager->value.current_repo_path();
  }
  if (!open) return std::unexpected("No repository is open");

  auto active = runtime::run_blocking([&] { return canonical_path(*open); });
  if (!active) return std::unexpected("Could not resolve active repository: background task failed");
  if (!*active) return std::unexpected(fmt::format("Could not resolve active repository: {}", active->error()));

  // Canonical paths carry no trailing "/" and no "." or "..", so equal components means equal text.
  if (**expected != **active) return std::unexpected("Operation cancelled because the active repository changed");
  return held;
}

}  // namespace ruvo::commands
