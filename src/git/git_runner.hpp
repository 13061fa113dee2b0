#pragma once
// The one place where the `git` program is started: "-C <work tree>", a scrubbed environment (no variable can point
// git at another repository), stdin from /dev/null, both output streams captured completely.
#include <git2.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git/git_error.hpp"

namespace ruvo::git {

struct GitOutput {
  int exit_code = -1;  // -1 when git ended by a signal
  std::string out;
  std::string err;
  bool success() const { return exit_code == 0; }
};

using EnvVar = std::pair<std::string, std::string>;

// Fails only when git cannot be started: "Could not start Git: {}".
GitResult<GitOutput> git_command_output(const std::string& workdir, const std::vector<std::string>& args,
                                        const std::optional<EnvVar>& extra_env = std::nullopt);

// Trimmed stdout on success; otherwise trimmed stderr, else trimmed stdout, else "Git command failed".
GitResult<std::string> run_git(const std::string& workdir, const std::vector<std::string>& args);

// "rev-parse --verify --end-of-options <rev>^{commit}"; a revision starting with "-" is still a revision.
GitResult<std::string> resolve_commit_with_git(const std::string& workdir, const std::string& revision);

// Parent ids as 40 lowercase hex digits, first parent first; empty for a root commit.
std::vector<std::string> commit_parent_ids(const git_commit* commit);

}  // namespace ruvo::git
