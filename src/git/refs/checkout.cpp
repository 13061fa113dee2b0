#include "git/refs/checkout.hpp"

#include <git2.h>

#include <vector>

#include <fmt/core.h>

#include "git/buffers.hpp"
#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/index/locked_index.hpp"
#include "git/index/untracked_cache.hpp"
#include "git/object_id.hpp"
#include "git/preflight.hpp"
#include "git/repo_objects.hpp"
#include "git/refs/worktree_check.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

// Where HEAD was before the command: its reference name as git_repository_head answers it ("HEAD" itself when
// detached) and its commit. Both none when HEAD names a branch without commits: then there is nothing to go back to.
struct PriorHead {
  std::optional<std::string> name;
  std::optional<git_oid> id;
};

GitResult<PriorHead> record_prior_head(git_repository* repo) {
  RUVO_ASSIGN_OR_RETURN(head, acquire_unless(GIT_EUNBORNBRANCH, git_repository_head, repo));
  PriorHead prior;
  if (!*head) return prior;
  const char* name = git_reference_name(head->get());
  if (name != nullptr && text::is_valid_utf8(name)) prior.name = name;
  if (const git_oid* target = git_reference_target(head->get()); target != nullptr) {
    prior.id = *target;
  } else if (auto commit = peel_to_commit(head->get()); commit) {
    prior.id = *git_commit_id(commit->get());
  }
  return prior;
}

const git_object* as_object(const git_commit* commit) { return reinterpret_cast<const git_object*>(commit); }

// A checkout of the commit's tree with one strategy and nothing else: no paths, no callbacks. `baseline`, when
// given, is the tree the work tree is known to hold (by default libgit2 takes HEAD's tree). It runs under index.lock
// on the index as it is then: libgit2 alone would write back the index it read at its start, dropping whatever a
// `git add` staged in between.
GitResult<void> checkout_to(git_repository* repo, const git_commit* commit, unsigned strategy,
                            git_tree* baseline = nullptr, bool* started = nullptr) {
  return update_index(repo, [&](git_index*) -> GitResult<void> {
    if (started != nullptr) *started = true;  // index.lock is held: from here on files may be written
    git_checkout_options options;
    if (int rc = git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION); rc < 0) return failure(rc);
    options.checkout_strategy = strategy;
    options.baseline = baseline;
    return check(git_checkout_tree(repo, as_object(commit), &options));
  });
}

// What a checkout has done so far, for the rollback.
struct Progress {
  bool writing = false;                // the safe checkout got as far as writing (index.lock taken)
  TreePtr written;                     // the tree the safe checkout put in the work tree, once it has
  std::optional<std::string> created;  // the branch the checkout created, once it has
};

GitResult<void> checkout_safely(git_repository* repo, git_commit* target, Progress& progress) {
  RUVO_ASSIGN_OR_RETURN(tree, commit_tree(target));
  RUVO_RETURN_IF_ERROR(checkout_to(repo, target, GIT_CHECKOUT_SAFE, nullptr, &progress.writing));
  progress.written = std::move(*tree);
  return {};
}

// Undoes a failed checkout. Every step runs whatever the others did; each failure adds one message. With none the
// answer is `error` itself, otherwise `sentence` ("... failed: {}. Rollback was incomplete: {}") with both.
GitError roll_back(git_repository* repo, const PriorHead& prior, const Progress& progress, GitError error,
                   std::string_view sentence, const RollbackFaults& faults) {
  std::vector<std::string> problems;
  auto attempt = [&](RollbackStep step, auto&& run) -> GitResult<void> {
    if (faults) {
      if (auto injected = faults(step)) return std::unexpected(std::move(*injected));
    }
    return run();
  };

  // 1. HEAD back where it was (for a detached HEAD the recorded name is "HEAD").
  if (prior.name || prior.id) {
    auto restored = attempt(RollbackStep::restore_head, [&]() -> GitResult<void> {
      if (prior.name) return check(git_repository_set_head(repo, prior.name->c_str()));
      return check(git_repository_set_head_detached(repo, &*prior.id));
    });
    if (!restored) problems.push_back(fmt::format("restoring HEAD: {}", restored.error().display()));
  }

  // 2. The branch this checkout created goes again.
  if (progress.created) {
    const std::string& name = *progress.created;
    ReferencePtr branch;
    auto found = attempt(RollbackStep::find_created_branch, [&]() -> GitResult<void> {
      RUVO_ASSIGN_OR_RETURN(looked_up, acquire(git_branch_lookup, repo, name.c_str(), GIT_BRANCH_LOCAL));
      branch = std::move(*looked_up);
      return {};
    });
    if (!found) {
      problems.push_back(
          fmt::format("checking newly created branch '{}' during rollback: {}", name, found.error().display()));
    } else {
      auto removed =
          attempt(RollbackStep::remove_created_branch, [&] { return check(git_branch_delete(branch.get())); });
      if (!removed) {
        problems.push_back(fmt::format("removing newly created branch '{}': {}", name, removed.error().display()));
      }
    }
  }

  // 3. The prior commit's files back in the work tree, never over local changes. Once the safe checkout has written
  // the target, the work tree holds the target's tree: that is the baseline to compare with, or the restore would
  // take every file it wrote for a local change and keep it.
  if (progress.writing && prior.id) {
    CommitPtr original;
    auto loaded = attempt(RollbackStep::load_original_commit, [&]() -> GitResult<void> {
      RUVO_ASSIGN_OR_RETURN(commit, acquire(git_commit_lookup, repo, &*prior.id));
      original = std::move(*commit);
      return {};
    });
    if (!loaded) {
      problems.push_back(
          fmt::format("loading the original commit for worktree rollback: {}", loaded.error().display()));
    } else {
      auto restored = attempt(RollbackStep::restore_worktree, [&] {
        return checkout_to(repo, original.get(), GIT_CHECKOUT_SAFE, progress.written.get());
      });
      if (!restored) problems.push_back(fmt::format("restoring the original worktree: {}", restored.error().display()));
    }
  }

  if (problems.empty()) return error;
  std::string joined;
  for (const auto& problem : problems) {
    if (!joined.empty()) joined += "; ";
    joined += problem;
  }
  return GitError::plain(fmt::format(fmt::runtime(sentence), error.display(), joined));
}

// ---- checkout_branch --------------------------------------------------------------------------------------------

// Everything the checkout step needs, settled before anything is written.
struct BranchPlan {
  CommitPtr target;
  std::optional<std::string> new_branch;  // the local branch to create at the target
  std::string remote;                     // the remote its upstream is formed from
  std::optional<std::string> head_ref;    // the existing branch HEAD is to name
};

std::string checked_out_elsewhere(std::string_view name) {
  return fmt::format("Cannot check out branch '{}': it is already checked out in another worktree", name);
}

// The plan for an existing local branch: switched to as it is.
GitResult<BranchPlan> plan_existing(git_repository* repo, git_reference* branch, const std::string& name) {
  RUVO_ASSIGN_OR_RETURN(elsewhere, ensure_branch_not_checked_out_elsewhere(repo, name));
  if (*elsewhere) return refuse(checked_out_elsewhere(name));
  BranchPlan plan;
  RUVO_ASSIGN_OR_RETURN(target, peel_to_commit(branch));
  plan.target = std::move(*target);
  // A name that is not UTF-8 leaves HEAD detached at the branch's commit.
  if (const char* full = git_reference_name(branch); full != nullptr && text::is_valid_utf8(full)) plan.head_ref = full;
  return plan;
}

GitResult<BranchPlan> plan_from_remote(git_repository* repo, const std::string& name) {
  RUVO_ASSIGN_OR_RETURN(remote_branch, acquire(git_branch_lookup, repo, name.c_str(), GIT_BRANCH_REMOTE));
  git_reference* ref = remote_branch->get();
  if (git_reference_type(ref) == GIT_REFERENCE_SYMBOLIC) {
    const char* target = git_reference_symbolic_target(ref);
    if (target != nullptr && text::is_valid_utf8(target)) return refuse(kRemoteHeadNotBranchSentence);
  }
  const char* full = git_reference_name(ref);
  if (full == nullptr || !text::is_valid_utf8(full)) return refuse(kRemoteBranchNoNameSentence);

  Buf remote_buf;
  if (int rc = git_branch_remote_name(&remote_buf, repo, full); rc < 0) return failure(rc);
  const std::string remote(remote_buf.view());
  if (!text::is_valid_utf8(remote)) return refuse(kRemoteNameNotUtf8Sentence);
  const std::string prefix = remote + "/";
  if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
    return refuse(kInvalidRemoteBranchNameSentence);
  }
  const std::string local = name.substr(prefix.size());

  RUVO_ASSIGN_OR_RETURN(existing,
                        acquire_unless(GIT_ENOTFOUND, git_branch_lookup, repo, local.c_str(), GIT_BRANCH_LOCAL));
  // The local branch as it is: neither moved to the remote-tracking commit nor given an upstream.
  if (*existing) return plan_existing(repo, existing->get(), local);

  BranchPlan plan;
  RUVO_ASSIGN_OR_RETURN(target, peel_to_commit(ref));
  plan.target = std::move(*target);
  plan.new_branch = local;
  plan.remote = remote;
  return plan;
}

GitResult<BranchPlan> plan_branch_checkout(git_repository* repo, const std::string& name, bool is_remote) {
  if (!is_remote) {
    RUVO_ASSIGN_OR_RETURN(local,
                          acquire_unless(GIT_ENOTFOUND, git_branch_lookup, repo, name.c_str(), GIT_BRANCH_LOCAL));
    if (*local) return plan_existing(repo, local->get(), name);
  }
  return plan_from_remote(repo, name);
}

GitResult<void> run_branch_checkout(git_repository* repo, const BranchPlan& plan, Progress& progress) {
  RUVO_RETURN_IF_ERROR(checkout_to(repo, plan.target.get(), GIT_CHECKOUT_NONE));
  RUVO_RETURN_IF_ERROR(checkout_safely(repo, plan.target.get(), progress));

  if (plan.new_branch) {
    RUVO_ASSIGN_OR_RETURN(created, acquire(git_branch_create, repo, plan.new_branch->c_str(), plan.target.get(), 0));
    progress.created = *plan.new_branch;
    const std::string upstream = plan.remote + "/" + *plan.new_branch;
    if (int rc = git_branch_set_upstream(created->get(), upstream.c_str()); rc < 0) return failure(rc);
    const char* full = git_reference_name(created->get());
    if (full == nullptr || !text::is_valid_utf8(full)) return refuse(kLocalBranchNoNameSentence);
    return check(git_repository_set_head(repo, full));
  }
  if (plan.head_ref) return check(git_repository_set_head(repo, plan.head_ref->c_str()));
  return check(git_repository_set_head_detached(repo, git_commit_id(plan.target.get())));
}

}  // namespace

GitResult<void> checkout_branch(const std::string& worktree, std::string_view branch_name, bool is_remote,
                                const RollbackFaults& faults) {
  if (branch_name.find('\0') != std::string_view::npos) return refuse(kNulByteSentence);
  const std::string name(branch_name);

  RUVO_ASSIGN_OR_RETURN(repo, open_repo(worktree));
  RUVO_RETURN_IF_ERROR(ensure_no_operation_in_progress(repo->get(), "check out a branch"));
  const UntrackedCacheKept untracked_cache(repo->get());
  RUVO_ASSIGN_OR_RETURN(plan, plan_branch_checkout(repo->get(), name, is_remote));
  RUVO_ASSIGN_OR_RETURN(prior, record_prior_head(repo->get()));

  Progress progress;
  auto done = run_branch_checkout(repo->get(), *plan, progress);
  if (done) return {};
  return std::unexpected(roll_back(repo->get(), *prior, progress, std::move(done.error()),
                                   "Branch checkout failed: {}. Rollback was incomplete: {}", faults));
}

GitResult<void> checkout_commit(const std::string& worktree, std::string_view commit_id, const RollbackFaults& faults) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(worktree));
  RUVO_RETURN_IF_ERROR(ensure_no_operation_in_progress(repo->get(), "check out a commit"));
  const UntrackedCacheKept untracked_cache(repo->get());
  RUVO_ASSIGN_OR_RETURN(id, parse_object_id(commit_id));
  RUVO_ASSIGN_OR_RETURN(target, acquire(git_commit_lookup, repo->get(), &*id));
  RUVO_ASSIGN_OR_RETURN(prior, record_prior_head(repo->get()));

  // The dry run writes nothing, so its failure needs no rollback.
  RUVO_RETURN_IF_ERROR(checkout_to(repo->get(), target->get(), GIT_CHECKOUT_NONE));
  Progress progress;
  auto done = checkout_safely(repo->get(), target->get(), progress);
  if (done) done = check(git_repository_set_head_detached(repo->get(), &*id));
  if (done) return {};
  return std::unexpected(roll_back(repo->get(), *prior, progress, std::move(done.error()),
                                   "Commit checkout failed: {}. Rollback was incomplete: {}", faults));
}

}  // namespace ruvo::git
