#pragma once
// The question every operation that moves, renames or removes a local branch asks first: is that branch checked out
// in another work tree of this repository?
#include <string_view>

#include "git/git_error.hpp"
#include "git/handles.hpp"

namespace ruvo::git {

// True when another work tree has HEAD on the local branch `branch_name` (a short name such as "feature"). Every
// linked work tree counts, the open one included when `repo` is itself a linked work tree; when `repo` is a linked
// work tree the main work tree (unless bare) counts as well. A work tree whose branch has no commit yet does not
// count. A registration whose folder is gone fails with a sentence that asks for repair or pruning. Only reads.
// The current branch of `repo`'s own main work tree is the caller's to check (git_branch_is_head).
GitResult<bool> ensure_branch_not_checked_out_elsewhere(git_repository* repo, std::string_view branch_name);

}  // namespace ruvo::git
