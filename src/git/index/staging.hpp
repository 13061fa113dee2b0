#pragma once
// Whole-file staging: records the working-tree state of paths in the index, or puts HEAD's entries back. The index is
// changed in memory path by path and written once at the end, only when every path succeeded.
#include <string>
#include <vector>

#include "git/git_error.hpp"

namespace ruvo::git {

// How files reach the index. `direct` stages a regular file that no content filter converts with one attribute
// lookup instead of libgit2's per-filter lookups; `per_path` always uses git_index_add_bypath. Both give the same
// index (the tests compare them); `per_path` exists for that comparison.
enum class StagingRoute { direct, per_path };

// Stages each path (a file, a symbolic link, a deletion, or everything below a directory), in order.
GitResult<void> stage_files(const std::string& repo_path, const std::vector<std::string>& paths,
                            StagingRoute route = StagingRoute::direct);

// Puts the index entry of each path back to what HEAD holds (removing it when HEAD has none).
GitResult<void> unstage_files(const std::string& repo_path, const std::vector<std::string>& paths);

}  // namespace ruvo::git
