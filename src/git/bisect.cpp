#include "git/bisect.hpp"

#include "git/git_manager.hpp"
#include "git/git_runner.hpp"
#include "git/preflight.hpp"

namespace ruvo::git {
namespace {

// One bisect subcommand, run only while a bisect is active: the probe is the only other git started.
GitResult<std::string> bisect_step(const std::string& worktree, const char* subcommand) {
  auto active = bisect_active(worktree);
  if (!active) return std::unexpected(std::move(active.error()));
  if (!*active) return std::unexpected(GitError::plain("No bisect is in progress"));
  return run_git(worktree, {"bisect", subcommand});
}

}  // namespace

GitResult<bool> bisect_active(const std::string& worktree) {
  auto probe = git_command_output(worktree, {"bisect", "log"});
  if (!probe) return std::unexpected(std::move(probe.error()));
  return probe->success();
}

GitResult<std::string> bisect_start(const std::string& worktree, const std::string& bad_ref,
                                    const std::string& good_ref) {
  if (bad_ref.empty() || good_ref.empty()) {
    return std::unexpected(GitError::plain("Both bad and good revisions are required"));
  }
  {
    // The handle serves only the preflight; git does the rest and must not meet a handle of ours.
    auto repo = open_repo(worktree);
    if (!repo) return std::unexpected(std::move(repo.error()));
    if (auto ready = ensure_no_operation_in_progress(repo->get(), "start a bisect"); !ready) {
      return std::unexpected(std::move(ready.error()));
    }
  }

  auto changes = run_git(worktree, {"status", "--porcelain", "--untracked-files=all"}, GitText::parsed);
  if (!changes) return std::unexpected(std::move(changes.error()));
  if (!changes->empty()) return std::unexpected(GitError::plain("Commit or stash local changes before starting bisect"));

  auto active = bisect_active(worktree);
  if (!active) return std::unexpected(std::move(active.error()));
  if (*active) return std::unexpected(GitError::plain("A bisect is already in progress"));

  // git gets full ids, never the typed names: a name such as "-x" then cannot reach `bisect start` as an option.
  auto bad = resolve_commit_with_git(worktree, bad_ref);
  if (!bad) return std::unexpected(std::move(bad.error()));
  auto good = resolve_commit_with_git(worktree, good_ref);
  if (!good) return std::unexpected(std::move(good.error()));
  return run_git(worktree, {"bisect", "start", *bad, *good});
}

GitResult<std::string> bisect_mark(const std::string& worktree, bool good) {
  return bisect_step(worktree, good ? "good" : "bad");
}

GitResult<std::string> bisect_skip(const std::string& worktree) { return bisect_step(worktree, "skip"); }

GitResult<std::string> bisect_reset(const std::string& worktree) { return bisect_step(worktree, "reset"); }

}  // namespace ruvo::git
