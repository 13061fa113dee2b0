#pragma once
// Racily clean index entries judged as git judges them. A file rewritten with the same size in the clock tick its
// entry was recorded in keeps stat data that matches the entry; only the entry's time, no older than the index
// file's, tells that its content must be compared. git (as distributions build it, without nanosecond times)
// compares those times in whole seconds; libgit2 1.5 compares them to the nanosecond and trusts an entry recorded
// earlier within the index's second. On a work tree with whole-second times (or files that tar, rsync -t, cp -p or
// touch -d stamped in whole seconds) every entry is that early, and a same-size rewrite stays unseen until the
// file's stat data changes again.
#include <sys/stat.h>

#include <ctime>
#include <optional>

struct git_index;

namespace ruvo::git {

// Moves, in memory, the recorded mtime of every stage-0 file and link entry that git takes for racily clean and
// libgit2 does not, and whose file below `workdir` still has the recorded size and mtime (what libgit2 would trust),
// up to `index_mtime`, the time of the index file `index` was read from. libgit2 then compares those files' content
// as git does, and its index writer drops the recorded size of those that changed ("smudging"), as git's drops it.
// A kept entry's recorded nanoseconds are no longer its file's, which git ignores and libgit2 settles by one hash.
// Nothing happens without a work tree (`workdir` null).
void mark_racily_clean_entries(git_index* index, const struct timespec& index_mtime, const char* workdir);

// The time of the index file at `path` that a read between `before` (its stat data then) and now loaded: its mtime,
// when it is still that file unchanged (device, inode, size, mtime). None when it changed or is gone.
std::optional<struct timespec> mtime_if_unchanged(const char* path, const struct stat& before);

}  // namespace ruvo::git
