#pragma once
// Pushing the current branch, or an explicit refspec, to a remote. Planning follows git's own configuration when the
// caller leaves the remote or the refspec open: branch.<b>.pushRemote, remote.pushDefault, the upstream's remote, the
// remote's configured push refspecs, push.default and push.autoSetupRemote. The transfer runs the lease check and the
// pre-push hook during negotiation, reports the refs the server refused and records a new upstream after a first
// push.
//
// To git://, file:// and path remotes the transfer is `git push --porcelain` (git_transfer.hpp): git runs the pre-push
// hook, a lease goes as --force-with-lease=<ref>:<id>, and the porcelain verdicts become the same sentences. https and
// ssh stay on libgit2 (credentials), as does a force-with-lease push under push.default=matching.
//
// libgit2 cannot push glob refspecs (and with an empty list it would fall back to the configured push refspecs), so
// every glob is expanded into explicit src:dst pairs before the transfer: push.default=matching against the branches
// the remote already has, any other glob against the local refs. git gets the same expansion, and ":" for matching.
#include <git2.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git/transfer/credentials.hpp"
#include "git/git_error.hpp"
#include "git/git_manager.hpp"

namespace ruvo::git {

// libgit2's own refusal of a push that would not fast-forward the remote ref.
inline constexpr const char* kLibgit2NonFastForward = "cannot push non-fastforwardable reference";
// A push whose remote ref holds commits this repository does not have (libgit2's words, kept for git's "fetch first").
inline constexpr const char* kRemoteHasUnknownCommits =
    "cannot push because a reference that you are trying to update on the remote contains commits that are not present "
    "locally.";

// The address a push goes to: the push URL when set and UTF-8, else the URL when UTF-8, else empty; `used` is the
// address as configured (UTF-8 or not), which is what peers and libgit2 quote and therefore what gets masked.
struct PushAddress {
  std::string url;
  std::string used;
  bool is_https = false;
  bool is_ssh = false;
};
PushAddress push_address(git_remote* remote);

// A failed push call as the page sees it, without class or code: an https refusal that mentions authentication,
// credentials or 403 while nobody is signed in asks for a sign-in; anything else is libgit2's (or a callback's)
// message with the address masked.
GitError push_failure(const std::string& message, const PushAddress& address, bool has_token);

// Opens the push connection and lists the remote's references on it (the push then reuses the connection). Failures
// are already in the page's words (push_failure).
GitResult<std::vector<std::pair<std::string, git_oid>>> connect_and_list_for_push(git_remote* remote,
                                                                                 git_push_options& options,
                                                                                 RemoteCallbacks& callbacks,
                                                                                 const PushAddress& address,
                                                                                 bool has_token);

struct PushRequest {
  std::optional<std::string> remote_name;
  std::optional<std::string> refspec;
  bool force = false;
  bool force_with_lease = false;
};

// Recording remote/remote_branch as the upstream of local_branch once the push succeeded.
struct UpstreamSetup {
  std::string local_branch;
  std::string remote_name;
  std::string remote_branch;
};

struct PushPlan {
  std::string repo_path;
  std::string remote_name;
  std::optional<std::string> refspec;
  bool refspec_is_explicit = false;
  bool force = false;
  bool force_with_lease = false;
  std::optional<ProviderToken> token;
  std::optional<UpstreamSetup> upstream;
  // push.default=matching: the plan's glob covers only the branches the remote already has.
  bool matching = false;
};

// Decides the remote, the refspec and the upstream to record for `request` in the repository at `repo_path`.
// Blocking.
GitResult<PushPlan> plan_push(const std::string& repo_path, const PushRequest& request,
                              std::optional<ProviderToken> token);

// The transfer of a plan. Blocking.
GitResult<void> execute_push(const PushPlan& plan);

// Where a push goes when the caller names no remote, as git decides it: branch.<branch>.pushRemote, then
// remote.pushDefault, then the upstream's remote unless it is "." (this repository), then "origin". Without a branch
// (HEAD detached or unborn) the branch's own setting is left out. Pushes of branches and of tags both ask it.
std::string push_remote_for(git_config* config, const std::optional<std::string>& branch,
                            const std::optional<std::string>& upstream_remote);

// The push driver: checks the request, copies the engine's token and open path, plans and transfers on the calling
// (blocking-pool) thread. Takes none of the command locks: its callers hold the mutation lock ("No repository loaded"
// when no repository is open).
GitResult<void> push_to_remote(const GitManager& manager, const PushRequest& request);

}  // namespace ruvo::git
