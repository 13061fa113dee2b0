#pragma once
// git's untracked cache (the index extension "UNTR", set up by `git update-index --untracked-cache`), which libgit2
// 1.5 leaves out of every index it writes.
#include <git2.h>

namespace ruvo::git {

// Whether the repository's index file holds the untracked cache now. False when the file cannot be read or parsed.
bool index_has_untracked_cache(git_repository* repo);

// After an index write of ours dropped it: has git add the cache again (`git update-index --untracked-cache`, empty;
// git's next status fills it), unless core.untrackedCache is false, when git's own write would have dropped it too.
// git takes index.lock itself, so the index must not be locked by the caller. A failure is only logged: the cache
// only speeds up git's status, and the work before it is complete.
void restore_untracked_cache(git_repository* repo);

}  // namespace ruvo::git
