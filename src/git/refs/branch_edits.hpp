#pragma once
// Changes to local branches that leave the work tree alone: creating a branch at HEAD or at a chosen commit, renaming
// one (through `git branch -m`, so HEAD and the branch's configuration follow as git does it), and setting or clearing
// a branch's upstream. Each makes at most one change, as its last step; every refusal comes before it.
#include <optional>
#include <string>
#include <string_view>

#include "git/git_error.hpp"

namespace ruvo::git {

inline constexpr const char* kCreatedBranchHasNoTargetSentence = "Created branch has no target commit";
inline constexpr const char* kEmptyBranchNameSentence = "Branch name must not be empty";
inline constexpr const char* kUpstreamNotRemoteTrackingSentence = "Upstream must be an existing remote-tracking branch";
inline constexpr const char* kSymbolicUpstreamSentence = "A symbolic remote HEAD pointer cannot be used as an upstream";
inline constexpr const char* kInvalidUpstreamNameSentence = "Invalid upstream branch name";

// Creates the local branch `branch_name` at HEAD's commit (also a detached HEAD, which stays detached) and answers
// that commit's id in 40 hex digits. An existing branch of that name is never overwritten; the name is judged by
// libgit2 alone.
GitResult<std::string> create_branch(const std::string& worktree, std::string_view branch_name);

// As create_branch, at the commit whose full id is `commit_id` (see parse_object_id: abbreviations are not found).
GitResult<std::string> create_branch_at(const std::string& worktree, std::string_view branch_name,
                                        std::string_view commit_id);

// Renames the local branch `old_name` to `new_name` trimmed of Unicode white space. Refused while another Git
// operation is unfinished and for a branch another work tree has checked out; git judges the new name.
GitResult<void> rename_branch(const std::string& worktree, std::string_view old_name, std::string_view new_name);

// Sets the upstream of the local branch `branch_name` to the remote-tracking branch `upstream_ref` (a full name
// under refs/remotes/), or clears it when none. Clearing removes whichever of the remote and merge entries exist.
GitResult<void> set_branch_upstream(const std::string& worktree, std::string_view branch_name,
                                    const std::optional<std::string>& upstream_ref);

}  // namespace ruvo::git
