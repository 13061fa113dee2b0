#pragma once
// What a repository-bound command holds while it works, taken according to its table row's lock policy:
//   the operation lock (through the expected-repository guard `ensure_expected_repo`; shared for
//   `LockPolicy::repo_read`, exclusive otherwise), then `git_manager` held
//   shared (a project switch, which takes it exclusively, waits), then for `LockPolicy::repo_write` the engine's
//   open lock. Everything is released, innermost first, when the lease goes out of scope, on every path.
//
// Handlers read their arguments first, then acquire the lease, then read the open path through it, so argument errors
// come before any lock and the guard's sentences before any check of the handler's own:
//
//   CommandResult commit(CommandContext& ctx) {
//     auto request = ...;                                  // arguments
//     RUVO_ASSIGN_OR_RETURN(lease, RepoLease::acquire(ctx));  // guard and locks
//     if (blank(request.message)) return std::unexpected("...");  // a check between the guard and the open path
//     RUVO_ASSIGN_OR_RETURN(repo, lease->require_open_path());  // "No repository loaded" when none is open
//     return run_engine_body([&] { return git::commit(*repo, request); });
//   }
//
// Most handlers need none of that and call `run_repo_command`.
#include <expected>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "commands/command.hpp"
#include "commands/repo_guard.hpp"
#include "commands/command_result.hpp"
#include "git/git_manager.hpp"
#include "runtime/fifo_mutex.hpp"
#include "base/result.hpp"

namespace ruvo::commands {

inline constexpr const char* kNoRepositoryLoaded = "No repository loaded";

class RepoLease {
 public:
  // Reads `expectedRepo` (an argument error throws as any other), passes the guard and takes the locks of the
  // context's policy (`LockPolicy::none` is served like repo_read). On a refusal nothing stays held.
  static ruvo::Result<RepoLease, std::string> acquire(CommandContext& ctx);

  RepoLease(RepoLease&&) noexcept = default;
  RepoLease& operator=(RepoLease&&) noexcept = default;

  // The open work tree as the engine stores it (absolute, ending in "/"), read now under the lease; none when no
  // repository is open (a global configuration write may go on without one).
  std::optional<std::string> open_path() const;
  // The open work tree, or `no_repo_sentence` as the error.
  ruvo::Result<std::string, std::string> require_open_path(const char* no_repo_sentence = kNoRepositoryLoaded) const;

  git::GitManager& manager() const { return *manager_; }
  bool holds_open_lock() const { return open_.owns_lock(); }

 private:
  RepoLease(runtime::FifoMutex::Holder operation, std::shared_lock<std::shared_mutex> shared, git::GitManager& manager)
      : operation_(std::move(operation)), shared_(std::move(shared)), manager_(&manager) {}

  // Declared outermost first: members are destroyed in reverse order, so the locks are released innermost first.
  runtime::FifoMutex::Holder operation_;
  std::shared_lock<std::shared_mutex> shared_;
  git::GitManager* manager_;
  std::unique_lock<std::mutex> open_;
};

// The standard handler sequence after the arguments were read: the lease, the open path (or `no_repo_sentence`),
// and the blocking body's answer. `body(const std::string& repo_path)` returns git::GitResult<T> for any T that
// `answer` converts (void and records included).
template <typename F>
CommandResult run_repo_command(CommandContext& ctx, F&& body, const char* no_repo_sentence = kNoRepositoryLoaded) {
  RUVO_ASSIGN_OR_RETURN(lease, RepoLease::acquire(ctx));
  RUVO_ASSIGN_OR_RETURN(path, lease->require_open_path(no_repo_sentence));
  return run_engine_body([&] { return body(*path); });
}

}  // namespace ruvo::commands
