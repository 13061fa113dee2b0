#pragma once
// Deleting a branch on its remote, starting from the remote-tracking ref the page shows: the ref is mapped to a
// configured remote and a branch name, the deletion is pushed through the push driver (so the pre-push hook and the
// push failure texts apply), then the local remote-tracking ref is removed. The caller holds the mutation lock across
// the three steps; none of them takes a lock.
#include <string>
#include <utility>

#include "git/git_error.hpp"

namespace ruvo::git {

struct RemoteTrackingBranch {
  std::string remote_name;
  std::string branch_name;  // may hold "/"
};

// Maps refs/remotes/<remote>/<branch> to the configured remote with the longest matching name. Blocking.
GitResult<RemoteTrackingBranch> resolve_remote_tracking_branch(const std::string& repo_path, const std::string& ref);

// Removes the local remote-tracking ref after the remote deletion; a ref that is already gone is success. Failures
// say that the remote branch was deleted and embed libgit2's message alone. Blocking.
GitResult<void> delete_local_tracking_ref(const std::string& repo_path, const std::string& ref);

}  // namespace ruvo::git
