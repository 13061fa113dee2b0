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

// One ref line of `git push --porcelain`: "<flag>\t<from>:<to>\t<summary>[ (<reason>)]". The flag is '!' for a
// refused ref; `reason` is the text in the closing parentheses ("non-fast-forward", "hook declined", ...).
struct PushedRef {
  char flag = ' ';
  std::string destination;
  std::string summary;
  std::string reason;
  bool refused() const { return flag == '!'; }
};

// The ref lines of git's porcelain output; every other line (the "To" line, "Done", a hook's own output) is skipped.
std::vector<PushedRef> parse_push_porcelain(std::string_view out);

// A lease for `git push --force-with-lease=<ref>:<expected>`: the remote ref must still hold `expected` (40 hex
// digits), or must not exist when `expected` is empty.
struct PushLease {
  std::string ref;
  std::string expected;
};

// `git push --porcelain` of `refspecs` to the configured remote `remote_name`, git running the pre-push hook itself.
// Tags are not followed and submodules not pushed (as with libgit2's push). The output is read in the C locale.
GitResult<GitOutput> push_with_git(const std::string& workdir, const std::string& remote_name,
                                   const std::vector<std::string>& refspecs, const std::vector<PushLease>& leases);

// A failed push whose output names no ref: git's fatal diagnosis when there is one, else the pre-push hook's refusal
// (its output without git's closing "failed to push" line, stderr first, then stdout), else `silent_hook_refusal`.
std::string push_failure_without_refs(const GitOutput& output, std::string_view silent_hook_refusal);

}  // namespace ruvo::git
