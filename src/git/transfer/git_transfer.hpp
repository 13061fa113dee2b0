#pragma once
// Transfers handed to the `git` program. libgit2's local transport maps and unmaps the pack per object and its push
// rebuilds the whole pack, so fetches from a path or file:// remote, and pushes to git://, file:// and path remotes,
// run `git fetch` / `git push --porcelain` instead. What is transferred (remote, refspecs, upstream, leases) is still
// decided by the callers; this unit only runs the transfer and turns git's output into the callers' sentences.
#include <string>
#include <string_view>
#include <vector>

#include "git/git_error.hpp"
#include "git/git_runner.hpp"

namespace ruvo::git {

// A remote address that git reaches through its local transport: "file://..." or a path (anything without a scheme
// and not in the scp form "host:path").
bool is_local_transport_url(std::string_view url);

// The diagnosis of a failed git transfer as one line: the first "fatal:"/"error:" line of stderr without that prefix,
// else the first non-blank line of stderr, else of stdout, else "Git command failed".
std::string git_transfer_failure(const GitOutput& output);

// Variables every transfer child gets: git never prompts on a terminal the application does not have.
std::vector<EnvVar> transfer_environment();

// `git fetch` of the configured remote `remote_name` (its own refspecs, tag rule and FETCH_HEAD), pruning when
// `prune` (false leaves it to the configuration). The error is git's diagnosis, the address not yet masked.
GitResult<void> fetch_with_git(const std::string& workdir, const std::string& remote_name, bool prune);

}  // namespace ruvo::git
