#pragma once
// The preflight of every operation that integrates other changes into the checked-out branch (merge, cherry-pick,
// revert, interactive rebase, pull, a branch made from a stash): nothing conflicted, nothing changed, nothing untracked.
#include "git/git_error.hpp"
#include "git/handles.hpp"

namespace ruvo::git {

// Refuses with "Cannot integrate changes while the index has unresolved conflicts. ..." (checked first), or "Cannot
// integrate changes: working tree, index, or untracked files have changes". Ignored files do not count. The index
// is re-read from disk first, so a git child run earlier on the same handle is seen.
GitResult<void> ensure_ready_to_integrate(git_repository* repo);

}  // namespace ruvo::git
