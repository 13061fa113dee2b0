#pragma once
// Whole-file staging: records the working-tree state of paths in the index, or puts HEAD's entries back. The index is
// changed in memory path by path and written once at the end, only when every path succeeded.
#include <string>
#include <vector>

#include "git/git_error.hpp"

namespace ruvo::git {

// Stages each path (a file, a symbolic link, a deletion, or everything below a directory), in order.
GitResult<void> stage_files(const std::string& repo_path, const std::vector<std::string>& paths);

// Puts the index entry of each path back to what HEAD holds (removing it when HEAD has none).
GitResult<void> unstage_files(const std::string& repo_path, const std::vector<std::string>& paths);

}  // namespace ruvo::git
