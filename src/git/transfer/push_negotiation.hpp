#pragma once
// What a push checks and collects around the transfer: the force-with-lease check and the pre-push hook, both run
// during libgit2's push negotiation (the remote's refs are known, no object has been sent), and the list of refs the
// server refused, collected from libgit2's per-ref verdicts.
#include <git2.h>

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "git/git_error.hpp"

namespace ruvo::git {

// What this repository last fetched of the target remote's branches: "refs/heads/<b>" mapped to the id of
// refs/remotes/<remote>/<b>.
using LeaseMap = std::unordered_map<std::string, git_oid>;

// The lease map of `remote_name` from the repository's remote-tracking refs (symbolic ones, such as the remote's HEAD
// pointer, are left out). Fails only when the refs cannot be listed at all.
GitResult<LeaseMap> build_lease_map(git_repository* repo, const std::string& remote_name);

// What the negotiation callback of one push works with.
struct NegotiationContext {
  std::string repo_path;  // the work tree, where the hook runs
  std::string remote_name;
  std::string push_url;  // unredacted: the hook's second parameter
  std::optional<LeaseMap> leases;  // only for a force-with-lease push
};

// The branch push's negotiation: every update must match its lease (when there are leases), then the pre-push hook
// runs. The first refusal ends it.
GitResult<void> check_force_with_lease(const NegotiationContext& context,
                                       std::span<const git_push_update* const> updates);

// Adds "<ref>: <status>" to `rejections` for a ref the server refused (`status` not null).
void record_push_rejection(std::vector<std::string>& rejections, const char* refname, const char* status);

}  // namespace ruvo::git
