// Checkouts of local branches, remote-tracking branches and single commits against repositories made with the real
// git: where HEAD ends up, what the work tree holds, every refusal leaving the repository as it was, and the rollback
// after real faults (a leftover lock file) and, for the undo steps no real fault reaches, injected ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/core.h>

#include "git/index/discard.hpp"
#include "git/index/locked_index.hpp"
#include "git/refs/checkout.hpp"
#include "open_project_fixture.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::OpenProject;
using ruvo::testing::outcome;
using ruvo::testing::TempDir;
using ruvo::testing::TestRepo;
using ruvo::testing::trimmed;
using ruvo::testing::write_file;
namespace fs = std::filesystem;

std::string done_or_error(const GitResult<void>& result) { return result ? "ok" : result.error().display(); }

// What a refused or rolled-back checkout must leave as it was.
struct Snapshot {
  std::string head;      // the symbolic HEAD, or the detached commit
  std::string refs;      // every reference with its target
  std::string config;    // the repository's configuration
  std::string status;    // the work tree and index against HEAD
  bool operator==(const Snapshot&) const = default;
};

void PrintTo(const Snapshot& s, std::ostream* os) {
  *os << "head=" << s.head << "\nrefs=" << s.refs << "\nstatus=" << s.status << "\nconfig=" << s.config;
}

// origin: main at base (f.txt); feature one commit further (f.txt changed, h.txt added). The repository fetched them
// (origin/HEAD points at origin/main); its main tracks origin/main; side is a local branch with one commit of its own.
class Checkout : public ::testing::Test {
 public:
  void SetUp() override {
    origin.write("f.txt", "base\n");
    base = origin.commit_all("base");
    origin.git({"checkout", "-q", "-b", "feature"});
    origin.write("f.txt", "feature\n");
    origin.write("h.txt", "feature file\n");
    feature = origin.commit_all("feature");
    origin.git({"checkout", "-q", "main"});

    repo.git({"remote", "add", "origin", origin.path().string()});
    repo.git({"fetch", "-q", "origin"});
    repo.git({"remote", "set-head", "origin", "-a"});
    repo.git({"checkout", "-q", "-b", "main", "--track", "origin/main"});
    repo.git({"checkout", "-q", "-b", "side"});
    repo.write("g.txt", "side\n");
    side = repo.commit_all("side");
    repo.git({"checkout", "-q", "main"});
  }

  std::string git_out(const std::vector<std::string>& args) const {
    auto out = repo.try_git(args);
    return out.status == 0 ? trimmed(out.out) : "<failed>";
  }
  std::string head() const {
    auto out = repo.try_git({"symbolic-ref", "-q", "HEAD"});
    return out.status == 0 ? trimmed(out.out) : "detached at " + git_out({"rev-parse", "HEAD"});
  }
  Snapshot snapshot() const {
    return {head(), git_out({"for-each-ref", "--format=%(refname) %(objectname) %(symref)"}),
            git_out({"config", "--local", "--list"}), git_out({"status", "--porcelain=v1", "-uall"})};
  }
  // libgit2's refusal while a lock file is left behind: references add the Locked code, the configuration does not.
  std::string lock_error(const std::string& file) const {
    return fmt::format("failed to lock file '{}.git/{}.lock' for writing: ; class=Os (2){}", repo.workdir(), file,
                       file == "HEAD" ? "; code=Locked (-14)" : "");
  }
  void lock(const std::string& file) const { write_file(repo.path() / ".git" / (file + ".lock"), ""); }
  void unlock(const std::string& file) const { fs::remove(repo.path() / ".git" / (file + ".lock")); }
  void conflicted_merge() const {
    repo.git({"checkout", "-q", "-b", "other", base});
    repo.write("g.txt", "other\n");
    repo.commit_all("other");
    repo.git({"checkout", "-q", "side"});
    ASSERT_NE(repo.try_git({"merge", "other"}).status, 0);
  }

  TestRepo origin;
  TestRepo repo;
  TempDir outside;
  std::string base;
  std::string feature;
  std::string side;
};

TEST_F(Checkout, SwitchesToLocalAndRemoteTrackingBranches) {
  // A local branch.
  EXPECT_EQ(done_or_error(checkout_branch(repo.workdir(), "side", false)), "ok");
  EXPECT_EQ(head(), "refs/heads/side");
  EXPECT_EQ(repo.read("g.txt"), "side\n");
  EXPECT_EQ(git_out({"status", "--porcelain"}), "");

  // A remote-tracking branch named as if it were local: feature is made there, tracks it and is checked out. A
  // local change that does not conflict comes along.
  repo.write("notes.txt", "mine\n");
  EXPECT_EQ(done_or_error(checkout_branch(repo.workdir(), "origin/feature", false)), "ok");
  EXPECT_EQ(head(), "refs/heads/feature");
  EXPECT_EQ(git_out({"rev-parse", "feature"}), feature);
  EXPECT_EQ(git_out({"config", "branch.feature.remote"}), "origin");
  EXPECT_EQ(git_out({"config", "branch.feature.merge"}), "refs/heads/feature");
  EXPECT_EQ(repo.read("f.txt"), "feature\n");
  EXPECT_EQ(repo.read("h.txt"), "feature file\n");
  EXPECT_EQ(git_out({"status", "--porcelain"}), "?? notes.txt");
  fs::remove(repo.path() / "notes.txt");

  // Back to main, then origin/feature again while the local feature sits elsewhere: the local branch as it is.
  EXPECT_EQ(done_or_error(checkout_branch(repo.workdir(), "main", false)), "ok");
  repo.git({"branch", "-f", "--no-track", "feature", side});
  repo.git({"config", "--unset", "branch.feature.merge"});
  repo.git({"config", "branch.feature.remote", "elsewhere"});
  EXPECT_EQ(done_or_error(checkout_branch(repo.workdir(), "origin/feature", true)), "ok");
  EXPECT_EQ(head(), "refs/heads/feature");
  EXPECT_EQ(git_out({"rev-parse", "HEAD"}), side);
  EXPECT_EQ(git_out({"rev-parse", "feature"}), side);
  EXPECT_EQ(git_out({"config", "branch.feature.remote"}), "elsewhere");
  EXPECT_EQ(git_out({"config", "branch.feature.merge"}), "<failed>");
  EXPECT_EQ(repo.read("f.txt"), "base\n");
  EXPECT_EQ(git_out({"status", "--porcelain"}), "");
}

TEST_F(Checkout, RefusalsChangeNothing) {
  repo.git({"worktree", "add", "-q", "-b", "held", (outside / "held").string(), base});
  repo.git({"worktree", "add", "-q", "--detach", (outside / "detached").string(), base});
  const std::string detached = (outside / "detached").string();
  repo.write("f.txt", "local change\n");  // conflicts with feature only

  struct Case {
    std::string worktree;
    std::string branch;
    bool is_remote;
    std::string expected;
  };
  const std::string wt = repo.workdir();
  const std::vector<Case> cases = {
      {wt, "origin/HEAD", true, kRemoteHeadNotBranchSentence},
      {wt, "origin/HEAD", false, kRemoteHeadNotBranchSentence},
      {wt, "held", false, "Cannot check out branch 'held': it is already checked out in another worktree"},
      // Seen from a linked work tree whose HEAD is detached, the main work tree's branch is held elsewhere.
      {detached, "main", false, "Cannot check out branch 'main': it is already checked out in another worktree"},
      {detached, "origin/main", true, "Cannot check out branch 'main': it is already checked out in another worktree"},
      {wt, "side", true, "cannot locate remote-tracking branch 'side'; class=Reference (4); code=NotFound (-3)"},
      {wt, "nope", false, "cannot locate remote-tracking branch 'nope'; class=Reference (4); code=NotFound (-3)"},
      {wt, std::string("si\0de", 5), false, kNulByteSentence},
      // The safe checkout refuses to overwrite the local change; the rollback has nothing to report.
      {wt, "origin/feature", false, "1 conflict prevents checkout; class=Checkout (20); code=Conflict (-13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.worktree + " " + c.branch);
    const Snapshot before = snapshot();
    const std::string linked_head = git_out({"-C", detached, "rev-parse", "--symbolic-full-name", "HEAD"});
    EXPECT_EQ(done_or_error(checkout_branch(c.worktree, c.branch, c.is_remote)), c.expected);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(git_out({"-C", detached, "rev-parse", "--symbolic-full-name", "HEAD"}), linked_head);
  }
  EXPECT_EQ(repo.read("f.txt"), "local change\n");

  repo.git({"checkout", "-q", "--", "f.txt"});
  conflicted_merge();
  const Snapshot before = snapshot();
  EXPECT_EQ(done_or_error(checkout_branch(repo.workdir(), "main", false)),
            "Cannot check out a branch while Git operation Merge is in progress. Finish or abort the operation first.");
  EXPECT_EQ(done_or_error(checkout_commit(repo.workdir(), base)),
            "Cannot check out a commit while Git operation Merge is in progress. Finish or abort the operation first.");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Checkout, DetachesAtAFullCommitIdOnly) {
  const Snapshot before = snapshot();
  const std::string short_id = feature.substr(0, 7);
  EXPECT_EQ(done_or_error(checkout_commit(repo.workdir(), short_id)),
            fmt::format("object not found - no match for id ({}000000000000000000000000000000000); class=Odb (9); "
                        "code=NotFound (-3)",
                        short_id));
  EXPECT_EQ(done_or_error(checkout_commit(repo.workdir(), "")), "unable to parse OID - too short; class=Invalid (3)");
  EXPECT_EQ(done_or_error(checkout_commit(repo.workdir(), feature + "0")), "unable to parse OID - too long; class=Invalid (3)");
  EXPECT_EQ(snapshot(), before);

  EXPECT_EQ(done_or_error(checkout_commit(repo.workdir(), feature)), "ok");
  EXPECT_EQ(head(), "detached at " + feature);
  EXPECT_EQ(repo.read("h.txt"), "feature file\n");
  EXPECT_EQ(git_out({"status", "--porcelain"}), "");
  // From the detached HEAD back onto a branch.
  EXPECT_EQ(done_or_error(checkout_branch(repo.workdir(), "main", false)), "ok");
  EXPECT_EQ(head(), "refs/heads/main");
  EXPECT_FALSE(fs::exists(repo.path() / "h.txt"));
}

// A lock file left behind by a crashed Git makes a step fail after the work tree was written: the rollback puts
// everything back, and reports only what it could not.
TEST_F(Checkout, RollsBackAfterRealFaults) {
  const Snapshot before = snapshot();

  // The upstream cannot be written after the branch was made: the branch goes, the error is that failure alone.
  lock("config");
  EXPECT_EQ(done_or_error(checkout_branch(repo.workdir(), "origin/feature", false)), lock_error("config"));
  unlock("config");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(repo.read("f.txt"), "base\n");
  EXPECT_FALSE(fs::exists(repo.path() / "h.txt"));

  // HEAD cannot move, nor be restored: both failures, and still no new branch and the prior files.
  lock("HEAD");
  EXPECT_EQ(done_or_error(checkout_branch(repo.workdir(), "origin/feature", false)),
            fmt::format("Branch checkout failed: {}. Rollback was incomplete: restoring HEAD: {}", lock_error("HEAD"),
                        lock_error("HEAD")));
  EXPECT_EQ(done_or_error(checkout_branch(repo.workdir(), "side", false)),
            fmt::format("Branch checkout failed: {}. Rollback was incomplete: restoring HEAD: {}", lock_error("HEAD"),
                        lock_error("HEAD")));
  EXPECT_EQ(done_or_error(checkout_commit(repo.workdir(), feature)),
            fmt::format("Commit checkout failed: {}. Rollback was incomplete: restoring HEAD: {}", lock_error("HEAD"),
                        lock_error("HEAD")));
  unlock("HEAD");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(repo.read("f.txt"), "base\n");
  EXPECT_FALSE(fs::exists(repo.path() / "h.txt"));

  // A detached HEAD is put back where it was.
  repo.git({"checkout", "-q", "--detach", side});
  const Snapshot detached = snapshot();
  lock("config");
  EXPECT_EQ(done_or_error(checkout_branch(repo.workdir(), "origin/feature", false)), lock_error("config"));
  unlock("config");
  EXPECT_EQ(snapshot(), detached);
  EXPECT_EQ(repo.read("g.txt"), "side\n");
}

TEST_F(Checkout, ReportsEveryRollbackStepThatFails) {
  const GitError injected = GitError::plain("injected");
  auto failing = [&](std::vector<RollbackStep> steps) -> RollbackFaults {
    return [=](RollbackStep step) -> std::optional<GitError> {
      if (std::find(steps.begin(), steps.end(), step) != steps.end()) return injected;
      return std::nullopt;
    };
  };
  struct Case {
    std::vector<RollbackStep> steps;
    std::string incomplete;
    bool branch_left;
  };
  const std::vector<Case> cases = {
      {{RollbackStep::find_created_branch}, "checking newly created branch 'feature' during rollback: injected", true},
      {{RollbackStep::remove_created_branch}, "removing newly created branch 'feature': injected", true},
      {{RollbackStep::load_original_commit}, "loading the original commit for worktree rollback: injected", false},
      {{RollbackStep::restore_worktree}, "restoring the original worktree: injected", false},
      {{RollbackStep::restore_head, RollbackStep::remove_created_branch, RollbackStep::restore_worktree},
       "restoring HEAD: injected; removing newly created branch 'feature': injected; restoring the original worktree: "
       "injected",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.incomplete);
    lock("config");
    EXPECT_EQ(done_or_error(checkout_branch(repo.workdir(), "origin/feature", false, failing(c.steps))),
              fmt::format("Branch checkout failed: {}. Rollback was incomplete: {}", lock_error("config"),
                          c.incomplete));
    unlock("config");
    EXPECT_EQ(head(), "refs/heads/main");
    EXPECT_EQ(git_out({"rev-parse", "-q", "--verify", "refs/heads/feature"}), c.branch_left ? feature : "<failed>");
    repo.try_git({"branch", "-q", "-D", "feature"});
    repo.git({"reset", "-q", "--hard", "main"});
  }

  // checkout_commit has no branch to remove; its own sentence.
  lock("HEAD");
  EXPECT_EQ(done_or_error(checkout_commit(repo.workdir(), feature, failing({RollbackStep::load_original_commit}))),
            fmt::format("Commit checkout failed: {}. Rollback was incomplete: restoring HEAD: {}; loading the original "
                        "commit for worktree rollback: injected",
                        lock_error("HEAD"), lock_error("HEAD")));
  unlock("HEAD");
}

// On a branch without commits there is nothing to go back to: a failed checkout restores nothing and answers the
// first error.
TEST_F(Checkout, FromAnUnbornBranchNothingIsRestored) {
  TestRepo fresh;
  fresh.git({"fetch", "-q", origin.path().string(), "feature:refs/remotes/origin/feature"});
  auto state = [&] {
    return trimmed(fresh.git({"symbolic-ref", "HEAD"})) + " " + trimmed(fresh.git({"for-each-ref"}));
  };
  const std::string before = state();

  write_file(fresh.path() / ".git" / "HEAD.lock", "");
  EXPECT_EQ(done_or_error(checkout_commit(fresh.workdir(), feature)),
            fmt::format("failed to lock file '{}.git/HEAD.lock' for writing: ; class=Os (2); code=Locked (-14)",
                        fresh.workdir()));
  fs::remove(fresh.path() / ".git" / "HEAD.lock");
  EXPECT_EQ(state(), before);
  EXPECT_EQ(fresh.read("h.txt"), "feature file\n");  // what the checkout wrote stays

  // Once that is cleared away the checkout succeeds.
  fresh.git({"read-tree", "--empty"});
  fs::remove(fresh.path() / "f.txt");
  fs::remove(fresh.path() / "h.txt");
  EXPECT_EQ(done_or_error(checkout_commit(fresh.workdir(), feature)), "ok");
  EXPECT_EQ(trimmed(fresh.git({"rev-parse", "HEAD"})), feature);
}

TEST_F(Checkout, ThroughTheDispatcher) {
  OpenProject project(repo);
  EXPECT_EQ(project.outcome("checkout_branch", {{"branchName", "side"}, {"isRemote", nullptr}}), "ok");
  EXPECT_EQ(head(), "refs/heads/side");
  EXPECT_EQ(project.outcome("checkout_branch", {{"branchName", "origin/feature"}, {"isRemote", true}}), "ok");
  EXPECT_EQ(head(), "refs/heads/feature");
  EXPECT_EQ(project.outcome("checkout_branch", {{"branchName", "side"}, {"isRemote", "no"}}),
            "invalid args `isRemote` for command `checkout_branch`: invalid type: string \"no\", expected a boolean");
  EXPECT_EQ(project.outcome("checkout_commit", {{"hash", base}}), "ok");
  EXPECT_EQ(head(), "detached at " + base);
  EXPECT_EQ(project.outcome("checkout_commit", Json::object()),
            "invalid args `hash` for command `checkout_commit`: command checkout_commit missing required key hash");
  EXPECT_EQ(project.outcome("checkout_branch", {{"branchName", "main"}}), "ok");
  EXPECT_EQ(head(), "refs/heads/main");
}

// An index.lock left behind by a crashed git: a checkout and a discard refuse as git refuses (the index is locked),
// and change nothing; git itself, beside them, refuses the same operations.
TEST(LeftIndexLock, CheckoutAndDiscardRefuseAsGitDoes) {
  ruvo::testing::TestRepo repo;
  repo.write("f.txt", "one\n");
  repo.commit_all("one");
  repo.git({"branch", "other"});
  repo.write("f.txt", "two\n");
  repo.commit_all("two");
  const std::string head = repo.git({"rev-parse", "HEAD"});
  repo.write("f.txt", "changed\n");
  repo.write(".git/index.lock", "");
  const std::string index = repo.read(".git/index");

  // git refuses both.
  const auto git_checkout = repo.try_git({"checkout", "-q", "other"});
  EXPECT_NE(git_checkout.status, 0);
  EXPECT_NE(git_checkout.err.find("index.lock': File exists"), std::string::npos) << git_checkout.err;
  const auto git_restore = repo.try_git({"checkout", "--", "f.txt"});
  EXPECT_NE(git_restore.status, 0);
  EXPECT_EQ(repo.read("f.txt"), "changed\n");

  struct Case {
    const char* name;
    std::function<GitResult<void>()> run;
  };
  const std::string path = repo.workdir();
  const std::string other = repo.git({"rev-parse", "other"}).substr(0, 40);
  for (const Case& c : {Case{"branch checkout", [&] { return checkout_branch(path, "other", false); }},
                        Case{"commit checkout", [&] { return checkout_commit(path, other); }},
                        Case{"discard", [&] { return discard_changes(path, {"f.txt"}); }}}) {
    SCOPED_TRACE(c.name);
    const auto done = c.run();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().display(), kIndexLockedSentence);
    EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), head);
    EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    EXPECT_EQ(repo.read("f.txt"), "changed\n");
    EXPECT_EQ(repo.read(".git/index"), index);
    EXPECT_TRUE(fs::exists(repo.path() / ".git/index.lock"));
  }

  // Once the lock is gone, the same discard goes ahead.
  fs::remove(repo.path() / ".git/index.lock");
  const auto discarded = discard_changes(path, {"f.txt"});
  ASSERT_TRUE(discarded.has_value()) << discarded.error().display();
  EXPECT_EQ(repo.read("f.txt"), "two\n");
}

}  // namespace
}  // namespace ruvo::git
