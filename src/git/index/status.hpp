#pragma once
// What changed in the open repository: one entry per changed side of a path, untracked folders as single entries,
// and their contents on demand, a page at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "git/git_error.hpp"
#include "base/json.hpp"

namespace ruvo::git {

// Sent to the page as [path, type, kind]. The type tells the side: "conflict" alone, "index_*" staged, the rest
// unstaged. Kind is "file", "submodule" or "unsupported_path" (a name that is not UTF-8).
struct StatusEntry {
  std::string path;
  std::string type;
  std::string kind;

  bool operator==(const StatusEntry&) const = default;
};

struct UntrackedPage {
  std::vector<StatusEntry> entries;
  bool has_more = false;
  std::uint64_t next_offset = 0;
};

inline constexpr std::uint64_t kUntrackedPageSize = 1000;

Json to_json(const StatusEntry& entry);
Json to_json(const std::vector<StatusEntry>& entries);
Json to_json(const UntrackedPage& page);

// How get_status spreads its work. Every setting gives the same entries; the defaults suit interactive use.
struct StatusTuning {
  // Indexes with fewer entries are scanned by one thread, refreshing the index's stat data on the way.
  std::size_t parallel_min_entries = 20000;
  // Worker threads for large indexes; 0 means one per processor, at most 8.
  unsigned threads = 0;
  // With about this many files (estimated from a sample) whose stat data changed but whose size did not, a large
  // index is first refreshed (each such file hashed once, in parallel) and written back, so that later calls
  // compare stat data only. Fewer such files are simply hashed by the status itself.
  std::size_t refresh_min_candidates = 256;
  // Large indexes are compared in units of at most this many index entries (folders heavier than that are divided
  // below them); 0 means one thread's share.
  std::size_t unit_weight = 0;
  // A large index at HEAD's tree is first compared with the work tree by its stat data in one walk; when that
  // leaves at most this many paths unsettled (and fewer to hash than refresh_min_candidates), only those paths are
  // compared in full, libgit2 never loading the whole index. 0 turns the walk off.
  std::size_t direct_max_paths = 4096;
};

GitResult<std::vector<StatusEntry>> get_status(const std::string& repo_path, const StatusTuning& tuning = {});

// The untracked files below `directory` (a validated, "/"-joined path), skipping the first `offset`.
GitResult<UntrackedPage> get_untracked_files(const std::string& repo_path, const std::string& directory,
                                             std::uint64_t offset);

}  // namespace ruvo::git
