// The worktree check and branch deletion against repositories made with the real git: linked worktrees in every
// state, each refusal of a safe deletion (the branch always stays), the deletions that must happen, and the command
// through the dispatcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <fmt/core.h>

#include "git/refs/branches.hpp"
#include "git/git_manager.hpp"
#include "git/refs/worktree_check.hpp"
#include "open_project_fixture.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::OpenProject;
using ruvo::testing::outcome;
using ruvo::testing::TempDir;
using ruvo::testing::TestRepo;
using ruvo::testing::trimmed;
namespace fs = std::filesystem;

// Asks with the full ref name, so a tag or remote branch of the same name cannot answer for it.
// The answer is git's exit status, and a symbolic ref counts only while its target resolves.
bool has_branch(const TestRepo& repo, const std::string& name) {
  return repo.try_git({"rev-parse", "-q", "--verify", "refs/heads/" + name}).status == 0;
}

// The expected sentences are written out in full here, since the tests compare whole messages.
std::string checked_out(const std::string& name) {
  return fmt::format("Cannot delete branch '{}': it is checked out in a worktree", name);
}

std::string not_merged(const std::string& name) {
  return fmt::format(
      "Branch '{}' is not fully merged into its upstream or HEAD; delete with force to remove it anyway", name);
}

// `worktree` is the registration's name, such as `linked`; the folder's full path appears only
// inside `reason`.
std::string cannot_verify(const std::string& branch, const std::string& worktree, const std::string& reason) {
  return fmt::format(
      "Cannot verify whether branch '{}' is checked out in worktree '{}': {}. Repair or prune the worktree "
      "registration, then retry.",
      branch, worktree, reason);
}

// Opens the repository through `path`, which decides the work tree the question is asked from. The
// same branch can get different answers from two paths, and a failure to open comes back as the
// error.
GitResult<bool> elsewhere(const std::string& path, const std::string& branch) {
  RUVO_ASSIGN_OR_RETURN(repo, open_repo(path));
  return ensure_branch_not_checked_out_elsewhere(repo->get(), branch);
}

// Folds yes, no and error into one string, so a table row can expect any of the three with a plain
// comparison.
std::string display(const GitResult<bool>& answer) {
  if (!answer) return answer.error().display();
  return *answer ? "yes" : "no";
}

TEST(WorktreeCheck, AnswersForEveryKindOfWorktree) {
  TestRepo repo;
  repo.write("f.txt", "x\n");
  repo.commit_all("base");
  repo.git({"branch", "idle"});
  // The linked work trees live in a folder of their own, so they never show up as untracked files
  // in the main work tree.
  TempDir outside;
  const fs::path linked = outside / "linked";
  const fs::path orphan = outside / "orphan";
  repo.git({"worktree", "add", "-q", "-b", "feature", linked.string()});
  repo.git({"worktree", "add", "-q", "--detach", orphan.string()});
  // After `--orphan`, HEAD in this work tree names `refs/heads/lonely`, but that ref does not
  // exist until a first commit. This is the state behind the `lonely` row.
  ruvo::testing::run_command({"git", "-C", orphan.string(), "checkout", "-q", "--orphan", "lonely"});

  // Each row is the path asked from, the branch and the expected answer. The two kinds of work
  // tree differ for their own branch: `main` asked from the main work tree gives "no", while
  // `feature` asked from `linked` gives "yes".
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {repo.workdir(), "feature", "yes"},
      {repo.workdir(), "idle", "no"},
      {repo.workdir(), "lonely", "no"},  // a branch without commits does not count
      {repo.workdir(), "main", "no"},    // the open work tree's own branch is the caller's to check
      {linked.string(), "feature", "yes"},
      {linked.string(), "main", "yes"},  // seen from a linked work tree, the main one is elsewhere
      {linked.string(), "idle", "no"},
  };
  for (const auto& [path, branch, expected] : cases) EXPECT_EQ(display(elsewhere(path, branch)), expected) << path << " " << branch;

  // A registration whose folder was deleted by hand cannot be verified, whichever branch is asked about.
  fs::remove_all(linked);
  // `idle` is checked out nowhere, so the error can only come from the broken registration.
  // Deleting the folder leaves git's record of it inside the repository.
  const std::string gone = cannot_verify("idle", "linked", "worktree directory '" + linked.string() + "' does not exist");
  EXPECT_EQ(display(elsewhere(repo.workdir(), "idle")), gone);
  // Prune drops the record whose folder is gone; the registration of `orphan` stays, and the
  // answer is a plain "no" again.
  repo.git({"worktree", "prune"});
  EXPECT_EQ(display(elsewhere(repo.workdir(), "idle")), "no");
}

TEST(WorktreeCheck, ABareMainRepositoryHasNothingCheckedOut) {
  TestRepo origin;
  origin.write("f.txt", "x\n");
  origin.commit_all("base");
  TempDir dir;
  // A bare clone still has a HEAD that names `main`, but no work tree in which it could be checked
  // out.
  ruvo::testing::run_command({"git", "clone", "-q", "--bare", origin.path().string(), (dir / "bare.git").string()});
  ruvo::testing::run_command(
      {"git", "-C", (dir / "bare.git").string(), "worktree", "add", "-q", "-b", "work", (dir / "work").string()});
  // Asked from `work` itself: a linked work tree's own branch counts here too, while the `main`
  // that the bare HEAD names does not.
  EXPECT_EQ(display(elsewhere((dir / "work").string(), "work")), "yes");
  EXPECT_EQ(display(elsewhere((dir / "work").string(), "main")), "no");
}

// origin: main at base, topic two commits further, doomed. The repository fetched them; its main has one commit of
// its own beyond origin/main.
class Deletion : public ::testing::Test {
 public:
  void SetUp() override {
    origin.write("f.txt", "base\n");
    // The fetch below copies this commit under the same id, so `base` can be used as a start point
    // in either repository.
    base = origin.commit_all("base");
    origin.git({"branch", "doomed"});
    origin.git({"checkout", "-q", "-b", "topic"});
    origin.write("f.txt", "topic 1\n");
    origin.commit_all("topic 1");
    origin.write("f.txt", "topic 2\n");
    origin.commit_all("topic 2");
    // Leaves `main` checked out in origin, which also keeps `topic` and `doomed` free to be
    // deleted there.
    origin.git({"checkout", "-q", "main"});

    repo.git({"remote", "add", "origin", origin.path().string()});
    repo.git({"fetch", "-q", "origin"});
    // The new repository has no commit yet, so `main` does not exist as a ref and can be created
    // straight from `origin/main`.
    repo.git({"checkout", "-q", "-b", "main", "origin/main"});
    repo.write("g.txt", "local\n");
    // This commit puts HEAD one step past `origin/main`. A branch at HEAD is therefore contained
    // in HEAD but not in that upstream, which the `ahead` case depends on.
    repo.commit_all("local 1");
  }

  std::string remove(const std::string& name, bool force) const {
    auto deleted = delete_branch(repo.workdir(), name, force);
    return deleted ? "ok" : deleted.error().display();
  }
  // Without `--no-track`, git's defaults would give a branch started at `origin/...` an upstream
  // of its own, and the cases meant to have none, or half of one, would test something else.
  void branch(const std::string& name, const std::string& at) const { repo.git({"branch", "-q", "--no-track", name, at}); }
  // Writes the two config keys directly, and an empty argument leaves its key out. That is how the
  // half-configured upstreams are made.
  void upstream(const std::string& name, const std::string& remote, const std::string& merge) const {
    if (!remote.empty()) repo.git({"config", "branch." + name + ".remote", remote});
    if (!merge.empty()) repo.git({"config", "branch." + name + ".merge", merge});
  }
  // Makes a commit that no branch contains: it is committed on `scratch`, and then `scratch` is
  // deleted. The object stays in the repository, so a later branch can be created at the returned
  // id. The switch back to `main` comes first because git will not delete a branch that is checked
  // out.
  std::string unmerged_commit() const {
    repo.git({"checkout", "-q", "-b", "scratch"});
    repo.write("h.txt", "unmerged\n");
    const std::string id = repo.commit_all("unmerged");
    repo.git({"checkout", "-q", "main"});
    repo.git({"branch", "-q", "-D", "scratch"});
    return id;
  }

  TestRepo origin;
  TestRepo repo;
  TempDir outside;
  std::string base;
};

// The rows share one repository and run in table order, and some need what an earlier row left:
// the forced `linked` row uses the work tree of the row before it, `alias` points at `merge-only`,
// and `on-alias` has `alias` as its upstream.
TEST_F(Deletion, RefusalsLeaveTheBranchInPlace) {
  const std::string unmerged = unmerged_commit();
  struct Case {
    std::string branch;
    bool force;
    std::function<void(Deletion&)> setup;
    std::string refusal;
  };
  // The name with a NUL is built with its length, 3 + 1 + 4 = 8, because a plain literal would end
  // at the NUL.
  const std::vector<Case> cases = {
      {"main", false, [](Deletion&) {}, checked_out("main")},
      {"main", true, [](Deletion&) {}, checked_out("main")},
      {"linked", false,
       [](Deletion& t) { t.repo.git({"worktree", "add", "-q", "-b", "linked", (t.outside / "linked").string()}); },
       checked_out("linked")},
      {"linked", true, [](Deletion&) {}, checked_out("linked")},
      {"unmerged", false, [&](Deletion& t) { t.branch("unmerged", unmerged); }, not_merged("unmerged")},
      // HEAD contains it, but the upstream is the only comparison once one is configured.
      {"ahead", false,
       [](Deletion& t) {
         // `ahead` sits on "local 1" while its upstream is still at `base`, so the upstream lacks
         // one of its commits.
         t.branch("ahead", "main");
         t.upstream("ahead", "origin", "refs/heads/main");
       },
       not_merged("ahead")},
      {"remote-only", false,
       [](Deletion& t) {
         // The branch points at `base`, which HEAD contains, so without the lone `remote` key it
         // would be deletable. The refusal comes from the configuration alone.
         t.branch("remote-only", "origin/main");
         t.upstream("remote-only", "origin", "");
       },
       "Branch 'remote-only' has incomplete upstream configuration; refusing safe deletion"},
      {"merge-only", false,
       [](Deletion& t) {
         // The other half: a merge ref with no remote. This branch must survive, because the
         // `alias` row makes a symbolic ref to it.
         t.branch("merge-only", "origin/main");
         t.upstream("merge-only", "", "refs/heads/main");
       },
       "Branch 'merge-only' has incomplete upstream configuration; refusing safe deletion"},
      {"pruned", false,
       [](Deletion& t) {
         t.branch("pruned", "origin/doomed");
         // The upstream must be set while `origin/doomed` still exists. Deleting the branch in
         // origin and fetching with `--prune` then removes the tracking ref but leaves the
         // configuration pointing at it.
         t.repo.git({"branch", "-q", "--set-upstream-to=origin/doomed", "pruned"});
         t.origin.git({"branch", "-D", "doomed"});
         t.repo.git({"fetch", "-q", "--prune", "origin"});
       },
       "Cannot resolve the configured upstream for 'pruned'; refusing safe deletion: reference "
       "'refs/remotes/origin/doomed' not found"},
      {"alias", false, [](Deletion& t) { t.repo.git({"symbolic-ref", "refs/heads/alias", "refs/heads/merge-only"}); },
       "Cannot determine the branch tip; refusing safe deletion"},
      {"on-alias", false,
       [](Deletion& t) {
         // A remote of "." means this same repository, so the upstream is the local
         // `refs/heads/alias`. That ref is symbolic and gives no tip of its own to compare with.
         t.branch("on-alias", "origin/main");
         t.upstream("on-alias", ".", "refs/heads/alias");
       },
       "Cannot determine the configured upstream tip for 'on-alias'; refusing safe deletion"},
      {"no-such-branch", true, [](Deletion&) {},
       "cannot locate local branch 'no-such-branch'; class=Reference (4); code=NotFound (-3)"},
      {std::string("nul\0byte", 8), true, [](Deletion&) {}, kNulByteSentence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    c.setup(*this);
    // Read after the setup and compared afterwards, since `no-such-branch` is missing from the
    // start: the rule is that a refusal changes nothing, not that the branch exists.
    const bool existed = has_branch(repo, c.branch);
    EXPECT_EQ(remove(c.branch, c.force), c.refusal);
    EXPECT_EQ(has_branch(repo, c.branch), existed);
  }
  // The lookup follows the symbolic ref, so this holds only if both `alias` and its target
  // `merge-only` are still there.
  EXPECT_TRUE(has_branch(repo, "alias"));
}

TEST_F(Deletion, DeletesWhatIsContainedOrForced) {
  struct Case {
    std::string branch;
    bool force;
    std::function<void(Deletion&)> setup;
  };
  const std::string unmerged = unmerged_commit();
  // `in-head` is at `base`, an ancestor of HEAD, and `at-head` is HEAD's own commit. Neither has
  // an upstream, so both are measured against HEAD.
  const std::vector<Case> cases = {
      // Contained in its upstream, not in HEAD.
      {"in-upstream", false,
       [](Deletion& t) {
         // `origin/topic~1` is "topic 1", an ancestor of the upstream's "topic 2". HEAD holds only
         // `base` and "local 1", so a comparison with HEAD would refuse.
         t.branch("in-upstream", "origin/topic~1");
         t.upstream("in-upstream", "origin", "refs/heads/topic");
       }},
      {"at-upstream", false,
       [](Deletion& t) {
         // A tip equal to the upstream's tip counts as contained.
         t.branch("at-upstream", "origin/topic");
         t.upstream("at-upstream", "origin", "refs/heads/topic");
       }},
      {"in-head", false, [](Deletion& t) { t.branch("in-head", t.base); }},
      {"at-head", false, [](Deletion& t) { t.branch("at-head", "main"); }},
      {"forced", true, [&](Deletion& t) { t.branch("forced", unmerged); }},
      {"forced-incomplete", true,
       [&](Deletion& t) {
         // Two reasons to refuse a safe deletion at once, an unmerged commit and half an upstream;
         // force passes over both.
         t.branch("forced-incomplete", unmerged);
         t.upstream("forced-incomplete", "origin", "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    c.setup(*this);
    // Ends the test if the setup did not create the branch; otherwise the check after the deletion
    // would pass without proving anything.
    ASSERT_TRUE(has_branch(repo, c.branch));
    EXPECT_EQ(remove(c.branch, c.force), "ok");
    EXPECT_FALSE(has_branch(repo, c.branch));
  }
}

TEST_F(Deletion, WorktreeStatesDecideBeforeForce) {
  // `spare` is at `base`, inside HEAD, and has no upstream, so the merge rules never stand in its
  // way. Whatever refuses it below comes from the worktree check.
  branch("spare", base);
  repo.git({"worktree", "add", "-q", "-b", "linked", (outside / "linked").string()});

  // From the linked work tree: its own branch and the main work tree's branch are both checked out.
  auto from_linked = [&](const std::string& name, bool force) {
    auto deleted = delete_branch((outside / "linked").string(), name, force);
    return deleted ? "ok" : deleted.error().display();
  };
  EXPECT_EQ(from_linked("linked", true), checked_out("linked"));
  EXPECT_EQ(from_linked("main", true), checked_out("main"));
  EXPECT_TRUE(has_branch(repo, "main"));

  // A registration whose folder is gone stops even a forced deletion until it is pruned.
  fs::remove_all(outside / "linked");
  const std::string reason = "worktree directory '" + (outside / "linked").string() + "' does not exist";
  // `spare` was never checked out in `linked`; one registration that cannot be read is enough to
  // stop the deletion of another branch.
  EXPECT_EQ(remove("spare", true), cannot_verify("spare", "linked", reason));
  EXPECT_TRUE(has_branch(repo, "spare"));
  repo.git({"worktree", "prune"});
  // The same branch now goes even without force, which shows that the stale registration was the
  // only obstacle.
  EXPECT_EQ(remove("spare", false), "ok");
}

TEST_F(Deletion, WithoutAnUpstreamAnUnbornHeadIsNoComparison) {
  branch("spare", base);
  // HEAD now names `fresh`, which has no commit. `spare` has no upstream either, so nothing is
  // left to compare it with, and the deletion is refused although `main` contains it.
  repo.git({"checkout", "-q", "--orphan", "fresh"});
  EXPECT_EQ(remove("spare", false), "Cannot determine HEAD commit; refusing safe deletion");
  EXPECT_TRUE(has_branch(repo, "spare"));
}

TEST_F(Deletion, ThroughTheDispatcher) {
  branch("spare", base);
  branch("other", base);
  // Started at `base`, which has no g.txt, so this branch and `main` each add the file with
  // different text. Merging them must stop at a conflict.
  repo.git({"checkout", "-q", "-b", "conflicting", base});
  repo.write("g.txt", "conflicting\n");
  repo.commit_all("conflicting");
  repo.git({"checkout", "-q", "main"});

  OpenProject project(repo);
  const std::string missing =
      "invalid args `force` for command `delete_branch`: command delete_branch missing required key force";
  EXPECT_EQ(outcome(project.call("delete_branch", {{"branchName", "spare"}})), missing);
  // A string is not turned into a boolean: both calls fail on their arguments, and the branch
  // stays.
  EXPECT_EQ(outcome(project.call("delete_branch", {{"branchName", "spare"}, {"force", "yes"}})),
            "invalid args `force` for command `delete_branch`: invalid type: string \"yes\", expected a boolean");
  EXPECT_TRUE(has_branch(repo, "spare"));

  // The merge is expected to fail and must stay unfinished, because the next call depends on the
  // repository being in the middle of it.
  EXPECT_NE(repo.try_git({"merge", "conflicting"}).status, 0);
  // Force does not lift the block of a running operation.
  EXPECT_EQ(outcome(project.call("delete_branch", {{"branchName", "spare"}, {"force", true}})),
            "Cannot delete a branch while Git operation Merge is in progress. Finish or abort the operation first.");
  EXPECT_TRUE(has_branch(repo, "spare"));
  // The abort ends the merge, and the same branch can then be deleted without force, since `base`
  // is in HEAD.
  repo.git({"merge", "--abort"});

  EXPECT_EQ(outcome(project.call("delete_branch", {{"branchName", "spare"}, {"force", false}})), "ok");
  EXPECT_FALSE(has_branch(repo, "spare"));

  auto listed = project.call("get_branches", Json::object());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::vector<std::string> names;
  for (const auto& b : *listed) names.push_back(b["name"].get<std::string>());
  // The order is part of the check: local branches first, then remote ones, by name within each
  // group. `spare` is gone, and `other`, at the same commit, is untouched.
  EXPECT_THAT(names, ::testing::ElementsAre("conflicting", "main", "other", "origin/doomed", "origin/main",
                                            "origin/topic"));
}

}  // namespace
}  // namespace ruvo::git
