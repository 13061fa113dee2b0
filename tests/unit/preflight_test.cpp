// The operation preflight against repository states made by the real git: each pending operation, a conflicted
// index left by a stash, and the program's own rebase record.
#include "git/preflight.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <fmt/core.h>

#include "git/git_manager.hpp"
#include "git/rebase_state.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::TestRepo;
namespace fs = std::filesystem;

// Goes both into the call under test and into the expected texts, giving "Cannot check out a
// branch while ...".
constexpr const char* kAction = "check out a branch";

using ruvo::testing::trimmed;

// main: base -> main; other (from base): base -> other, so the two branches conflict on f.txt.
class Preflight : public ::testing::Test {
 public:
  void SetUp() override {
    repo.write("f.txt", "base\n");
    base = repo.commit_all("base");
    repo.git({"checkout", "-q", "-b", "other"});
    repo.write("f.txt", "other\n");
    other = repo.commit_all("other");
    // This second commit makes other~1 the one that conflicts on f.txt and gives the cherry-pick
    // sequence two commits to pick. The field `other` keeps the id of the first.
    repo.write("g.txt", "other 2\n");
    repo.commit_all("other 2");
    repo.git({"checkout", "-q", "main"});
    repo.write("f.txt", "main\n");
    tip = repo.commit_all("main");
  }

  // Opens the repository anew on each call, so the result reflects what the git commands or save()
  // have just left on disk.
  GitResult<void> check() const {
    RUVO_ASSIGN_OR_RETURN(opened, open_repo(repo.workdir()));
    return ensure_no_operation_in_progress(opened->get(), kAction);
  }

  void fails(const std::vector<std::string>& args) const {
    EXPECT_NE(repo.try_git(args).status, 0) << "expected git to stop at a conflict";
  }

  // Builds a plan with a single step, picking tip onto base. With next_step 0 that pick is still
  // to be done; with 1, equal to the number of steps, nothing is left.
  ReplayState record(const std::string& expected_head, std::uint64_t next_step) const {
    ReplayState state;
    state.onto = base;
    state.original_head = tip;
    state.expected_head = expected_head;
    state.branch_ref = "refs/heads/main";
    state.steps = {{tip, ReplayAction::pick()}};
    state.next_step = next_step;
    return state;
  }

  void save(const ReplayState& state) const {
    auto opened = open_repo(repo.workdir());
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(save_replay_state(opened->get(), state).has_value());
  }

  TestRepo repo;
  std::string base, other, tip;
};

std::string in_progress(const char* name) {
  return fmt::format("Cannot {} while Git operation {} is in progress. Finish or abort the operation first.", kAction,
                     name);
}

TEST_F(Preflight, RefusesWhileAGitOperationIsInProgress) {
  struct Case {
    const char* name;
    std::function<void(Preflight&)> start;
    std::vector<std::string> finish;
  };
  // Each name is the exact word expected in the refusal. Most starts stop at a conflict on f.txt:
  // the revert does so because main has rewritten what base committed. Bisect needs no conflict,
  // as starting it is enough. The two rebase rows differ only in --apply, which makes git keep its
  // state in another form and so changes the reported name.
  const std::vector<Case> cases = {
      {"Merge", [](Preflight& t) { t.fails({"merge", "other"}); }, {"merge", "--abort"}},
      {"CherryPick", [](Preflight& t) { t.fails({"cherry-pick", "other~1"}); }, {"cherry-pick", "--abort"}},
      {"CherryPickSequence", [](Preflight& t) { t.fails({"cherry-pick", "other~1", "other"}); }, {"cherry-pick", "--abort"}},
      {"Revert", [](Preflight& t) { t.fails({"revert", t.base}); }, {"revert", "--abort"}},
      {"Bisect", [](Preflight& t) { t.repo.git({"bisect", "start"}); }, {"bisect", "reset"}},
      {"RebaseInteractive", [](Preflight& t) { t.fails({"rebase", "other"}); }, {"rebase", "--abort"}},
      {"Rebase", [](Preflight& t) { t.fails({"rebase", "--apply", "other"}); }, {"rebase", "--abort"}},
      {"ApplyMailbox",
       [](Preflight& t) {
         // The patch lies beside the repository, not in it, so it never shows up as an untracked
         // file. It can be removed while the operation is still pending because git am has by then
         // split the mailbox into its own state directory.
         const auto patch = t.repo.path() / ".." / (t.repo.path().filename().string() + ".patch");
         ruvo::testing::write_file(patch, t.repo.git({"format-patch", "-1", "--stdout", "other~1"}));
         t.fails({"am", patch.string()});
         fs::remove(patch);
       },
       {"am", "--abort"}},
  };
  for (const auto& c : cases) {
    c.start(*this);
    auto refused = check();
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().display(), in_progress(c.name));
    EXPECT_EQ(refused.error().code, -1);

    // All cases share one repository, so each must be ended before the next starts. The second
    // check also shows that the refusal goes away with the operation.
    repo.git(c.finish);
    auto passed = check();
    EXPECT_TRUE(passed.has_value()) << c.name << ": " << passed.error().display();
  }
}

TEST_F(Preflight, RefusesAConflictedIndexInACleanState) {
  // Stash and commit change the same line of f.txt, so applying the stash leaves unmerged index
  // entries. Unlike a merge, it records no pending operation, so only the index can give the
  // conflict away.
  repo.write("f.txt", "local change\n");
  repo.git({"stash", "-q"});
  repo.write("f.txt", "committed change\n");
  repo.commit_all("change");
  EXPECT_NE(repo.try_git({"stash", "apply"}).status, 0);

  auto refused = check();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Cannot check out a branch while the index has unresolved conflicts. Resolve them or use Abort Operation "
            "first.");
}

TEST_F(Preflight, RefusesWhileTheProgramsOwnRebaseAwaitsRecovery) {
  // HEAD is at tip while the record expects base and still has its one step to do, so it cannot
  // pass for a finished rebase.
  save(record(base, 0));
  auto refused = check();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Cannot check out a branch while a Ruvo interactive rebase is awaiting recovery. Continue or abort the "
            "rebase first.");

  // Git's own operation is reported first, the conflicts it left are not.
  fails({"merge", "other"});
  refused = check();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), in_progress("Merge"));
  repo.git({"merge", "--abort"});

  // A record that does not load is passed on as it is.
  auto broken = record(base, 0);
  // save() still expects to succeed with this tag reference, so the error comes from check()
  // reading the record back.
  broken.branch_ref = "refs/tags/x";
  save(broken);
  refused = check();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Invalid branch reference in Ruvo rebase continuation state");
}

TEST_F(Preflight, SettlesTheRecordOfARebaseThatFinished) {
  // Detaching leaves HEAD on the same commit, tip, which matches the expected_head saved next.
  // Since symbolic-ref fails on a detached HEAD, the later lookup succeeds only if check() itself
  // put HEAD back on the branch.
  repo.git({"checkout", "-q", "--detach", "main"});
  save(record(tip, 1));
  auto passed = check();
  EXPECT_TRUE(passed.has_value()) << passed.error().display();
  EXPECT_EQ(trimmed(repo.git({"symbolic-ref", "HEAD"})), "refs/heads/main");
  EXPECT_FALSE(fs::exists(repo.path() / ".git" / "ruvo-studio-rebase-state.json"));
}

}  // namespace
}  // namespace ruvo::git
