#pragma once
// Finishing or undoing whatever history operation is in progress, whoever started it: the program's own rebase (its
// continuation record), a rebase, revert or cherry-pick run by git, a libgit2 merge, or plain conflicts left by an
// operation without a sequence of its own (a stash apply). Each answers one sentence for the page.
//
// Both decide first by the continuation record, then by the repository state. They run no preflight: the record's
// own checks take its place. Pull reuses both for a pull that stopped. Blocking; they work on the handle given.
#include <optional>
#include <string>

#include "git/git_error.hpp"
#include "git/handles.hpp"

namespace ruvo::git {

inline constexpr const char* kRebaseAborted = "Aborted rebase and restored the original branch";

// Moves the operation on after the user resolved and staged its conflicts. `message`, when given, is the commit
// message the user edited in place of the one git prepared: git's continue commits it as written (an operation whose
// message cannot be edited refuses it and changes nothing; a blank one is refused).
GitResult<std::string> continue_conflict_operation(git_repository* repo,
                                                   const std::optional<std::string>& message = std::nullopt);

// Returns the repository to its state before the operation. A record that cannot be used, or whose branch moved
// outside the program, is set aside (kept beside the record) instead, with nothing else changed.
GitResult<std::string> abort_conflict_operation(git_repository* repo);

// The same on a repository opened for this call only.
GitResult<std::string> continue_conflict_operation(const std::string& worktree,
                                                   const std::optional<std::string>& message = std::nullopt);
GitResult<std::string> abort_conflict_operation(const std::string& worktree);

}  // namespace ruvo::git
