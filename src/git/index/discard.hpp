#pragma once
// Throws away the unstaged changes of whole files: tracked paths go back to their index version, untracked files are
// deleted. Staged content is never touched, and nothing changes until every path has passed the checks.
#include <string>
#include <vector>

#include "git/git_error.hpp"

namespace ruvo::git {

// Validates every path and answers its "/"-joined form, in order; the first invalid path is the error.
GitResult<std::vector<std::string>> discard_target_paths(const std::vector<std::string>& paths);

// Discards the changes of already validated target paths.
GitResult<void> discard_changes(const std::string& repo_path, const std::vector<std::string>& target_paths);

}  // namespace ruvo::git
