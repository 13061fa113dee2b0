/*
 * Maps a remote-tracking ref to a remote and branch, and removes that ref locally once the branch
 * is gone from the remote. Resolution only reads the repository and must come first, because it
 * needs the ref to still exist. Each function opens the repository by path, so no handle is held
 * between them.
 */
#include "git/transfer/remote_branch_deletion.hpp"

#include <git2.h>

#include <fmt/core.h>

#include <string_view>

#include "git/buffers.hpp"
#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

}  // namespace

GitResult<RemoteTrackingBranch> resolve_remote_tracking_branch(const std::string& repo_path, const std::string& ref) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(repo_path));
  if (!ref.starts_with("refs/remotes/")) return refuse("Expected a remote-tracking branch reference");
  // c_str() would end at the NUL, so the lookup could find a different ref from the one parsed
  // below.
  if (ref.find('\0') != std::string::npos) return refuse(kNulByteSentence);
  RUVO_ASSIGN_OR_RETURN(found, acquire(git_reference_lookup, repo->get(), ref.c_str()));
  if (git_reference_symbolic_target(found->get()) != nullptr) {
    return refuse("A symbolic remote HEAD pointer cannot be deleted as a branch");
  }

  StrArray remotes;
  if (int rc = git_remote_list(&remotes, repo->get()); rc < 0) return failure(rc);
  std::string best;
  for (size_t i = 0; i < remotes.size(); ++i) {
    const std::string_view name = remotes[i];
    if (!text::is_valid_utf8(name)) continue;
    const std::string prefix = fmt::format("refs/remotes/{}/", name);
    // The longest name wins: a remote named origin/team takes refs/remotes/origin/team/x over origin.
    if (ref.size() > prefix.size() && ref.starts_with(prefix) && name.size() > best.size()) best = name;
  }
  // Reached when the ref exists but no configured remote matches, for instance after its remote
  // was dropped from the configuration.
  if (best.empty()) return refuse("Could not map remote-tracking branch to a configured remote");
  // With remote "origin", refs/remotes/origin/team/x loses its 20-character prefix and gives
  // branch team/x.
  return RemoteTrackingBranch{best, ref.substr(fmt::format("refs/remotes/{}/", best).size())};
}

// The remote deletion can't be undone from here, so every failure text says first that it already
// happened.
GitResult<void> delete_local_tracking_ref(const std::string& repo_path, const std::string& ref) {
  auto repo = open_repo(repo_path);
  if (!repo) {
    return refuse(fmt::format("Remote branch was deleted, but the local tracking ref could not be reopened: {}",
                              repo.error().message));
  }
  // libgit2 usually removed it already while updating refs after the push.
  auto found = acquire_unless(GIT_ENOTFOUND, git_reference_lookup, repo->get(), ref.c_str());
  if (!found) {
    return refuse(fmt::format("Remote branch was deleted, but its local tracking ref could not be inspected: {}",
                              found.error().message));
  }
  // An empty handle means the lookup returned GIT_ENOTFOUND; other lookup errors were returned
  // above.
  if (!*found) return {};
  if (int rc = git_reference_delete(found->get()); rc < 0) {
    return refuse(fmt::format("Remote branch was deleted, but its local tracking ref could not be removed: {}",
                              GitError::from_libgit2(rc).message));
  }
  return {};
}

}  // namespace ruvo::git
