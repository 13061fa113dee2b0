#pragma once
// Committing through the `git` program, so that hooks, signing, sign-off and Git's message handling behave exactly as
// on the command line. libgit2 first checks what the page must hear in the program's own words: an operation in
// progress, a merge without merge heads, a commit that would change nothing, an unusable identity.
#include <optional>
#include <string>

#include "git/git_error.hpp"

namespace ruvo::git {

struct CommitRequest {
  std::string message;  // passed to git exactly as given
  std::optional<std::string> author_name;
  std::optional<std::string> author_email;
  bool amend = false;
  std::optional<bool> sign_commit;  // true: -S, false: --no-gpg-sign, none: the configuration decides
  bool signoff = false;
};

// True when the message is empty once Unicode white space is trimmed from both ends.
bool is_blank_commit_message(std::string_view message);

// Commits the index of the work tree (or amends HEAD) and answers the 40-hex id HEAD names afterwards. Blocking.
GitResult<std::string> commit(const std::string& worktree, const CommitRequest& request);

}  // namespace ruvo::git
