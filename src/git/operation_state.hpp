#pragma once
// Which history operation is in progress in the open repository, whoever started it (a merge, revert, cherry-pick
// or rebase run by git, or the program's own rebase), and the commit message git prepared for it. The page shows it
// with Continue and Abort once the conflicts are resolved, and fills the commit form from the message.
#include <optional>
#include <string>

#include "git/git_error.hpp"
#include "base/json.hpp"

namespace ruvo::git {

struct OperationState {
  std::optional<std::string> operation;  // "merge", "revert", "cherry-pick", "rebase", or none
  std::optional<std::string> message;    // MERGE_MSG without git's comment lines; none when absent or not UTF-8
};

// {"operation", "message"}, each null when absent.
Json to_json(const OperationState& state);

// Blocking.
GitResult<OperationState> operation_state(const std::string& worktree);

// The message as git's default clean-up leaves it: comment lines ("#") dropped, trailing white space cut from every
// line, blank lines at both ends removed.
std::string cleaned_commit_message(std::string_view message);

}  // namespace ruvo::git
