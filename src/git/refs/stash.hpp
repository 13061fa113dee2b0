#pragma once
// Stashes: the list the page shows, creating one, and the four actions on a stash the user picked from that list
// (apply, pop, drop, turn into a branch). A stash is named by its position (0 is the newest) and the id of its stash
// commit together; positions shift with every push and drop, so every action first checks that the stash at the
// position still has the id the page saw, and otherwise asks for a refresh.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_error.hpp"
#include "base/json.hpp"
#include "git/handles.hpp"

namespace ruvo::git {

struct StashEntry {
  std::size_t index = 0;  // position in the list, 0 the newest
  std::string message;    // the reflog message; bytes that are not UTF-8 replaced by U+FFFD
  std::string oid;        // the stash commit, 40 lower-case hex digits
};

// {"index", "message", "oid"} in this order.
Json to_json(const StashEntry& entry);

struct StashPushRequest {
  std::optional<std::string> message;  // none: "WIP"; given text is passed on unchanged (an empty one stays empty)
  bool include_untracked = false;
  bool include_ignored = false;  // implies include_untracked
};

inline constexpr const char* kNothingToStashSentence = "No changes to stash - working directory is clean";
inline constexpr const char* kStaleStashSentence =
    "The stash list changed since this action was selected; refresh the list and try again";
inline constexpr const char* kInvalidBranchNameSentence = "Invalid branch name";

// Every stash, newest first. Blocking.
GitResult<std::vector<StashEntry>> stash_list(const std::string& repo_path);

// Stashes index and work-tree changes (and untracked/ignored files as asked) and resets the tree to HEAD; answers
// the new stash id. Blocking.
GitResult<std::string> stash_push(const std::string& repo_path, const StashPushRequest& request);

// Succeeds when the stash at `index` has the id `expected_oid` (the full hex text the page sent; a shorter text is
// zero-padded by the parser and so names no stash). Otherwise the stale-list sentence, or the parser's error for a
// text that is not an id.
GitResult<void> find_stash_by_index_and_oid(git_repository* repo, std::size_t index, std::string_view expected_oid);

// The actions. Each runs the stale-list check on the repository it opened and acts on the same handle. Blocking.
GitResult<void> stash_apply(const std::string& repo_path, std::size_t index, std::string_view expected_oid);
GitResult<void> stash_pop(const std::string& repo_path, std::size_t index, std::string_view expected_oid);
GitResult<void> stash_drop(const std::string& repo_path, std::size_t index, std::string_view expected_oid);

// The name a new branch from a stash gets: trimmed of Unicode white space; none when the trimmed name is empty or
// "refs/heads/<name>" is not a valid reference name (the caller answers kInvalidBranchNameSentence).
std::optional<std::string> stash_branch_name(std::string_view requested);

// `git stash branch` for the stash at `index`, from a clean tree only; `branch_name` as stash_branch_name made it.
// Answers the branch name. Blocking.
GitResult<std::string> stash_branch(const std::string& repo_path, std::size_t index, std::string_view expected_oid,
                                    const std::string& branch_name);

}  // namespace ruvo::git
