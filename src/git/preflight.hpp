#pragma once
// The check that operations moving branches or rewriting the work tree run first: no Git operation half done, no
// conflicted index, no interactive rebase of the program's own awaiting recovery.
#include <string_view>

#include "git/git_error.hpp"
#include "git/handles.hpp"

namespace ruvo::git {

// The name a repository state (git_repository_state) has in messages: "Clean", "Merge", "Revert", ...
std::string_view repository_state_name(int state);

// Refuses with one sentence that embeds `action` (a short phrase such as "check out a branch"). May settle the
// record of a rebase that had in fact finished (see load_replay_state); otherwise only reads.
GitResult<void> ensure_no_operation_in_progress(git_repository* repo, std::string_view action);

}  // namespace ruvo::git
