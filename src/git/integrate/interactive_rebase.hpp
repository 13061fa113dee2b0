#pragma once
// The page's interactive rebase: the todo of commits between a chosen base and the branch tip, the edited todo
// turned into replay steps and run by the replay engine (replay.hpp), and whether a rebase awaits recovery.
#include <optional>
#include <string>
#include <vector>

#include "git/git_error.hpp"
#include "base/json.hpp"

namespace ruvo::git {

// One row of the edited todo as the page sends it; the texts are checked by interactive_rebase, not when read.
struct RebaseOp {
  std::string commit_hash;             // full id of a commit of the range
  std::string action;                  // "pick", "reword", "squash", "fixup" or "drop"
  std::optional<std::string> message;  // the new message of a "reword"
};

struct InteractiveRebaseRequest {
  std::string base_commit;
  std::vector<RebaseOp> operations;
  std::string expected_branch;  // the full reference name the todo was built for
  std::string expected_head;    // that branch's tip then, 40 hex digits
};

// One commit of the todo: the full id, its first 7 digits and its summary.
struct RebaseTodoEntry {
  std::string hash;
  std::string short_hash;
  std::string message;
};
Json to_json(const RebaseTodoEntry& entry);

// The non-merge commits after `base_commit` up to the checked-out branch's tip, oldest first.
GitResult<std::vector<RebaseTodoEntry>> get_rebase_todo(const std::string& worktree, const std::string& base_commit);

// Checks the todo against the repository as it is now and rebases the branch with it. Unnamed commits of the range
// follow the named ones as picks, in range order.
GitResult<void> interactive_rebase(const std::string& worktree, const InteractiveRebaseRequest& request);

// True while a continuation record awaits continue or abort (after settling a finished or interrupted one).
GitResult<bool> has_pending_rebase_recovery(const std::string& worktree);

}  // namespace ruvo::git
