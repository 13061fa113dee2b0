#pragma once
// Keeping the index's stat data fresh, the way `git status` does: files whose stat data changed but whose content
// did not are hashed once, and the refreshed index is written back when that is safe, so that later calls compare
// stat data only.
#include <git2.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "git/git_error.hpp"
#include "git/handles.hpp"
#include "git/index/index_file.hpp"
#include "platform/unique_fd.hpp"

namespace ruvo::git {

// A process killed during a status or an index update leaves its private copy behind, and the copy keeps a replaced
// index's blocks allocated. This removes the copies of `index_path` (of whichever process: process ids say nothing
// across pid namespaces) that no process holds a lock on and that were not changed for `min_age_seconds`; link()
// does it with kAbandonedAfterSeconds, at most once per that time for each index. A copy in use is locked from its
// creation on (lock_private_copy); a file libgit2 writes under its name later is protected by its age alone.
void remove_abandoned_copies(const std::string& index_path, long min_age_seconds);
inline constexpr long kAbandonedAfterSeconds = 300;

// A private copy of the repository's index for one status call. Stat data is refreshed in it (by libgit2 or by
// refresh_unchanged_entries) and written to a file of its own, a hard link of the index until then. publish() puts
// that file in place of the index only when index.lock can be taken at once and the index is still the one that
// was read, so a concurrent git command never waits for us and never loses its update. Whatever is left over is
// removed with the object.
// Creates a private copy of the index at `index_path` under a name no other copy has ("<index>.ruvo-<purpose>-"
// and 16 random hexadecimal digits): `make` creates the file at the name it is given and answers 0, or an errno,
// EEXIST when the name is taken, which tries another. Answers the name, or the errno of the last attempt.
Result<std::string, int> create_private_copy(const std::string& index_path, std::string_view purpose,
                                             const std::function<int(const std::string&)>& make);

// A shared lock on the file at `path` that keeps remove_abandoned_copies from it while the descriptor stays open.
platform::UniqueFd lock_private_copy(const std::string& path);

class PrivateIndex {
 public:
  // Links the private name to the index file; none when no copy can be made (no index yet, a read-only .git
  // folder, a file system without hard links). load() then reads it into libgit2.
  static std::optional<PrivateIndex> link(const std::string& index_path);
  // link(), the facts of the file, the bytes read for them put under the private name as a file of its own, and
  // load(): a status refreshes that copy and libgit2 reads it again when it changes, so another program rewriting
  // the index in place must not reach it through the link (a torn read would be kept). None when the bytes do not
  // read as a whole index.
  static std::optional<PrivateIndex> create(const std::string& index_path);

  PrivateIndex(PrivateIndex&& other) noexcept;
  PrivateIndex& operator=(PrivateIndex&& other) noexcept;
  PrivateIndex(const PrivateIndex&) = delete;
  PrivateIndex& operator=(const PrivateIndex&) = delete;
  ~PrivateIndex();

  // The index file as it was opened (the private name is linked to exactly this file).
  int fd() const { return fd_.get(); }
  const struct stat& original() const { return original_; }

  GitResult<void> load();
  git_index* index() const { return index_.get(); }
  // Marks the loaded index's racily clean entries for libgit2 as git judges them (mark_racily_clean_entries), by
  // the time of the index file it copies; `workdir` is the work tree compared.
  void mark_racily_clean(const char* workdir);
  const std::optional<IndexFileFacts>& facts() const { return facts_; }  // read by create() only

  // Entries were refreshed in memory; publish() writes them.
  void mark_refreshed() { refreshed_ = true; }

  // Makes `bytes` the private copy's content (a file of its own: until then the private name is a link of the
  // index), for publish() to put in place as it is; reload() then reads it into the loaded index. False when that
  // failed; after a failed reload() the loaded index must not be used.
  bool write_content(std::string_view bytes);
  bool reload();

  // Puts a refreshed copy in place of the index; every failure leaves the index as it was. `cache_root` is the
  // tree the index's cached trees named before the refresh (complete_cache_tree), rebuilt for git.
  void publish(git_repository* repo, const std::optional<git_oid>& cache_root);

 private:
  PrivateIndex() = default;

  std::string index_path_;
  std::string path_;
  platform::UniqueFd fd_;
  struct stat original_ {};
  std::optional<IndexFileFacts> facts_;
  IndexPtr index_;
  bool refreshed_ = false;
  bool written_ = false;  // the private file holds the content to publish
  std::optional<ino_t> own_file_;  // the private file's own inode once it is no longer a link of the index
  platform::UniqueFd own_lock_;     // holds the private file once it is a file of its own (fd_ holds the link)
};

struct StatCompareRules {
  bool trust_ctime = true;  // core.trustctime
  bool file_mode = true;    // core.filemode
};

// The rules as a repository's configuration (a snapshot) sets them; a key that cannot be read keeps its default.
StatCompareRules stat_compare_rules(git_config* config);

// How a file's stat data (lstat of it) stands against its index entry's, compared the way libgit2 does, with git's
// whole-second rule for files written no earlier than the index (`index_mtime`): the same (clean), to be hashed to
// decide (same mode and size), or plainly changed (another mode or size, or not a file or link at all).
enum class StatMatch { same, hash, changed };
StatMatch compare_stat_data(const IndexFileEntry& entry, const struct stat& st, const struct timespec& index_mtime,
                            const StatCompareRules& rules);

// About how many entries libgit2 would have to hash although their size and mode still match (stat data changed,
// or the file is racily clean): the entries a refresh brings up to date. Plainly modified entries (other size or
// mode, deleted, replaced by a folder) do not count. Every `stride`-th entry is checked and the count scaled up;
// the estimate only chooses how a status is computed, never what it says.
std::size_t estimate_refresh_candidates(const std::string& workdir, const IndexFileFacts& facts,
                                        const struct timespec& index_mtime, const StatCompareRules& rules,
                                        std::size_t stride);

// The stat data an index entry keeps, in its width there, for the entry at `entry` of IndexFileFacts::entries.
struct StatUpdate {
  std::uint32_t ctime_sec = 0, ctime_nsec = 0, mtime_sec = 0, mtime_nsec = 0, dev = 0, ino = 0, uid = 0, gid = 0,
                size = 0;
  std::size_t entry = 0;

  StatUpdate() = default;
  StatUpdate(std::size_t index_entry, const struct stat& st);
};

// Puts recorded stat data into a libgit2 entry: the fields an IndexFileEntry and a StatUpdate both keep, in the
// index's widths. The rest of the entry (id, mode, flags, path) is left as it is.
template <typename Recorded>
void set_stat_fields(git_index_entry& entry, const Recorded& recorded) {
  entry.ctime.seconds = static_cast<std::int32_t>(recorded.ctime_sec);
  entry.ctime.nanoseconds = recorded.ctime_nsec;
  entry.mtime.seconds = static_cast<std::int32_t>(recorded.mtime_sec);
  entry.mtime.nanoseconds = recorded.mtime_nsec;
  entry.dev = recorded.dev;
  entry.ino = recorded.ino;
  entry.uid = recorded.uid;
  entry.gid = recorded.gid;
  entry.file_size = recorded.size;
}

// The entries of `facts` whose files still hold the recorded content although their stat data changed, with their
// files' stat data now: the refresh git does before a status. Each file libgit2 would hash is hashed once, in
// `threads` threads, and kept only when the content matches and the file did not change meanwhile. Where a content
// filter may apply, each thread hashes through a repository of its own opened at `repo_path` (libgit2 applies the
// filters); otherwise content is hashed as it is. In the order of the entries.
std::vector<StatUpdate> find_unchanged_entries(git_repository* repo, const std::string& repo_path,
                                               const IndexFileFacts& facts, const struct timespec& index_mtime,
                                               const StatCompareRules& rules, unsigned threads);

// Writes the updates into `index` (holding the entries of `facts`) through libgit2, which drops the cached trees
// on the way. Answers the number of entries updated.
std::size_t apply_stat_updates(git_index* index, const IndexFileFacts& facts, const std::vector<StatUpdate>& updates);

// Writes the updates into the index file `bytes` (the file `facts` was read from, last written at `index_mtime`) at
// their entries, drops the recorded size of the other entries that are racily clean (written no earlier than the
// index), and gives the file a new checksum; everything else, the extensions included, stays as it was. False when
// the bytes are not that file (they may then be partly written).
bool write_stat_updates(std::span<char> bytes, const IndexFileFacts& facts, const std::vector<StatUpdate>& updates,
                        const struct timespec& index_mtime);

// Brings the index's stat data up to date the way `git diff` does after a diff that met files whose stat data
// changed but content did not: the entries whose files still hold their content get their files' stat data now,
// and the index is replaced only when index.lock can be taken at once and the index is still the one read
// (PrivateIndex::publish), so later diffs read only files that changed. `threads` hash the files. Answers the
// number of entries refreshed (0 when nothing was, or the index could not be replaced).
std::size_t refresh_index_stat_data(const std::string& repo_path, unsigned threads);

}  // namespace ruvo::git
