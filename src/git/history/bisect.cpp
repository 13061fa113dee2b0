#include "git/history/bisect.hpp"

#include "git/git_manager.hpp"
#include "git/git_runner.hpp"
#include "git/preflight.hpp"
#include "base/result.hpp"

namespace ruvo::git {
namespace {

// One bisect subcommand, run only while a bisect is active: the probe is the only other git started.
GitResult<std::string> bisect_step(const std::string& worktree, const char* subcommand) {
  RUVO_ASSIGN_OR_RETURN(active, bisect_active(worktree));
  if (!*active) return std::unexpected(GitError::plain("No bisect is in progress"));
  return run_git(worktree, {"bisect", subcommand});
}

}  // namespace

GitResult<bool> bisect_active(const std::string& worktree) {
  RUVO_ASSIGN_OR_RETURN(probe, git_command_output(worktree, {"bisect", "log"}));
  return probe->success();
}

GitResult<std::string> bisect_start(const std::string& worktree, const std::string& bad_ref,
                                    const std::string& good_ref) {
  if (bad_ref.empty() || good_ref.empty()) {
    return std::unexpected(GitError::plain("Both bad and good revisions are required"));
  }
  {
    // The handle serves only the preflight; git does the rest and must not meet a handle of ours.
    RUVO_ASSIGN_OR_RETURN(repo, open_repo(worktree));
    RUVO_RETURN_IF_ERROR(ensure_no_operation_in_progress(repo->get(), "start a bisect"));
  }

  RUVO_ASSIGN_OR_RETURN(changes,
                        run_git(worktree, {"status", "--porcelain", "--untracked-files=all"}, GitText::parsed));
  if (!changes->empty()) return std::unexpected(GitError::plain("Commit or stash local changes before starting bisect"));

  RUVO_ASSIGN_OR_RETURN(active, bisect_active(worktree));
  if (*active) return std::unexpected(GitError::plain("A bisect is already in progress"));

  // git gets full ids, never the typed names: a name such as "-x" then cannot reach `bisect start` as an option.
  RUVO_ASSIGN_OR_RETURN(bad, resolve_commit_with_git(worktree, bad_ref));
  RUVO_ASSIGN_OR_RETURN(good, resolve_commit_with_git(worktree, good_ref));
  return run_git(worktree, {"bisect", "start", *bad, *good});
}

GitResult<std::string> bisect_mark(const std::string& worktree, bool good) {
  return bisect_step(worktree, good ? "good" : "bad");
}

GitResult<std::string> bisect_skip(const std::string& worktree) { return bisect_step(worktree, "skip"); }

GitResult<std::string> bisect_reset(const std::string& worktree) { return bisect_step(worktree, "reset"); }

}  // namespace ruvo::git
