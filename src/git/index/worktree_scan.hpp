#pragma once
// One walk of the work tree beside the index file, the way `git status` makes it: every file the index holds is
// compared by its stat data, and every folder that holds index entries is listed. What stat data cannot settle
// (changed, deleted or racily clean entries, special entries, and every name the index does not hold) is handed on
// by path, so that only those paths need a full comparison.
#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "git/index/index_file.hpp"
#include "git/index/index_refresh.hpp"

namespace ruvo::git {

struct WorktreeScanLimits {
  // The walk gives up (none) past this many paths to hand on: comparing them all is then no cheaper.
  std::size_t max_paths = 4096;
  unsigned threads = 1;
};

struct WorktreeScan {
  struct Suspect {
    std::size_t entry = 0;  // in IndexFileFacts::entries
    std::uint32_t file_mtime_sec = 0;  // the file's mtime when it was looked at (0 when there is none)
  };
  // Index entries whose files stat data does not show clean, in index order. Entries of the same path at several
  // stages are all here.
  std::vector<Suspect> suspects;
  // Index entries left clean by the walk, each the first entry of a folder holding unknown names: a comparison limited
  // to paths walks into a folder only when an index entry inside it is among them.
  std::vector<std::size_t> anchors;
  // "/"-joined paths, relative to the work tree, of every name in a walked folder that the index does not hold
  // (files, folders, links, anything else), and of every path whose indexed folder is no longer a folder.
  std::vector<std::string> unknown;
  // Suspects whose mode and size still match: a comparison hashes each of them.
  std::size_t hash_candidates = 0;
};

// None when the walk cannot answer for sure: an index out of path order, a folder that cannot be listed or opened,
// a nested ".git" below the top, or more than `limits.max_paths` paths. `workdir` ends in "/".
std::optional<WorktreeScan> scan_worktree(const std::string& workdir, const IndexFileFacts& facts,
                                          const struct timespec& index_mtime, const StatCompareRules& rules,
                                          const WorktreeScanLimits& limits);

}  // namespace ruvo::git
