#pragma once
// The label the status bar shows for a work tree's HEAD: the branch name, "detached @ 1234567", or an unborn
// branch's name.
#include <string>

#include "git/git_error.hpp"

namespace ruvo::git {

GitResult<std::string> current_branch_label(const std::string& worktree_path);

}  // namespace ruvo::git
