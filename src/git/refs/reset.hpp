#pragma once
// Moving the current branch (or a detached HEAD) to another commit: to a commit the page names, or a number of
// first-parent steps back from HEAD. Both refuse while another Git operation is unfinished and check everything
// before the reset itself, so a refusal changes nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "git/git_error.hpp"

namespace ruvo::git {

enum class ResetMode { soft, mixed, hard };

inline constexpr const char* kInvalidResetModeSentence = "Invalid reset mode: expected soft, mixed, or hard";
inline constexpr const char* kResetCountSentence =
    "Reset count must be at least 1; use reset to a specific commit to reset to HEAD";
inline constexpr const char* kNoParentSentence = "No parent commit to reset to";

// "soft", "mixed" or "hard", exactly and in lower case; anything else is none.
std::optional<ResetMode> parse_reset_mode(std::string_view text);

// Resets to the commit whose full hexadecimal id is `commit_id` (see parse_object_id). Blocking.
GitResult<void> reset_to_commit(const std::string& worktree, std::string_view commit_id, ResetMode mode);

// Resets to the commit `steps` first parents back from HEAD; "No parent commit to reset to" when the chain is
// shorter. `steps` must be at least 1 (the command checks it). Blocking.
GitResult<void> reset_to_parent(const std::string& worktree, std::uint64_t steps, ResetMode mode);

}  // namespace ruvo::git
