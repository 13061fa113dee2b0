// Cherry-pick and revert with real git: the order of the checks, the mainline rules of both commands, what the new
// commit carries (author, message), changes already present, conflicts, a refusing hook, and the commands through the
// dispatcher.
#include "git/integrate/cherry_pick.hpp"

#include <git2.h>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "open_project_fixture.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::TestRepo;
using ruvo::testing::trimmed;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

using Operation = std::function<GitResult<void>(const std::string&, const std::string&, std::optional<std::uint32_t>)>;

std::string head_of(const TestRepo& repo) { return trimmed(repo.git({"rev-parse", "HEAD"})); }
std::string log_of(const TestRepo& repo, const std::string& format, const std::string& rev = "HEAD") {
  return trimmed(repo.git({"log", "-1", "--format=" + format, "--date=raw", rev}));
}
bool recorded(const TestRepo& repo, const char* name) { return fs::exists(repo.path() / ".git" / name); }

// main: base, then a merge of `side` (which changed b.txt) after main changed a.txt.
struct History {
  TestRepo repo;
  std::string root, ordinary, merge;
  History() {
    repo.write("a.txt", "a\n");
    repo.write("b.txt", "b\n");
    root = repo.commit_all("root");
    repo.git({"checkout", "-q", "-b", "side"});
    repo.write("b.txt", "b side\n");
    repo.commit_all("side change");
    repo.git({"checkout", "-q", "main"});
    repo.write("a.txt", "a main\n");
    ordinary = repo.commit_all("main change");
    repo.git({"merge", "-q", "--no-ff", "-m", "merge side", "side"});
    merge = head_of(repo);
  }
};

TEST(CherryPickAndRevert, ChecksComeInOrderAndMainlineRulesHoldForBothCommands) {
  History h;
  h.repo.write("untracked.txt", "x");  // a dirty tree: only the clean-tree check may mention it
  const std::string head = head_of(h.repo);
  constexpr const char* kDirty = "Cannot integrate changes: working tree, index, or untracked files have changes";

  struct Case {
    const char* name;
    std::string commit;
    std::optional<std::uint32_t> mainline;
    const char* cherry_pick;
    const char* revert;
  };
  const std::vector<Case> cases = {
      {"merge without mainline", h.merge, std::nullopt,
       "Cherry-picking a merge commit requires selecting its mainline parent.",
       "Reverting a merge commit requires selecting its mainline parent."},
      {"merge, mainline 0", h.merge, 0u, "Mainline parent must be between 1 and 2",
       "The selected mainline parent is out of range."},
      {"merge, mainline 3", h.merge, 3u, "Mainline parent must be between 1 and 2",
       "The selected mainline parent is out of range."},
      {"ordinary commit, mainline 1", h.ordinary, 1u,
       "A mainline parent is only valid when cherry-picking a merge commit",
       "A mainline parent can only be selected when reverting a merge commit."},
      {"ordinary commit, mainline 0", h.ordinary, 0u,
       "A mainline parent is only valid when cherry-picking a merge commit",
       "A mainline parent can only be selected when reverting a merge commit."},
      {"root commit, mainline 0", h.root, 0u, "A mainline parent is only valid when cherry-picking a merge commit",
       "A mainline parent can only be selected when reverting a merge commit."},
      {"merge, mainline 2, dirty tree", h.merge, 2u, kDirty, kDirty},
      {"root commit, no mainline, dirty tree", h.root, std::nullopt, kDirty, kDirty},
  };
  const std::string wt = h.repo.path().string();
  for (const auto& c : cases) {
    auto picked = cherry_pick_commit(wt, c.commit, c.mainline);
    ASSERT_FALSE(picked.has_value()) << c.name;
    EXPECT_EQ(picked.error().display(), c.cherry_pick) << c.name;
    auto reverted = revert_commit(wt, c.commit, c.mainline);
    ASSERT_FALSE(reverted.has_value()) << c.name;
    EXPECT_EQ(reverted.error().display(), c.revert) << c.name;
  }

  // Ids: a seven-digit one is a zero-padded full id that names nothing; a non-hex text is libgit2's parse error.
  for (const Operation& op : {Operation(cherry_pick_commit), Operation(revert_commit)}) {
    auto short_id = op(wt, h.ordinary.substr(0, 7), std::nullopt);
    ASSERT_FALSE(short_id.has_value());
    EXPECT_EQ(short_id.error().code, GIT_ENOTFOUND) << short_id.error().display();
    EXPECT_THAT(short_id.error().display(), HasSubstr(h.ordinary.substr(0, 7) + "000000000"));
    auto not_hex = op(wt, "not-a-commit", 1u);
    ASSERT_FALSE(not_hex.has_value());
    EXPECT_THAT(not_hex.error().display(), HasSubstr("unable to parse OID"));
  }
  EXPECT_EQ(head_of(h.repo), head);

  // An operation in progress is refused before the id is even read.
  fs::remove(h.repo.path() / "untracked.txt");
  h.repo.git({"checkout", "-q", "-b", "other", h.root});
  h.repo.write("a.txt", "other\n");
  h.repo.commit_all("other");
  EXPECT_NE(h.repo.try_git({"merge", "main"}).status, 0);
  auto during_merge = cherry_pick_commit(wt, "zz", std::nullopt);
  ASSERT_FALSE(during_merge.has_value());
  EXPECT_EQ(during_merge.error().display(),
            "Cannot start a cherry-pick while Git operation Merge is in progress. Finish or abort the operation first.");
  auto revert_during_merge = revert_commit(wt, "zz", std::nullopt);
  ASSERT_FALSE(revert_during_merge.has_value());
  EXPECT_THAT(revert_during_merge.error().display(), StartsWith("Cannot start a revert while Git operation Merge"));
}

TEST(CherryPick, KeepsTheAuthorAndFullMessageAndCommitsAsTheConfiguredUser) {
  TestRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("base");
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.write("f.txt", "feature\n");
  repo.git({"add", "f.txt"});
  const std::string message = "Feature \"quoted\"\n\n- first point\n- second point";
  repo.git({"commit", "-q", "-m", message, "--author=Ann Author <ann@example.org>", "--date=@1700000000 +0530"});
  const std::string picked = head_of(repo);
  repo.git({"checkout", "-q", "main"});
  repo.write("m.txt", "main\n");
  const std::string main_head = repo.commit_all("main moves on");

  ASSERT_TRUE(cherry_pick_commit(repo.path().string(), picked, std::nullopt).has_value());
  EXPECT_EQ(log_of(repo, "%an%x00%ae%x00%ad"), log_of(repo, "%an%x00%ae%x00%ad", picked));
  EXPECT_EQ(log_of(repo, "%an|%ae|%ad"), "Ann Author|ann@example.org|1700000000 +0530");
  EXPECT_EQ(log_of(repo, "%B"), message);
  // The committer: the configured user, at the time git ran (the test program fixes that time for git).
  EXPECT_EQ(log_of(repo, "%cn|%ce|%cd", "HEAD"), "Test User|test@example.com|1704164645 +0000");
  EXPECT_EQ(log_of(repo, "%P"), main_head);
  EXPECT_EQ(repo.read("f.txt"), "feature\n");
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
  EXPECT_FALSE(recorded(repo, "CHERRY_PICK_HEAD"));

  // The same change again: HEAD already holds it, so nothing is committed and nothing stays recorded.
  const std::string after = head_of(repo);
  ASSERT_TRUE(cherry_pick_commit(repo.path().string(), picked, std::nullopt).has_value());
  EXPECT_EQ(head_of(repo), after);
  EXPECT_FALSE(recorded(repo, "CHERRY_PICK_HEAD"));
  EXPECT_FALSE(recorded(repo, "MERGE_MSG"));
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

TEST(CherryPick, ACommitWithAnEmptyMessageIsPickedAsGitKeptIt) {
  TestRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("base");
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.write("f.txt", "f\n");
  repo.git({"add", "f.txt"});
  repo.git({"commit", "-q", "--allow-empty-message", "-m", ""});
  const std::string picked = head_of(repo);
  repo.git({"checkout", "-q", "main"});
  repo.write("m.txt", "main\n");
  const std::string main_head = repo.commit_all("main moves on");

  auto result = cherry_pick_commit(repo.path().string(), picked, std::nullopt);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(log_of(repo, "%B"), "");
  EXPECT_EQ(repo.read("f.txt"), "f\n");
  EXPECT_EQ(log_of(repo, "%P"), main_head);
  EXPECT_FALSE(recorded(repo, "CHERRY_PICK_HEAD"));
}

TEST(Revert, MessageNamesTheRevertedCommitAndTheMainline) {
  History h;
  const std::string wt = h.repo.path().string();

  ASSERT_TRUE(revert_commit(wt, h.ordinary, std::nullopt).has_value());
  EXPECT_EQ(log_of(h.repo, "%B"), "Revert \"main change\"\n\nThis reverts commit " + h.ordinary + ".");
  EXPECT_EQ(log_of(h.repo, "%an|%ae"), "Test User|test@example.com");
  EXPECT_EQ(h.repo.read("a.txt"), "a\n");
  EXPECT_FALSE(recorded(h.repo, "REVERT_HEAD"));

  // Mainline 2 measures the merge against `side`: reverting it takes back what main brought (already reverted
  // above, so revert the revert first to give the merge something to undo).
  ASSERT_TRUE(revert_commit(wt, head_of(h.repo), std::nullopt).has_value());
  ASSERT_TRUE(revert_commit(wt, h.merge, 2u).has_value());
  EXPECT_EQ(log_of(h.repo, "%B"),
            "Revert \"merge side\"\n\nThis reverts commit " + h.merge + ".\nMainline parent: 2.");
  EXPECT_EQ(h.repo.read("a.txt"), "a\n");
  EXPECT_EQ(h.repo.read("b.txt"), "b side\n");
  EXPECT_FALSE(recorded(h.repo, "REVERT_HEAD"));
  EXPECT_EQ(h.repo.git({"status", "--porcelain"}), "");

  // A summary that is not UTF-8 is named "(no message)".
  h.repo.write("c.txt", "c\n");
  h.repo.git({"add", "c.txt"});
  h.repo.write(".git/latin1-message", "Caf\xe9 added\n");
  // Declared as Latin-1, git stores the bytes as they are (it would otherwise convert them to UTF-8).
  h.repo.git({"-c", "i18n.commitEncoding=ISO-8859-1", "commit", "-q", "-F",
              (h.repo.path() / ".git/latin1-message").string()});
  const std::string latin1 = head_of(h.repo);
  ASSERT_TRUE(revert_commit(wt, latin1, std::nullopt).has_value());
  EXPECT_EQ(log_of(h.repo, "%B"), "Revert \"(no message)\"\n\nThis reverts commit " + latin1 + ".");
  EXPECT_FALSE(fs::exists(h.repo.path() / "c.txt"));
}

TEST(CherryPickAndRevert, ConflictsAndRefusedCommitsLeaveTheOperationForTheUser) {
  struct Case {
    const char* name;
    Operation op;
    const char* state_file;
    const char* conflicts;
  };
  const std::vector<Case> cases = {
      {"cherry-pick", cherry_pick_commit, "CHERRY_PICK_HEAD",
       "Cherry-pick produced conflicts. Resolve them and commit, or use Abort operation to reset to HEAD."},
      {"revert", revert_commit, "REVERT_HEAD",
       "Revert produced conflicts. Resolve them and commit, or use Abort operation to reset to HEAD."},
  };
  for (const auto& c : cases) {
    // `change` rewrites a.txt; main then rewrites the same line, so applying either direction of `change` conflicts.
    TestRepo repo;
    repo.write("a.txt", "base\n");
    repo.commit_all("base");
    repo.write("a.txt", "changed\n");
    const std::string change = repo.commit_all("change");
    repo.write("a.txt", "main again\n");
    const std::string head = repo.commit_all("main again");

    auto conflicted = c.op(repo.path().string(), change, std::nullopt);
    ASSERT_FALSE(conflicted.has_value()) << c.name;
    EXPECT_EQ(conflicted.error().display(), c.conflicts) << c.name;
    EXPECT_TRUE(recorded(repo, c.state_file)) << c.name;
    EXPECT_THAT(repo.git({"ls-files", "-u"}), HasSubstr("a.txt")) << c.name;
    EXPECT_THAT(repo.read("a.txt"), HasSubstr("<<<<<<<")) << c.name;
    EXPECT_EQ(head_of(repo), head) << c.name;

    // A hook that refuses the commit: the change stays staged and the operation recorded.
    repo.git({"reset", "-q", "--hard"});
    fs::remove(repo.path() / ".git" / c.state_file);
    fs::remove(repo.path() / ".git/MERGE_MSG");
    repo.write("other.txt", "other\n");
    const std::string clean_change = repo.commit_all("other file");
    repo.write("other.txt", "other, later\n");
    repo.commit_all("later");
    // Cherry-picking a change already held is a no-op, so pick one from before it; revert undoes the later one.
    repo.git({"checkout", "-q", "-b", "fresh", head});
    const std::string target = std::string(c.name) == "cherry-pick" ? clean_change : head;
    const auto hook = repo.path() / ".git/hooks/pre-commit";
    ruvo::testing::write_file(hook, "#!/bin/sh\necho 'pre-commit: refused' >&2\nexit 1\n");
    ::chmod(hook.c_str(), 0755);
    const std::string before = head_of(repo);
    auto refused = c.op(repo.path().string(), target, std::nullopt);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().display(), "pre-commit: refused") << c.name;
    EXPECT_EQ(head_of(repo), before) << c.name;
    EXPECT_TRUE(recorded(repo, c.state_file)) << c.name;
    EXPECT_NE(repo.git({"diff", "--cached", "--name-only"}), "") << c.name;
  }
}

TEST(CherryPickAndRevertCommands, ReadTheirArgumentsAndAnswerNull) {
  History h;
  ruvo::testing::OpenProject project(h.repo);
  using ruvo::testing::outcome;
  EXPECT_EQ(outcome(project.call("revert_commit", {{"commitHash", h.ordinary}, {"mainline", nullptr}})), "ok");
  EXPECT_EQ(log_of(h.repo, "%s"), "Revert \"main change\"");
  EXPECT_EQ(outcome(project.call("cherry_pick_commit", {{"commitHash", h.ordinary}})), "ok");
  EXPECT_EQ(log_of(h.repo, "%s"), "main change");
  EXPECT_EQ(outcome(project.call("cherry_pick_commit", {{"commitHash", h.merge}, {"mainline", 3}})),
            "Mainline parent must be between 1 and 2");
  EXPECT_THAT(outcome(project.call("revert_commit", {{"commitHash", h.merge}, {"mainline", -1}})),
              StartsWith("invalid args `mainline` for command `revert_commit`"));
  EXPECT_THAT(outcome(project.call("revert_commit", {{"mainline", 1}})),
              StartsWith("invalid args `commitHash` for command `revert_commit`"));
}

}  // namespace
}  // namespace ruvo::git
