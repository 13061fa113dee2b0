#pragma once
// A commit's change merged onto another commit in memory, with the same result as libgit2's git_cherrypick_commit
// under default merge options. Rename detection reads the content of every file deleted or added on either side to
// pair them; when no such file is touched by the other side, no pairing can change the outcome, and the merge runs
// without it (a rebase's step otherwise reads hundreds of unrelated files).
#include "git/git_error.hpp"
#include "git/handles.hpp"

namespace ruvo::git {

// `commit` must have exactly one parent (the merge base); for any other the full merge runs.
GitResult<IndexPtr> cherry_pick_in_memory(git_repository* repo, git_commit* commit, git_commit* onto);

}  // namespace ruvo::git
