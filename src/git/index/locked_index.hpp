#pragma once
// Changing the index safely beside other Git programs. index.lock is taken before the index is read and held until
// the changed index is in place, so a `git add` running at the same time either finishes before we read or waits
// for us: its work is never overwritten by a stale copy.
#include <chrono>
#include <functional>

#include "git/git_error.hpp"
#include "git/handles.hpp"

namespace ruvo::git {

// Takes index.lock (waiting a few seconds for another Git process to release it), reads the index as it is then,
// makes it the repository's index (so every open_index(repo) inside `change` sees it), runs `change`, and puts the
// result in place of the index. When `change` fails nothing is written. Other Git programs that honour index.lock
// wait or fail while `change` runs; it must not start one on this repository.
GitResult<void> update_index(git_repository* repo, const std::function<GitResult<void>(git_index*)>& change);

// Runs `inspect` while index.lock is held (taken as update_index takes it): no Git program that honours the lock
// changes the index meanwhile. Nothing is written.
GitResult<void> while_index_locked(git_repository* repo, const std::function<GitResult<void>()>& inspect);

// How long a held index.lock is waited for: Git programs hold it for milliseconds; a lock older than that is a
// crashed process's, which the user must clear.
inline constexpr std::chrono::seconds kIndexLockWait{3};

// The refusal when index.lock stays taken.
inline constexpr const char* kIndexLockedSentence =
    "Another Git process is changing the index (index.lock exists); retry when it has finished";

}  // namespace ruvo::git
