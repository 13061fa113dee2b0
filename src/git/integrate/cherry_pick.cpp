#include "git/integrate/cherry_pick.hpp"

#include <git2.h>

#include <fmt/core.h>

#include "git/index/locked_index.hpp"
#include "git/index/untracked_cache.hpp"
#include "git/integrate/git_cli_commit.hpp"
#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/integrate/integration.hpp"
#include "git/object_id.hpp"
#include "git/preflight.hpp"
#include "git/repo_objects.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

enum class Apply { cherry_pick, revert };

// What differs between the two operations: the sentences the page shows.
struct Wording {
  const char* action;
  const char* mainline_required;
  const char* mainline_not_applicable;
  const char* conflicts;
};

const Wording& wording(Apply kind) {
  static const Wording cherry_pick{
      "start a cherry-pick",
      "Cherry-picking a merge commit requires selecting its mainline parent.",
      "A mainline parent is only valid when cherry-picking a merge commit",
      "Cherry-pick produced conflicts. Resolve them and commit, or use Abort operation to reset to HEAD.",
  };
  static const Wording revert{
      "start a revert",
      "Reverting a merge commit requires selecting its mainline parent.",
      "A mainline parent can only be selected when reverting a merge commit.",
      "Revert produced conflicts. Resolve them and commit, or use Abort operation to reset to HEAD.",
  };
  return kind == Apply::cherry_pick ? cherry_pick : revert;
}

std::string mainline_out_of_range(Apply kind, unsigned int parents) {
  if (kind == Apply::cherry_pick) return fmt::format("Mainline parent must be between 1 and {}", parents);
  return "The selected mainline parent is out of range.";
}

GitResult<void> check_mainline(Apply kind, const git_commit* commit, std::optional<std::uint32_t> mainline) {
  const unsigned int parents = git_commit_parentcount(commit);
  if (parents >= 2) {
    if (!mainline) return std::unexpected(GitError::plain(wording(kind).mainline_required));
    if (*mainline < 1 || *mainline > parents) return std::unexpected(GitError::plain(mainline_out_of_range(kind, parents)));
  } else if (mainline) {
    return std::unexpected(GitError::plain(wording(kind).mainline_not_applicable));
  }
  return {};
}

GitResult<void> apply_commit(Apply kind, const std::string& worktree, const std::string& commit_hash,
                             std::optional<std::uint32_t> mainline) {
  RUVO_ASSIGN_OR_RETURN(opened, open_repo(worktree));
  git_repository* repo = opened->get();
  const Wording& words = wording(kind);

  RUVO_RETURN_IF_ERROR(ensure_no_operation_in_progress(repo, words.action));
  const UntrackedCacheKept untracked_cache(repo);

  RUVO_ASSIGN_OR_RETURN(id, parse_object_id(commit_hash));
  RUVO_ASSIGN_OR_RETURN(commit, acquire(git_commit_lookup, repo, &*id));
  const bool merge = git_commit_parentcount(commit->get()) >= 2;

  // A wrong mainline is a mistake in the request itself: it is reported before the state of the work tree.
  RUVO_RETURN_IF_ERROR(check_mainline(kind, commit->get(), mainline));
  RUVO_RETURN_IF_ERROR(ensure_ready_to_integrate(repo));

  RUVO_RETURN_IF_ERROR(update_index(repo, [&](git_index*) -> GitResult<void> {
    if (kind == Apply::cherry_pick) {
      git_cherrypick_options options = GIT_CHERRYPICK_OPTIONS_INIT;
      if (merge) options.mainline = *mainline;
      return check(git_cherrypick(repo, commit->get(), &options));
    }
    git_revert_options options = GIT_REVERT_OPTIONS_INIT;
    if (merge) options.mainline = *mainline;
    return check(git_revert(repo, commit->get(), &options));
  }));

  RUVO_ASSIGN_OR_RETURN(index, open_index(repo));
  // The conflicts, the marked files and the recorded state stay for the user to resolve, continue or abort.
  if (git_index_has_conflicts(index->get())) return std::unexpected(GitError::plain(words.conflicts));

  git_oid tree;
  if (int rc = git_index_write_tree(&tree, index->get()); rc < 0) return failure(rc);
  RUVO_ASSIGN_OR_RETURN(head, acquire(git_repository_head, repo));
  RUVO_ASSIGN_OR_RETURN(head_commit, peel_to_commit(head->get()));
  if (git_oid_equal(&tree, git_commit_tree_id(head_commit->get()))) {
    // HEAD already holds the change: nothing to commit, and no half-done operation may stay recorded.
    return check(git_repository_state_cleanup(repo));
  }

  GitCliCommit request;
  request.worktree = worktree;
  if (kind == Apply::cherry_pick) {
    const char* message = git_commit_message(commit->get());
    request.message = message != nullptr && text::is_valid_utf8(message) ? message : "";
    request.author = commit_author(commit->get());
    // The picked commit's message is git's to keep, even an empty one.
    request.allow_empty_message = true;
  } else {
    request.message = revert_message(commit->get(), merge ? mainline : std::nullopt);
  }
  // git removes the recorded state when it commits; a refused commit leaves the change staged and the state kept.
  return commit_with_git_cli(request);
}

}  // namespace

std::string revert_message(const git_commit* commit, std::optional<std::uint32_t> mainline) {
  // git_commit_summary caches its answer in the commit object, which is why it takes a non-const pointer.
  const char* summary = git_commit_summary(const_cast<git_commit*>(commit));
  const std::string shown = summary != nullptr && text::is_valid_utf8(summary) ? summary : "(no message)";
  const std::string mainline_line = mainline ? fmt::format("\nMainline parent: {}.\n", *mainline) : "";
  return fmt::format("Revert \"{}\"\n\nThis reverts commit {}.{}", shown, oid_hex(*git_commit_id(commit)),
                     mainline_line);
}

GitResult<void> cherry_pick_commit(const std::string& worktree, const std::string& commit_hash,
                                   std::optional<std::uint32_t> mainline) {
  return apply_commit(Apply::cherry_pick, worktree, commit_hash, mainline);
}

GitResult<void> revert_commit(const std::string& worktree, const std::string& commit_hash,
                              std::optional<std::uint32_t> mainline) {
  return apply_commit(Apply::revert, worktree, commit_hash, mainline);
}

}  // namespace ruvo::git
