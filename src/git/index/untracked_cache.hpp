#pragma once
// git's untracked cache (the index extension "UNTR", set up by `git update-index --untracked-cache`), which libgit2
// 1.5 leaves out of every index it writes.
namespace ruvo::git {

// Whether the repository's index file holds the untracked cache now. False when the file cannot be read or parsed.
bool index_has_untracked_cache(git_repository* repo);

// After an index write of ours dropped it: has git add the cache again (`git update-index --untracked-cache`, empty;
// git's next status fills it), unless core.untrackedCache is false, when git's own write would have dropped it too.
// git takes index.lock itself, so the index must not be locked by the caller. A failure is only logged: the cache
// only speeds up git's status, and the work before it is complete.
void restore_untracked_cache(git_repository* repo);

// Held across an operation that writes the index with libgit2 (a checkout, a cherry-pick, a rebase's start, continue
// or abort), which git's own counterpart does without losing the cache: when the index held it on entry, the cache
// is added again on the way out, whatever the outcome. Declared after the repository handle and before any index
// lock of the operation, so that it ends first and with index.lock free.
#include "git/handles.hpp"
class UntrackedCacheKept {
 public:
  explicit UntrackedCacheKept(git_repository* repo) : repo_(repo), held_(index_has_untracked_cache(repo)) {}
  ~UntrackedCacheKept() {
    if (held_) restore_untracked_cache(repo_);
  }
  UntrackedCacheKept(const UntrackedCacheKept&) = delete;
  UntrackedCacheKept& operator=(const UntrackedCacheKept&) = delete;

 private:
  git_repository* repo_;
  bool held_;
};

}  // namespace ruvo::git
