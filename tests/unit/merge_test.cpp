// Merging with real git: nothing to merge, fast-forwards (and putting one back when it fails), merge commits and their
// messages, conflicts, a refused or impossible merge commit, the squash merge, and the command through the dispatcher.
#include "git/integrate/merge.hpp"

#include <git2.h>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "git/git_manager.hpp"
#include "git/integrate/conflict_operation.hpp"
#include "git/repo_objects.hpp"
#include "open_project_fixture.hpp"
#include "support/fake_git.hpp"
#include "support/log_capture.hpp"
#include "support/object_ids.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::FakeGitOnPath;
using ruvo::testing::LogCapture;
using ruvo::testing::oid;
using ruvo::testing::TestRepo;
using ruvo::testing::trimmed;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Runs the merge entry points on repositories built with real git, then reads HEAD, refs, reflogs,
// index and files back to see what each outcome left behind. Branches supplies the history: side
// and clash can be fast-forwarded to until move_main gives main a commit of its own, so a test
// that needs a real merge calls it first. FakeGitOnPath takes git's place where the arguments
// matter, or the fact that git was not run. The FastForward fixture holds an open libgit2 handle
// on the same history and can break chosen steps through a callback. The last two tests reach the
// same merges through GitManager and the command dispatcher.
constexpr const char* kDirty = "Cannot integrate changes: working tree, index, or untracked files have changes";
// Comes back as an error although the merge has left its state in the repository, so the tests
// check this text together with MERGE_HEAD and the index.
constexpr const char* kConflicts =
    "Merge produced conflicts: resolve them and commit, or use Abort operation to reset to HEAD";

// rev-parse turns a branch, HEAD or MERGE_HEAD into a full id, which compares directly with the
// ids that Branches keeps.
std::string rev(const TestRepo& repo, const std::string& what) { return trimmed(repo.git({"rev-parse", what})); }
// With %P the parents come out in order and separated by a space, so one string comparison checks
// both how many there are and which side was merged into which.
std::string show(const TestRepo& repo, const std::string& format, const std::string& what = "HEAD") {
  return trimmed(repo.git({"log", "-1", "--format=" + format, what}));
}
// %gs prints just the message of the entry and -1 keeps the newest, so the result is exactly the
// text given to the last update of that ref.
std::string latest_reflog(const TestRepo& repo, const std::string& ref) {
  return trimmed(repo.git({"reflog", "show", "-1", "--format=%gs", ref}));
}
// Left untrimmed because porcelain lines begin with two state columns and the first may be a
// space, as in " M a.txt". An empty string means no staged, modified or untracked file.
std::string status(const TestRepo& repo) { return repo.git({"status", "--porcelain", "--untracked-files=all"}); }
bool recorded(const TestRepo& repo, const char* name) { return fs::exists(repo.path() / ".git" / name); }

// main: base; `topic` one commit ahead of it (a fast-forward); `side` apart from main, which moved on too; `clash`
// rewrites the line main rewrote; `old` is the base itself.
struct Branches {
  TestRepo repo;
  // main stays empty until move_main runs; the constructor fills in the other ids.
  std::string base, topic, main, side, clash;
  // The order decides the parents. old is made while base is the only commit, and topic starts
  // from main at that same point. side and clash have to name base because another branch is
  // checked out by then. The constructor ends on main, since merges go into whatever is checked
  // out.
  Branches() {
    repo.write("shared.txt", "base\n");
    repo.write("a.txt", "a\n");
    base = repo.commit_all("base");
    repo.git({"branch", "old"});
    repo.git({"checkout", "-q", "-b", "topic"});
    repo.write("topic.txt", "topic\n");
    repo.write("a.txt", "a from topic\n");
    topic = repo.commit_all("topic work");
    repo.git({"checkout", "-q", "-b", "side", base});
    repo.write("side.txt", "side\n");
    side = repo.commit_all("side work");
    repo.git({"checkout", "-q", "-b", "clash", base});
    repo.write("shared.txt", "clash\n");
    clash = repo.commit_all("clash work");
    repo.git({"checkout", "-q", "main"});
  }
  std::string wt() const { return repo.workdir(); }
  // main moves on past the base, so that `side` and `clash` need a real merge.
  void move_main() {
    // Rewrites the one line that clash rewrites too, so those two conflict, while side only adds a
    // file and merges without trouble. main has to be checked out, as the commit goes to the
    // current branch.
    repo.write("shared.txt", "main\n");
    main = repo.commit_all("main work");
  }
};

TEST(MergeCommitMessage, TakesOffOneBranchPrefix) {
  // In refs/heads/refs/remotes/x just refs/heads/ goes and refs/remotes/x stays, so the stripping
  // is not repeated on its own result. Tags and plain ids match neither prefix and are quoted
  // whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"origin/main", "Merge branch 'origin/main'"},
      {"refs/remotes/origin/main", "Merge branch 'origin/main'"},
      {"refs/heads/topic", "Merge branch 'topic'"},
      {"topic", "Merge branch 'topic'"},
      {"refs/heads/refs/remotes/x", "Merge branch 'refs/remotes/x'"},
      {"refs/tags/v1", "Merge branch 'refs/tags/v1'"},
      {"0123456789abcdef0123456789abcdef01234567", "Merge branch '0123456789abcdef0123456789abcdef01234567'"},
  };
  for (const auto& [revision, message] : cases) EXPECT_EQ(merge_commit_message(revision), message) << revision;
}

// The up-to-date answer has to come before the check for a clean tree: with the same two dirty
// files, merging old succeeds while merging side is refused. The squash merge checks the tree
// first, so even old is refused there.
TEST(Merge, AnAlreadyMergedBranchChangesNothingEvenOnADirtyTreeButItsSquashMergeIsRefused) {
  Branches b;
  b.move_main();
  b.repo.write("a.txt", "modified\n");
  b.repo.write("new.txt", "untracked\n");
  // Taken with one tracked and one untracked change in place, then compared after the skipped
  // merge and again after both refusals, so none of them may stage, stash or remove anything.
  const std::string before = status(b.repo);
  {
    LogCapture log("ruvo_vevudo::git=info");
    auto merged = merge_revision(b.wt(), "old", false);
    ASSERT_TRUE(merged.has_value()) << merged.error().display();
    EXPECT_THAT(log.text(), HasSubstr("Merge of old skipped: already up-to-date"));
  }
  EXPECT_EQ(rev(b.repo, "HEAD"), b.main);
  EXPECT_EQ(status(b.repo), before);
  EXPECT_EQ(b.repo.read("a.txt"), "modified\n");

  auto squashed = squash_merge(b.wt(), "old");
  ASSERT_FALSE(squashed.has_value());
  EXPECT_EQ(squashed.error().display(), kDirty);
  // A merge that has something to do checks the tree as well.
  auto refused = merge_revision(b.wt(), "side", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), kDirty);
  EXPECT_EQ(status(b.repo), before);
}

TEST(Merge, FastForwardsTheAttachedBranchWithTheRevisionInItsReflog) {
  Branches b;
  // merge.ff is the caller's business, not the configuration's.
  b.repo.git({"config", "merge.ff", "false"});
  {
    LogCapture log("ruvo_vevudo::git=info");
    // Given in its full spelling because the log line and the reflog repeat the revision as the
    // caller wrote it, neither shortened nor replaced by an id.
    auto merged = merge_revision(b.wt(), "refs/heads/topic", false);
    ASSERT_TRUE(merged.has_value()) << merged.error().display();
    EXPECT_THAT(log.text(), HasSubstr("Fast-forwarded refs/heads/main to refs/heads/topic"));
  }
  EXPECT_EQ(rev(b.repo, "HEAD"), b.topic);
  // HEAD detached at topic would pass the id check above, so this makes sure HEAD still names the
  // branch.
  EXPECT_EQ(trimmed(b.repo.git({"symbolic-ref", "HEAD"})), "refs/heads/main");
  EXPECT_EQ(latest_reflog(b.repo, "refs/heads/main"), "Fast-forward to refs/heads/topic");
  EXPECT_EQ(b.repo.read("topic.txt"), "topic\n");
  EXPECT_EQ(status(b.repo), "");

  // A detached HEAD moves along as well and stays detached.
  b.repo.git({"checkout", "-q", "--detach", b.base});
  // With no branch attached, the move is recorded in HEAD's own reflog, and the message keeps the
  // ten-character abbreviation instead of the full id it resolves to.
  ASSERT_TRUE(merge_revision(b.wt(), b.topic.substr(0, 10), false).has_value());
  EXPECT_EQ(rev(b.repo, "HEAD"), b.topic);
  // symbolic-ref -q exits non-zero when HEAD holds a plain id, which is the sign that it is still
  // detached.
  EXPECT_NE(b.repo.try_git({"symbolic-ref", "-q", "HEAD"}).status, 0);
  EXPECT_EQ(latest_reflog(b.repo, "HEAD"), "Fast-forward to " + b.topic.substr(0, 10));
  EXPECT_EQ(rev(b.repo, "main"), b.topic);
}

TEST(Merge, NoFfRecordsAMergeCommitNamedAfterTheRevision) {
  Branches b;
  // Made by hand without any remote or fetch, so that origin/main and its full spelling both
  // resolve to the topic commit.
  b.repo.git({"update-ref", "refs/remotes/origin/main", b.topic});
  // Under this setting a plain git merge refuses whatever is not a fast-forward; the merge commits
  // below have to be made regardless.
  b.repo.git({"config", "merge.ff", "only"});
  struct Case {
    std::string revision;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"topic", "Merge branch 'topic'"},
      {"origin/main", "Merge branch 'origin/main'"},
      {"refs/remotes/origin/main", "Merge branch 'origin/main'"},
      {"refs/heads/topic", "Merge branch 'topic'"},
      {b.topic, "Merge branch '" + b.topic + "'"},
  };
  for (const auto& c : cases) {
    // Puts main back to base. Without this the second case would find topic already merged and
    // record nothing.
    b.repo.git({"reset", "-q", "--hard", b.base});
    // A fresh capture for each case, so that the line logged for an earlier revision cannot
    // satisfy a later check.
    LogCapture log("ruvo_vevudo::git=info");
    auto merged = merge_revision(b.wt(), c.revision, true);
    ASSERT_TRUE(merged.has_value()) << c.revision << ": " << merged.error().display();
    EXPECT_EQ(show(b.repo, "%B"), c.message) << c.revision;
    // topic lies directly ahead of base, so a second parent appears only because noFf was asked
    // for. The old tip of main has to be the first one.
    EXPECT_EQ(show(b.repo, "%P"), b.base + " " + b.topic) << c.revision;
    EXPECT_EQ(show(b.repo, "%an|%cn"), "Test User|Test User") << c.revision;
    EXPECT_THAT(log.text(), HasSubstr("Merged " + c.revision + " into refs/heads/main")) << c.revision;
    EXPECT_EQ(status(b.repo), "") << c.revision;
    // A MERGE_HEAD left behind would make the repository still count as being in the middle of a
    // merge.
    EXPECT_FALSE(recorded(b.repo, "MERGE_HEAD")) << c.revision;
  }

  // Branches apart from each other need the merge commit anyway.
  b.repo.git({"reset", "-q", "--hard", b.base});
  b.move_main();
  // noFf is false and merge.ff is still "only", yet histories that have parted give a merge commit
  // and not a refusal.
  ASSERT_TRUE(merge_revision(b.wt(), "side", false).has_value());
  EXPECT_EQ(show(b.repo, "%P"), b.main + " " + b.side);
  EXPECT_EQ(show(b.repo, "%s"), "Merge branch 'side'");
  EXPECT_EQ(b.repo.read("side.txt"), "side\n");
  EXPECT_EQ(b.repo.read("shared.txt"), "main\n");
}

TEST(Merge, ConflictsStayForTheUserAsAMergeInProgress) {
  Branches b;
  b.move_main();
  // The error does not mean a rollback: MERGE_HEAD, the unmerged index entries and the conflict
  // markers all have to remain for the user, while HEAD stays on main's commit.
  auto merged = merge_revision(b.wt(), "clash", false);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().display(), kConflicts);
  EXPECT_EQ(rev(b.repo, "MERGE_HEAD"), b.clash);
  // ls-files -u lists only entries with conflict stages, so finding the path here means the index
  // still holds the competing versions.
  EXPECT_THAT(b.repo.git({"ls-files", "-u"}), HasSubstr("shared.txt"));
  EXPECT_THAT(b.repo.read("shared.txt"), HasSubstr("<<<<<<<"));
  EXPECT_EQ(rev(b.repo, "HEAD"), b.main);
  auto repo = open_repo(b.wt());
  ASSERT_TRUE(repo.has_value());
  // libgit2 works this state out from the files under .git, so it confirms that the merge recorded
  // itself in the form other code will look for.
  EXPECT_EQ(git_repository_state(repo->get()), GIT_REPOSITORY_STATE_MERGE);

  // side would merge without a conflict, so the unfinished merge alone causes the refusal. The
  // tree is dirty by now as well, and the answer is still not kDirty: the operation in progress is
  // checked before the tree.
  auto again = merge_revision(b.wt(), "side", false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(),
            "Cannot start a merge while Git operation Merge is in progress. Finish or abort the operation first.");
}

// The message a conflicted merge prepares is the one git prepares for the same merge (git's own run on the same
// repository is the reference), and Continue commits it without the comment lines.
TEST(Merge, AConflictPreparesGitsOwnMergeMessageAndContinueCommitsIt) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> config;
  };
  // Both settings change the comment part that git writes under the subject of a conflicted merge:
  // one its leading character, the other the scissors line. The prepared message has to follow
  // them.
  const Case cases[] = {
      {{}},
      {{{"core.commentChar", ";"}}},
      {{{"commit.cleanup", "scissors"}}},
  };
  for (const Case& c : cases) {
    // A new repository for each case, so that neither the configuration nor the commits of one
    // reach the next.
    Branches b;
    for (const auto& [key, value] : c.config) b.repo.git({"config", key, value});
    SCOPED_TRACE(c.config.empty() ? std::string("defaults") : c.config.front().first);
    // A second conflicted path, so that the list holds more than one.
    b.repo.git({"checkout", "-q", "clash"});
    b.repo.write("second.txt", "clash\n");
    // The branch has a new tip, so the stored id is replaced; the parent check at the end compares
    // with this one.
    b.clash = b.repo.commit_all("clash second");
    b.repo.git({"checkout", "-q", "main"});
    // Not committed here: move_main's commit_all takes it along with shared.txt. Both branches
    // then add second.txt with different text, which conflicts although base has no such file.
    b.repo.write("second.txt", "main\n");
    b.move_main();

    // git exits with 1 when a merge stops at conflicts. Any other status would leave no reference
    // message to compare with, so the test ends here.
    ASSERT_EQ(b.repo.try_git({"merge", "clash"}).status, 1);
    // Has to be read before the abort, which removes MERGE_MSG together with the rest of the merge
    // state and puts main back for the merge under test.
    const std::string gits = b.repo.read(".git/MERGE_MSG");
    b.repo.git({"merge", "--abort"});
    ASSERT_THAT(gits, StartsWith("Merge branch 'clash'\n"));

    auto merged = merge_revision(b.wt(), "clash", false);
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error().display(), kConflicts);
    EXPECT_EQ(b.repo.read(".git/MERGE_MSG"), gits);

    b.repo.write("shared.txt", "resolved\n");
    b.repo.write("second.txt", "resolved\n");
    // Staging replaces the conflict stages of each path with a single entry; git will not commit
    // while unmerged entries remain.
    b.repo.git({"add", "shared.txt", "second.txt"});
    auto continued = continue_conflict_operation(b.wt());
    ASSERT_TRUE(continued.has_value()) << continued.error().display();
    // Compared untrimmed: one newline ends the message and the log output adds the other. Anything
    // left of the conflict list would show up between them.
    EXPECT_EQ(b.repo.git({"log", "-1", "--format=%B", "HEAD"}), "Merge branch 'clash'\n\n");
    EXPECT_EQ(show(b.repo, "%P"), b.main + " " + b.clash);
  }
}

TEST(Merge, RefusalsBeforeAnythingChanges) {
  Branches b;
  b.move_main();
  // A cherry-pick stopped at a conflict is in progress.
  b.repo.write("shared.txt", "picked\n");
  // This commit changes main's line to "picked". main is then reset and changes the same line to
  // "main again", so picking the commit has to stop at a conflict.
  const std::string pick = b.repo.commit_all("pick me");
  b.repo.git({"reset", "-q", "--hard", b.main});
  b.repo.write("shared.txt", "main again\n");
  b.repo.commit_all("main again");
  EXPECT_NE(b.repo.try_git({"cherry-pick", pick}).status, 0);
  // Both calls run while this list is built, before the first pass of the loop. Neither may end
  // the cherry-pick, because the abort after the loop needs it to be still in progress.
  for (const auto& [name, outcome, phrase] :
       {std::tuple{"merge", merge_revision(b.wt(), "side", false), "start a merge"},
        std::tuple{"squash", squash_merge(b.wt(), "side"), "start a squash merge"}}) {
    ASSERT_FALSE(outcome.has_value()) << name;
    EXPECT_EQ(outcome.error().display(), fmt::format("Cannot {} while Git operation CherryPick is in progress. Finish "
                                                     "or abort the operation first.", phrase));
  }
  b.repo.git({"cherry-pick", "--abort"});

  // A revision that names nothing, or no commit, is libgit2's to describe.
  for (const char* revision : {"no-such-branch", "HEAD^{tree}"}) {
    auto merged = merge_revision(b.wt(), revision, false);
    ASSERT_FALSE(merged.has_value()) << revision;
    EXPECT_THAT(merged.error().display(), HasSubstr("; class=")) << revision;
    auto squashed = squash_merge(b.wt(), revision);
    ASSERT_FALSE(squashed.has_value()) << revision;
    // The unknown name cannot be resolved at all, while HEAD^{tree} resolves to an object of the
    // wrong kind. The squash merge has to word both failures exactly as the ordinary merge does.
    EXPECT_EQ(squashed.error().display(), merged.error().display()) << revision;
  }
  // The length of 6 keeps the NUL and the x after it. Cut off at the NUL, the text would read
  // "side", a branch that exists, and the merge would go ahead with something the caller did not
  // ask for.
  auto with_nul = merge_revision(b.wt(), std::string("side\0x", 6), false);
  ASSERT_FALSE(with_nul.has_value());
  EXPECT_EQ(with_nul.error().display(), kNulByteSentence);

  // A checked-out branch whose name is not UTF-8.
  b.repo.git({"checkout", "-q", "-b", "caf\xe9"});
  auto latin1 = merge_revision(b.wt(), "side", false);
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(latin1.error().display(), "Invalid HEAD");

  // An unborn branch has no HEAD to merge into.
  b.repo.git({"checkout", "-q", "--orphan", "fresh"});
  // An orphan checkout keeps the index and files of the commit it left. They are cleared here and
  // in the next line, so that the refusal is about the missing HEAD and not about a dirty tree.
  b.repo.git({"rm", "-q", "-r", "--cached", "."});
  for (const char* name : {"a.txt", "shared.txt"}) fs::remove(b.repo.path() / name);
  auto unborn = merge_revision(b.wt(), "side", false);
  ASSERT_FALSE(unborn.has_value());
  EXPECT_THAT(unborn.error().display(), HasSubstr("refs/heads/fresh"));
  EXPECT_THAT(unborn.error().display(), HasSubstr("code=UnbornBranch"));
}

TEST(Merge, AMergeCommitThatCannotBeMadeLeavesTheMergeStaged) {
  Branches b;
  b.move_main();
  // Without user.name the configured signature is missing: refused before git is even started.
  b.repo.git({"config", "--unset", "user.name"});
  {
    FakeGitOnPath git;
    auto merged = merge_revision(b.wt(), "side", false);
    ASSERT_FALSE(merged.has_value());
    EXPECT_THAT(merged.error().display(), StartsWith("config value 'user.name' was not found"));
    // No recorded call means the signature is looked up before git is asked to commit, although
    // the merge itself has already been staged.
    EXPECT_TRUE(git.calls().empty());
  }
  EXPECT_EQ(rev(b.repo, "HEAD"), b.main);
  // With MERGE_HEAD kept and side.txt staged, the user can set a name and commit, and the result
  // still gets both parents.
  EXPECT_EQ(rev(b.repo, "MERGE_HEAD"), b.side);
  EXPECT_EQ(b.repo.git({"diff", "--cached", "--name-only"}), "side.txt\n");

  // A hook that refuses the commit: git's words, the result staged, the merge still recorded.
  b.repo.git({"merge", "--abort"});
  b.repo.git({"config", "user.name", "Test User"});
  const auto hook = b.repo.path() / ".git/hooks/pre-commit";
  // git commit runs pre-commit, whereas git merge runs pre-merge-commit, so a refusal from this
  // hook shows that the merge commit is made through git commit. What the hook writes to stderr
  // becomes the whole error text, without its final newline.
  ruvo::testing::write_file(hook, "#!/bin/sh\necho 'pre-commit: not today' >&2\nexit 1\n");
  ::chmod(hook.c_str(), 0755);
  auto refused = merge_revision(b.wt(), "side", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "pre-commit: not today");
  EXPECT_EQ(rev(b.repo, "HEAD"), b.main);
  EXPECT_EQ(rev(b.repo, "MERGE_HEAD"), b.side);
  EXPECT_EQ(b.repo.git({"diff", "--cached", "--name-only"}), "side.txt\n");
}

TEST(SquashMerge, StagesTheChangeThroughGitWithTheResolvedId) {
  Branches b;
  {
    FakeGitOnPath git;
    ASSERT_TRUE(squash_merge(b.wt(), "topic").has_value());
    // The caller passes the name topic and git receives the id, so the revision is resolved
    // beforehand and git does not have to look the name up again. The fake changes nothing, which
    // leaves topic unmerged for the next block.
    const std::vector<std::vector<std::string>> expected = {{"-C", b.wt(), "merge", "--squash", b.topic}};
    EXPECT_EQ(git.calls(), expected);
  }
  {
    FakeGitOnPath git({.exit_code = 1, .stderr_text = "fatal: squash refused\n"});
    auto refused = squash_merge(b.wt(), "topic");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "fatal: squash refused");
  }
  // The real git: nothing is committed, the combined change is staged.
  b.move_main();
  ASSERT_TRUE(squash_merge(b.wt(), "side").has_value());
  EXPECT_EQ(rev(b.repo, "HEAD"), b.main);
  EXPECT_EQ(b.repo.git({"diff", "--cached", "--name-only"}), "side.txt\n");
  // A squash leaves no MERGE_HEAD, so the commit that follows it will be an ordinary one with a
  // single parent.
  EXPECT_FALSE(recorded(b.repo, "MERGE_HEAD"));
}

// fast_forward_with_rollback as pull calls it: on an open repository, with its own reflog message.
class FastForward : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use repo_
  // without checking it.
  void SetUp() override {
    auto opened = open_repo(b_.wt());
    ASSERT_TRUE(opened.has_value());
    repo_ = std::move(*opened);
  }
  // The fault callback is asked about the steps as they come up: an error it returns stands for
  // the failure of that step, and nullopt lets the step run. The empty default injects nothing.
  GitResult<void> run(const std::string& reference, const std::string& target, const FastForwardFault& fault = {}) {
    return fast_forward_with_rollback(repo_.get(), reference, oid(target), "Fast-forward", fault);
  }
  // The branch, HEAD and the files are as before the fast-forward.
  void expect_put_back(const char* context) {
    // Holds only for a test that started with main at base. topic both adds topic.txt and rewrites
    // a.txt, so the two file checks cover a file to be removed and one to be given its old
    // content.
    EXPECT_EQ(rev(b_.repo, "refs/heads/main"), b_.base) << context;
    EXPECT_EQ(trimmed(b_.repo.git({"symbolic-ref", "HEAD"})), "refs/heads/main") << context;
    EXPECT_FALSE(fs::exists(b_.repo.path() / "topic.txt")) << context;
    EXPECT_EQ(b_.repo.read("a.txt"), "a\n") << context;
  }

  // The "fast-forward abort" entries in the branch's reflog.
  std::size_t aborts() const {
    // Counts the entries instead of reading the newest one, so that an abort recorded twice would
    // be noticed.
    const std::string entries = b_.repo.git({"reflog", "show", "--format=%gs", "refs/heads/main"});
    std::size_t count = 0;
    for (auto at = entries.find("fast-forward abort\n"); at != std::string::npos;
         at = entries.find("fast-forward abort\n", at + 1)) {
      ++count;
    }
    return count;
  }

  // Declared before repo_ and therefore destroyed after it: the libgit2 handle is closed while its
  // repository still exists.
  Branches b_;
  RepositoryPtr repo_;
};

TEST_F(FastForward, MovesTheBranchAndTheFiles) {
  ASSERT_TRUE(run("refs/heads/main", b_.topic).has_value());
  EXPECT_EQ(rev(b_.repo, "HEAD"), b_.topic);
  EXPECT_EQ(trimmed(b_.repo.git({"symbolic-ref", "HEAD"})), "refs/heads/main");
  EXPECT_EQ(latest_reflog(b_.repo, "refs/heads/main"), "Fast-forward");
  EXPECT_EQ(status(b_.repo), "");

  // HEAD is a symbolic reference and holds no id of its own, so there is no tip to return to if
  // the move fails. The caller has to name the branch itself.
  auto symbolic = run("HEAD", b_.base);
  ASSERT_FALSE(symbolic.has_value());
  EXPECT_EQ(symbolic.error().display(), "Cannot determine current branch tip");
  auto missing = run("refs/heads/missing", b_.base);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().display(), HasSubstr("code=NotFound"));
  // Both refused calls aimed at base, so finding topic here shows that neither moved anything.
  EXPECT_EQ(rev(b_.repo, "HEAD"), b_.topic);
}

TEST_F(FastForward, ACheckoutThatWouldOverwriteAChangeIsPutBackWithItsOwnError) {
  // topic rewrites this file too, so checking it out would overwrite an uncommitted edit. That one
  // file is the "1 conflict" in the message.
  b_.repo.write("a.txt", "my change\n");
  auto moved = run("refs/heads/main", b_.topic);
  ASSERT_FALSE(moved.has_value());
  // The way back succeeded, so the checkout error arrives as it is, without the lead about an
  // incomplete rollback.
  EXPECT_EQ(moved.error().display(), "1 conflict prevents checkout; class=Checkout (20); code=Conflict (-13)");
  EXPECT_EQ(latest_reflog(b_.repo, "refs/heads/main"), "fast-forward abort");
  // The work tree is forced back to the original commit.
  expect_put_back("checkout conflict");
  // The edit to a.txt is gone as well. A caller that wants to keep uncommitted work has to check
  // the tree before calling, as merge_revision does.
  EXPECT_EQ(status(b_.repo), "");

  // A branch that keeps no reflog is not given one by the abort.
  b_.repo.git({"config", "core.logAllRefUpdates", "false"});
  // The setting alone is not enough: git goes on appending to a reflog that already exists, so the
  // file has to go too.
  fs::remove(b_.repo.path() / ".git/logs/refs/heads/main");
  repo_ = std::move(*open_repo(b_.wt()));  // libgit2 keeps the setting it read first for the handle's lifetime
  b_.repo.write("a.txt", "my change again\n");
  ASSERT_FALSE(run("refs/heads/main", b_.topic).has_value());
  expect_put_back("no reflog");
  EXPECT_EQ(b_.repo.read(".git/logs/refs/heads/main"), "");
}

TEST_F(FastForward, AFailedRollbackReportsEveryStepThatCouldNotBePutBack) {
  using Step = FastForwardStep;
  // primary fails on the way forward and rollback_failures on the way back; expected is the
  // complete text shown to the user.
  struct Case {
    const char* name;
    Step primary;
    std::set<Step> rollback_failures;
    std::string expected;
  };
  const std::string lead = "Fast-forward failed: broken step. Rollback was incomplete: ";
  // The case "original commit" also lists restore_worktree, yet its text names only the loading:
  // without that commit there is nothing to restore the files from, so the later step is not
  // reached and adds no message.
  const std::vector<Case> cases = {
      {"nothing fails on the way back", Step::attach_head, {}, "broken step"},
      {"the target is not found", Step::look_up_target, {}, "broken step"},
      {"branch ref", Step::move_reference, {Step::restore_reference}, lead + "restoring branch ref: broken rollback"},
      {"HEAD", Step::check_out_target, {Step::restore_head}, lead + "restoring HEAD: broken rollback"},
      {"original commit", Step::attach_head, {Step::load_original, Step::restore_worktree},
       lead + "loading original commit to restore the worktree: broken rollback"},
      {"work tree", Step::attach_head, {Step::restore_worktree}, lead + "restoring the worktree: broken rollback"},
      {"all of them", Step::attach_head, {Step::restore_reference, Step::restore_head, Step::restore_worktree},
       lead + "restoring branch ref: broken rollback; restoring HEAD: broken rollback; restoring the worktree: broken "
              "rollback"},
  };
  for (const auto& c : cases) {
    b_.repo.git({"reset", "-q", "--hard", b_.base});
    // The cases share one reflog, so the aborts of earlier ones are still in it and only the
    // increase can be checked.
    const std::size_t aborts_before = aborts();
    std::vector<Step> asked;
    auto moved = run("refs/heads/main", b_.topic, [&](Step step) -> std::optional<GitError> {
      // Recorded before the outcome is chosen, so asked also holds the steps that are made to
      // fail.
      asked.push_back(step);
      if (step == c.primary) return GitError::plain("broken step");
      if (c.rollback_failures.contains(step)) return GitError::plain("broken rollback");
      return std::nullopt;
    });
    ASSERT_FALSE(moved.has_value()) << c.name;
    EXPECT_EQ(moved.error().display(), c.expected) << c.name;
    // Every step of the way back is tried; the work tree only once its commit is loaded.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), Step::restore_head), 1) << c.name;
    EXPECT_EQ(std::count(asked.begin(), asked.end(), Step::restore_worktree),
              c.rollback_failures.contains(Step::load_original) ? 0 : 1)
        << c.name;
    // Where a step of the way back was broken on purpose, part of the repository may stay as the
    // fast-forward left it, so the full comparison is limited to the cases without such a step.
    if (c.rollback_failures.empty()) expect_put_back(c.name);
    if (!c.rollback_failures.contains(Step::restore_reference)) {
      // One entry for the abort, whether or not the branch had moved.
      EXPECT_EQ(latest_reflog(b_.repo, "refs/heads/main"), "fast-forward abort") << c.name;
      EXPECT_EQ(aborts(), aborts_before + 1) << c.name;
    }
  }
}

TEST_F(FastForward, ALockedBranchCannotBeMovedNorPutBack) {
  // A ref is written by first creating its .lock file, so an existing one blocks both the move and
  // the attempt to undo it. This gives a genuine double failure without the callback.
  const auto lock = b_.repo.path() / ".git/refs/heads/main.lock";
  ruvo::testing::write_file(lock, "");
  auto moved = run("refs/heads/main", b_.topic);
  fs::remove(lock);
  ASSERT_FALSE(moved.has_value());
  const std::string text = moved.error().display();
  EXPECT_THAT(text, StartsWith("Fast-forward failed: "));
  EXPECT_THAT(text, HasSubstr(". Rollback was incomplete: restoring branch ref: "));
  EXPECT_THAT(text, HasSubstr("main.lock"));
  // The lock covers this one ref. Putting HEAD back still works, and the message may name only
  // what really failed.
  EXPECT_EQ(text.find("restoring HEAD"), std::string::npos);
  // The branch never moved, and the files the checkout had brought are taken back.
  expect_put_back("locked branch");
}

TEST(MergeIntoCurrentBranch, MergesInTheOpenRepository) {
  Branches b;
  GitManager manager;
  // Asked before anything is opened, so the answer has to be an error and not the use of a missing
  // repository.
  auto closed = merge_into_current_branch(manager, "topic", false);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().display(), "No repository loaded");
  ASSERT_TRUE(manager.open_repository(b.repo.path().string()).has_value());
  ASSERT_TRUE(merge_into_current_branch(manager, "refs/heads/topic", false).has_value());
  EXPECT_EQ(rev(b.repo, "HEAD"), b.topic);
}

TEST(MergeBranchCommand, AnswersTrueForEveryKindOfMerge) {
  Branches b;
  ruvo::testing::OpenProject project(b.repo);
  // Gives the result as JSON text or else the error string, so a single comparison covers both
  // outcomes; "true" below is the JSON literal.
  auto call = [&](Json args) {
    auto result = project.call("merge_branch", std::move(args));
    return result ? result->dump() : result.error();
  };
  // Squash wins over noFf: the change is staged, nothing is committed.
  EXPECT_EQ(call({{"branchName", "topic"}, {"noFf", true}, {"squash", true}}), "true");
  EXPECT_EQ(rev(b.repo, "HEAD"), b.base);
  EXPECT_EQ(b.repo.git({"diff", "--cached", "--name-only"}), "a.txt\ntopic.txt\n");
  // The squash committed nothing, so topic still counts as unmerged and the tree is checked; the
  // staged result is what makes it dirty. A null squash is accepted like one left out.
  EXPECT_EQ(call({{"branchName", "topic"}, {"squash", nullptr}}), kDirty);
  b.repo.git({"reset", "-q", "--hard"});

  EXPECT_EQ(call({{"branchName", "topic"}, {"noFf", true}, {"squash", false}}), "true");
  EXPECT_EQ(show(b.repo, "%P"), b.base + " " + b.topic);
  EXPECT_EQ(call({{"branchName", "topic"}, {"noFf", nullptr}}), "true");  // already merged
  // main now ends in the merge of topic, which side does not contain, so this needs a merge commit
  // even though noFf is not given.
  EXPECT_EQ(call({{"branchName", "side"}}), "true");
  EXPECT_EQ(show(b.repo, "%s"), "Merge branch 'side'");

  // A missing required argument and one of the wrong type are both refused with the name of the
  // offending key.
  EXPECT_THAT(call(Json::object()), StartsWith("invalid args `branchName` for command `merge_branch`"));
  EXPECT_THAT(call({{"branchName", "topic"}, {"noFf", "yes"}}),
              StartsWith("invalid args `noFf` for command `merge_branch`"));
}

}  // namespace
}  // namespace ruvo::git
