#pragma once
// Fetching: from one named remote or from every configured remote, one after the other. A remote that fails does not
// stop the others; the outcome names every failed remote with its reason and the remotes that were fetched.
#include <git2.h>

#include <optional>
#include <string>

#include "git/transfer/credentials.hpp"
#include "git/git_error.hpp"
#include "git/git_manager.hpp"

namespace ruvo::git {

inline constexpr const char* kNoRemotesConfigured = "No remotes configured";
// What a failed https fetch says when nobody is signed in and the server refused the credentials offered (or none).
inline constexpr const char* kFetchAuthenticationFailed =
    "Authentication failed. Configure a Git credential helper or SSH agent, or sign in via Settings > Authentication.";

// The transfer settings every download uses (fetch and clone): the remote's configured refspecs and tag rule, FETCH_HEAD
// updated, full history, the initial redirect followed, no proxy, and `callbacks`. `prune` true prunes; false leaves
// it to the configuration (remote.<name>.prune, fetch.prune). The options point into `callbacks`, which must outlive
// them.
git_fetch_options transfer_fetch_options(const RemoteCallbacks& callbacks, bool prune);

// Fetches `remote_name` (every remote when none) in the repository at `repo_path`, offering `token` for the provider's
// own https host. Blocking.
GitResult<void> fetch_remotes(const std::string& repo_path, const std::optional<std::string>& remote_name,
                              const std::optional<ProviderToken>& token, bool prune);

// The driver the fetch and pull commands share: copies the engine's provider token and open path, then runs
// `fetch_remotes` on the calling (blocking-pool) thread. Takes none of the command locks: the caller holds what it
// needs ("No repository loaded" when no repository is open).
GitResult<void> fetch_from_remotes(const GitManager& manager, const std::optional<std::string>& remote_name, bool prune);

}  // namespace ruvo::git
