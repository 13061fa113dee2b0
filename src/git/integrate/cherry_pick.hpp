#pragma once
// Applying one existing commit to the checked-out branch: its change (cherry-pick) or the inverse of its change
// (revert). libgit2 applies it to the index and work tree; the commit itself is made by git (commit_with_git_cli).
#include <cstdint>
#include <optional>
#include <string>

#include "git/git_error.hpp"
#include "git/handles.hpp"

namespace ruvo::git {

// `commit_hash` is read as a full hexadecimal id (a shorter one is zero-padded, not expanded as an abbreviation).
// `mainline` is the 1-based parent a merge commit is measured against; it is required for a merge commit and refused
// for any other. Conflicts stop the operation with its state recorded for continue or abort. A change HEAD already
// holds makes no commit and leaves no state behind. Blocking.
GitResult<void> cherry_pick_commit(const std::string& worktree, const std::string& commit_hash,
                                   std::optional<std::uint32_t> mainline);
GitResult<void> revert_commit(const std::string& worktree, const std::string& commit_hash,
                              std::optional<std::uint32_t> mainline);

// `Revert "<summary>"`, a blank line and `This reverts commit <id>.`, plus a mainline line for a merge commit.
std::string revert_message(const git_commit* commit, std::optional<std::uint32_t> mainline);

}  // namespace ruvo::git
