#pragma once
// Bisect, driven entirely by the `git` program: git keeps the bisect state in the Git directory, and whether a bisect
// is active is asked of git anew every time (`git bisect log` succeeds exactly while one is). Each step answers what
// git printed on standard output, trimmed; git's report on standard error alone gives "".
#include <string>

#include "git/git_error.hpp"

namespace ruvo::git {

// True while `git bisect log` exits with status 0. Fails only when git cannot be started. Blocking.
GitResult<bool> bisect_active(const std::string& worktree);

// `bad_ref` and `good_ref` are revisions as git reads them (already trimmed by the caller). Refuses empty revisions
// before anything runs, then an operation in progress, local changes (untracked files included, ignored ones not)
// and an active bisect; both revisions are resolved to full commit ids (bad first) before `git bisect start`.
GitResult<std::string> bisect_start(const std::string& worktree, const std::string& bad_ref,
                                    const std::string& good_ref);

// `git bisect good` (good true) or `git bisect bad`, only while a bisect is active.
GitResult<std::string> bisect_mark(const std::string& worktree, bool good);
GitResult<std::string> bisect_skip(const std::string& worktree);
GitResult<std::string> bisect_reset(const std::string& worktree);

}  // namespace ruvo::git
