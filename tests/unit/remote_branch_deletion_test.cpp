// delete_remote_branch through the real dispatcher: mapping the remote-tracking ref to its remote, the deletion push
// (server refusals and the pre-push hook keep both refs), and the local clean-up with its partial-failure texts.
#include <gtest/gtest.h>

#include "git/transfer/remote_branch_deletion.hpp"
#include "open_project_fixture.hpp"
#include "support/push_test_support.hpp"
#include "support/git_servers.hpp"
#include "support/hook_git.hpp"

namespace ruvo::testing {
namespace {

// These tests run delete_remote_branch, or its local clean-up step alone, against bare
// repositories on disk, and compare the answer with what both sides hold afterwards. SetUp gives
// every test two remotes whose names overlap, origin and origin/team, with all branches at the one
// commit kept in first_. remove sends the command and returns "ok" or the error text; local reads
// a ref in the working repository and ref_of one on a remote, both giving an empty string for a
// missing ref. A deletion must therefore empty both, and a refusal must leave both at first_.
class RemoteBranchDeletion : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.write("a.txt", "one\n");
    first_ = repo_.commit_all("first");
    origin_ = make_bare(servers_, "origin");
    team_ = make_bare(servers_, "team");
    repo_.git({"remote", "add", "origin", origin_.string()});
    repo_.git({"remote", "add", "origin/team", team_.string()});
    // With its team/x, origin fetches into refs/remotes/origin/team/x, the same name that x of
    // origin/team gets, so that ref could belong to either remote.
    repo_.git({"push", "-q", origin_.string(), "main:refs/heads/x", "main:refs/heads/feature/login", "main:refs/heads/team/x"});
    repo_.git({"push", "-q", team_.string(), "main:refs/heads/x"});
    repo_.git({"fetch", "-q", "origin"});
    repo_.git({"fetch", "-q", "origin/team"});
    // Makes refs/remotes/origin/HEAD a symbolic ref to origin/x, which the mapping test expects to
    // be refused.
    repo_.git({"remote", "set-head", "origin", "x"});
  }
  std::string remove(const std::string& ref) const {
    return outcome(project_.call("delete_remote_branch", {{"remoteRef", ref}}));
  }
  // try_git, because a missing ref makes rev-parse fail; with -q it prints nothing, which gives
  // the empty string.
  std::string local(const std::string& ref) const {
    return trimmed(repo_.try_git({"rev-parse", "--verify", "-q", ref}).out);
  }

  TempDir servers_;
  TestRepo repo_;
  // Built from repo_, so it has to follow it.
  OpenProject project_{repo_};
  std::string first_;
  fs::path origin_;
  fs::path team_;
};

TEST_F(RemoteBranchDeletion, MappingAndDeletion) {
  // A tracking ref under a name that no configured remote has.
  repo_.git({"update-ref", "refs/remotes/gone/x", first_});
  struct Case {
    const char* ref;
    std::string outcome;
    fs::path remote;         // where the branch goes away ("" when nothing is deleted)
    const char* remote_ref;  // the branch on that remote
  };
  // The cases share one repository and run in order: origin/HEAD comes before origin/x, the branch
  // it points to, is deleted.
  const Case cases[] = {
      {"refs/heads/main", "Expected a remote-tracking branch reference", {}, ""},
      {"refs/remotes/origin/HEAD", "A symbolic remote HEAD pointer cannot be deleted as a branch", {}, ""},
      {"refs/remotes/gone/x", "Could not map remote-tracking branch to a configured remote", {}, ""},
      {"refs/remotes/origin/nope",
       "reference 'refs/remotes/origin/nope' not found; class=Reference (4); code=NotFound (-3)", {}, ""},
      {"refs/remotes/origin/team/x", "ok", team_, "refs/heads/x"},
      {"refs/remotes/origin/feature/login", "ok", origin_, "refs/heads/feature/login"},
      {"refs/remotes/origin/x", "ok", origin_, "refs/heads/x"},
  };
  for (const auto& c : cases) {
    // Read before the call, as a refused ref need not exist: for origin/nope it is empty before
    // and after.
    const std::string before = local(c.ref);
    EXPECT_EQ(remove(c.ref), c.outcome) << c.ref;
    if (c.outcome == "ok") {
      EXPECT_EQ(ref_of(c.remote, c.remote_ref), "") << c.ref;
      EXPECT_EQ(local(c.ref), "") << c.ref;
    } else {
      EXPECT_EQ(local(c.ref), before) << c.ref;
    }
  }
  // origin/team's x was the one deleted above: origin's team/x is still there.
  EXPECT_EQ(ref_of(origin_, "refs/heads/team/x"), first_);
  EXPECT_EQ(ref_of(team_, "refs/heads/x"), "");
}

TEST_F(RemoteBranchDeletion, ARefusedDeletionKeepsBothRefs) {
  const fs::path served = make_bare(servers_, "srv/project");
  repo_.git({"push", "-q", served.string(), "main:refs/heads/x"});
  // Set after the push above, so that the refusal meets the deletion and not the branch's
  // creation.
  decline_on_server(served, {"refs/heads/x"});
  GitDaemon daemon(servers_.path(), true);
  // Where the daemon cannot be used the test is skipped, not failed.
  if (!daemon.skip_reason().empty()) GTEST_SKIP() << daemon.skip_reason();
  repo_.git({"remote", "add", "daemon", daemon.url("project")});
  repo_.git({"fetch", "-q", "daemon"});
  EXPECT_EQ(remove("refs/remotes/daemon/x"), "Push rejected: refs/heads/x: hook declined");
  EXPECT_EQ(ref_of(served, "refs/heads/x"), first_);
  EXPECT_EQ(local("refs/remotes/daemon/x"), first_);
}

TEST_F(RemoteBranchDeletion, ARefusingPrePushHookKeepsBothRefsAndSeesADeletion) {
  const fs::path input = servers_ / "hook-input";
  // The hook saves its standard input outside the repository, then refuses by its exit status;
  // what it wrote to standard error becomes the command's answer.
  install_pre_push_hook(repo_, "#!/bin/sh\ncat > '" + input.string() + "'\necho 'keep it' >&2\nexit 1\n");
  EXPECT_EQ(remove("refs/remotes/origin/x"), "keep it");
  // git's order is local ref, local id, remote ref, remote id; a deletion has "(delete)" and forty
  // zeros on the local side. The exact match also shows that no other ref was offered.
  EXPECT_EQ(read_file(input), "(delete) " + std::string(40, '0') + " refs/heads/x " + first_ + "\n");
  EXPECT_EQ(ref_of(origin_, "refs/heads/x"), first_);
  EXPECT_EQ(local("refs/remotes/origin/x"), first_);
}

// The clean-up step alone: each of its failures says the remote branch is gone and gives libgit2's message alone.
TEST_F(RemoteBranchDeletion, LocalCleanUpFailures) {
  const std::string prefix = "Remote branch was deleted, but ";
  // A tracking ref that is already gone counts as cleaned up.
  EXPECT_TRUE(git::delete_local_tracking_ref(repo_.workdir(), "refs/remotes/origin/absent").has_value());

  auto reopened = git::delete_local_tracking_ref((servers_ / "nowhere").string(), "refs/remotes/origin/x");
  ASSERT_FALSE(reopened.has_value());
  // Only the start is compared, since the rest is libgit2's own text; the next check makes sure
  // its class and code suffix is dropped.
  EXPECT_TRUE(reopened.error().display().starts_with(prefix + "the local tracking ref could not be reopened: "))
      << reopened.error().display();
  EXPECT_EQ(reopened.error().display().find("class="), std::string::npos) << reopened.error().display();

  // Two dots in a row are not allowed in a reference name, so the lookup itself fails, before any
  // removal.
  auto inspected = git::delete_local_tracking_ref(repo_.workdir(), "refs/remotes/origin/bad..name");
  ASSERT_FALSE(inspected.has_value());
  EXPECT_EQ(inspected.error().display(),
            prefix + "its local tracking ref could not be inspected: the given reference name "
                     "'refs/remotes/origin/bad..name' is not valid");

  // An existing x.lock is how git marks a ref as being changed, so libgit2 cannot take the lock
  // and the removal fails with the ref still in place.
  write_file(repo_.path() / ".git/refs/remotes/origin/x.lock", "");
  auto removed = git::delete_local_tracking_ref(repo_.workdir(), "refs/remotes/origin/x");
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().display().starts_with(prefix + "its local tracking ref could not be removed: "))
      << removed.error().display();
  EXPECT_EQ(removed.error().display().find("class="), std::string::npos) << removed.error().display();
  EXPECT_EQ(local("refs/remotes/origin/x"), first_);
}

}  // namespace
}  // namespace ruvo::testing
