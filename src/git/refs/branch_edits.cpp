/*
 * Checks the request, opens the repository afresh and resolves what the change needs before making
 * it, so the order of the steps decides which refusal a caller sees. Both ways of creating a
 * branch end in one helper that never forces. Upstream changes go through libgit2's configuration
 * calls, while a rename is checked with libgit2 and then carried out by a git child process.
 */
#include "git/refs/branch_edits.hpp"

#include <git2.h>

#include <fmt/core.h>

#include "git/git_manager.hpp"
#include "git/git_runner.hpp"
#include "git/handles.hpp"
#include "git/object_id.hpp"
#include "git/preflight.hpp"
#include "git/repo_objects.hpp"
#include "git/refs/worktree_check.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

constexpr std::string_view kRemotesPrefix = "refs/remotes/";

// The names end up as C strings, which stop at the first NUL: "main\0x" would act on "main".
// Callers therefore test the name before it is passed on.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Creates the branch at `target` without overwriting anything and answers the id the new reference holds.
GitResult<std::string> create_at(git_repository* repo, const std::string& name, const git_commit* target) {
  RUVO_ASSIGN_OR_RETURN(created, acquire(git_branch_create, repo, name.c_str(), target, 0));
  // The id points into the reference that `created` owns, so it is turned into hex before that
  // handle goes. A reference without a direct target answers null.
  const git_oid* id = git_reference_target(created->get());
  if (id == nullptr) return refuse(kCreatedBranchHasNoTargetSentence);
  return oid_hex(*id);
}

// Removes one upstream entry; an entry that is not there is already removed.
GitResult<void> delete_entry_if_present(git_config* config, const std::string& key) {
  if (int rc = git_config_delete_entry(config, key.c_str()); rc < 0) {
    if (rc != GIT_ENOTFOUND) return failure(rc);
    // The missing entry left a message in libgit2's error state for this thread; clearing it keeps
    // a later failure from showing it.
    git_error_clear();
  }
  return {};
}

// libgit2's own clearing fails when the remote entry is missing (and then leaves a lone merge entry behind), so
// clearing an upstream that is already clear would be an error. Each entry is removed on its own instead.
GitResult<void> clear_upstream(git_repository* repo, const std::string& branch_name) {
  RUVO_ASSIGN_OR_RETURN(config, acquire(git_repository_config, repo));
  // If removing the merge entry fails after this, the remote entry is already gone. Calling again
  // still works, because a missing entry counts as removed.
  RUVO_RETURN_IF_ERROR(delete_entry_if_present(config->get(), fmt::format("branch.{}.remote", branch_name)));
  return delete_entry_if_present(config->get(), fmt::format("branch.{}.merge", branch_name));
}

}  // namespace

GitResult<std::string> create_branch(const std::string& worktree, std::string_view branch_name) {
  if (has_nul(branch_name)) return refuse(kNulByteSentence);
  const std::string name(branch_name);
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(worktree));
  // Unborn HEAD: the library's error, and nothing is written.
  RUVO_ASSIGN_OR_RETURN(head, acquire(git_repository_head, repo->get()));
  RUVO_ASSIGN_OR_RETURN(commit, peel_to_commit(head->get()));
  return create_at(repo->get(), name, commit->get());
}

GitResult<std::string> create_branch_at(const std::string& worktree, std::string_view branch_name,
                                        std::string_view commit_id) {
  if (has_nul(branch_name)) return refuse(kNulByteSentence);
  const std::string name(branch_name);
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(worktree));
  RUVO_ASSIGN_OR_RETURN(id, parse_object_id(commit_id));
  // The lookup asks for a commit, so the id of a tree, a blob or an annotated tag fails here
  // instead of becoming a branch tip.
  RUVO_ASSIGN_OR_RETURN(commit, acquire(git_commit_lookup, repo->get(), &*id));
  return create_at(repo->get(), name, commit->get());
}

GitResult<void> rename_branch(const std::string& worktree, std::string_view old_name, std::string_view new_name) {
  // Only valid UTF-8 is trimmed; other bytes go on unchanged for git to judge. " topic " becomes
  // "topic", and a name of nothing but white space becomes empty and is refused below.
  const std::string trimmed = text::is_valid_utf8(new_name) ? text::trim(new_name) : std::string(new_name);
  if (trimmed.empty()) return refuse(kEmptyBranchNameSentence);
  if (has_nul(old_name) || has_nul(trimmed)) return refuse(kNulByteSentence);
  const std::string old_branch(old_name);

  RUVO_ASSIGN_OR_RETURN(repo, open_repo(worktree));
  RUVO_RETURN_IF_ERROR(ensure_no_operation_in_progress(repo->get(), "rename a branch"));
  RUVO_ASSIGN_OR_RETURN(elsewhere, ensure_branch_not_checked_out_elsewhere(repo->get(), old_branch));
  if (*elsewhere) {
    return refuse(fmt::format("Cannot rename branch '{}': it is checked out in another worktree", old_branch));
  }
  // The handle is not used again: the lookup makes a missing local branch fail with libgit2's
  // error before a git process is started.
  RUVO_ASSIGN_OR_RETURN(branch, acquire(git_branch_lookup, repo->get(), old_branch.c_str(), GIT_BRANCH_LOCAL));

  // "--" ends the options: names such as "-f" stay branch names, for git to judge as such.
  RUVO_ASSIGN_OR_RETURN(renamed, run_git(worktree, {"branch", "-m", "--", old_branch, trimmed}));
  return {};
}

GitResult<void> set_branch_upstream(const std::string& worktree, std::string_view branch_name,
                                    const std::optional<std::string>& upstream_ref) {
  if (has_nul(branch_name) || (upstream_ref && has_nul(*upstream_ref))) return refuse(kNulByteSentence);
  const std::string name(branch_name);
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(worktree));
  // Looked up before the clearing below as well, so a branch that does not exist is an error and
  // its configuration entries stay untouched.
  RUVO_ASSIGN_OR_RETURN(branch, acquire(git_branch_lookup, repo->get(), name.c_str(), GIT_BRANCH_LOCAL));

  if (!upstream_ref) return clear_upstream(repo->get(), name);

  const std::string_view wanted = *upstream_ref;
  if (wanted.size() < kRemotesPrefix.size() || wanted.substr(0, kRemotesPrefix.size()) != kRemotesPrefix) {
    return refuse(kUpstreamNotRemoteTrackingSentence);
  }
  RUVO_ASSIGN_OR_RETURN(upstream, acquire(git_reference_lookup, repo->get(), upstream_ref->c_str()));
  // "refs/remotes/origin/HEAD" is the usual case: it passes the prefix test but names another
  // reference instead of holding a commit id.
  if (git_reference_type(upstream->get()) == GIT_REFERENCE_SYMBOLIC) {
    const char* target = git_reference_symbolic_target(upstream->get());
    if (target != nullptr && text::is_valid_utf8(target)) return refuse(kSymbolicUpstreamSentence);
  }
  // git_branch_set_upstream expects the short name, so "refs/remotes/origin/main" is handed over
  // as "origin/main".
  const char* shorthand = git_reference_shorthand(upstream->get());
  if (shorthand == nullptr || !text::is_valid_utf8(shorthand)) return refuse(kInvalidUpstreamNameSentence);
  return check(git_branch_set_upstream(branch->get(), shorthand));
}

}  // namespace ruvo::git
