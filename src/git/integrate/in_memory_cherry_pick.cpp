/*
 * Runs the cherry-pick without rename detection first and keeps that index only if it has no
 * conflicts and no path added or deleted on one side is touched on the other. To check the paths,
 * it diffs both sides against the tree of the commit's parent and compares the path sets in both
 * directions. Otherwise the first index is dropped and the merge runs again with default options.
 */
#include "git/integrate/in_memory_cherry_pick.hpp"

#include <git2.h>

#include <set>
#include <string>

namespace ruvo::git {
namespace {

// The paths a side changes, and of those the ones it adds or deletes (the only ones rename detection pairs).
struct SideChanges {
  std::set<std::string> touched;
  std::set<std::string> added_or_deleted;
};

GitResult<SideChanges> side_changes(git_repository* repo, git_tree* base, git_tree* side) {
  // Similar files are not paired in this diff, so renaming a.txt to b.txt counts as a.txt deleted
  // and b.txt added, and both paths enter both sets.
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  RUVO_ASSIGN_OR_RETURN(diff, acquire(git_diff_tree_to_tree, repo, base, side, &options));
  SideChanges changes;
  const std::size_t count = git_diff_num_deltas(diff->get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff->get(), i);
    const std::string path = delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path;
    changes.touched.insert(path);
    if (delta->status == GIT_DELTA_ADDED || delta->status == GIT_DELTA_DELETED) changes.added_or_deleted.insert(path);
  }
  return changes;
}

bool meets(const std::set<std::string>& some, const std::set<std::string>& others) {
  for (const auto& path : some) {
    if (others.contains(path)) return true;
  }
  return false;
}

}  // namespace

GitResult<IndexPtr> cherry_pick_in_memory(git_repository* repo, git_commit* commit, git_commit* onto) {
  git_merge_options full = GIT_MERGE_OPTIONS_INIT;
  auto full_merge = [&] { return acquire(git_cherrypick_commit, repo, commit, onto, 0u, &full); };
  if (git_commit_parentcount(commit) != 1) return full_merge();

  git_merge_options plain = GIT_MERGE_OPTIONS_INIT;
  // The initializer turns rename detection on, so the flag has to be cleared explicitly.
  plain.flags &= ~static_cast<std::uint32_t>(GIT_MERGE_FIND_RENAMES);
  RUVO_ASSIGN_OR_RETURN(merged, acquire(git_cherrypick_commit, repo, commit, onto, 0u,
                                        static_cast<const git_merge_options*>(&plain)));
  // A conflict may exist only because a rename went unseen, for example a.txt edited on one side
  // and moved on the other.
  if (git_index_has_conflicts(merged->get())) return full_merge();

  RUVO_ASSIGN_OR_RETURN(parent, acquire(git_commit_parent, commit, 0u));
  RUVO_ASSIGN_OR_RETURN(base_tree, acquire(git_commit_tree, parent->get()));
  RUVO_ASSIGN_OR_RETURN(picked_tree, acquire(git_commit_tree, commit));
  RUVO_ASSIGN_OR_RETURN(onto_tree, acquire(git_commit_tree, onto));
  RUVO_ASSIGN_OR_RETURN(theirs, side_changes(repo, base_tree->get(), picked_tree->get()));
  // Covers everything that differs between the base and `onto`, however many commits lie between
  // them.
  RUVO_ASSIGN_OR_RETURN(ours, side_changes(repo, base_tree->get(), onto_tree->get()));
  // A file one side adds or deletes that the other side also touches could be half of a rename that matters.
  if (meets(theirs->added_or_deleted, ours->touched) || meets(ours->added_or_deleted, theirs->touched)) {
    return full_merge();
  }
  return merged;
}

}  // namespace ruvo::git
