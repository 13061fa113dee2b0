#include "commands/repo_lease.hpp"
#include "app/app_state.hpp"
#include "git/git_manager.hpp"
#include "base/result.hpp"

namespace ruvo::commands {

ruvo::Result<RepoLease, std::string> RepoLease::acquire(CommandContext& ctx) {
  ctx.note_lease_taken();
  // Read-only commands share the operation lock: a reader stuck on a hanging filter or file holds up no other reader.
  RUVO_ASSIGN_OR_RETURN(held, ensure_expected_repo(ctx.state(), ctx.optional_arg<std::string>("expectedRepo"),
                                                    ctx.lock_policy() == LockPolicy::repo_read));
  auto& slot = *ctx.state().git_manager;
  RepoLease lease(std::move(*held), std::shared_lock(slot.mutex), slot.value);
  if (ctx.lock_policy() == LockPolicy::repo_write) lease.open_ = std::unique_lock(slot.value.open_lock());
  return lease;
}

std::optional<std::string> RepoLease::open_path() const { return manager_->current_repo_path(); }

ruvo::Result<std::string, std::string> RepoLease::require_open_path(const char* no_repo_sentence) const {
  auto path = open_path();
  if (!path) return std::unexpected(no_repo_sentence);
  return std::move(*path);
}

}  // namespace ruvo::commands
