// Reset to a named commit and to a parent of HEAD, through the dispatcher as the page calls them (the engine behind
// them opens the repository anew each time): what each mode moves, the checks before any change and their order,
// the preflight, and the library's own errors.
#include "git/refs/reset.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "open_project_fixture.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::OpenProject;
using ruvo::testing::outcome;
using ruvo::testing::TestRepo;
using ruvo::testing::trimmed;
using ::testing::StartsWith;
namespace fs = std::filesystem;

constexpr const char* kMergeRefusal =
    "Cannot reset history while Git operation Merge is in progress. Finish or abort the operation first.";
constexpr const char* kConflictRefusal =
    "Cannot reset history while the index has unresolved conflicts. Resolve them or use Abort Operation first.";

// main: one -> two -> three, each changing f.txt; the project is open.
class Reset : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("f.txt", "one\n");
    one = repo.commit_all("one");
    repo.write("f.txt", "two\n");
    two = repo.commit_all("two");
    repo.write("f.txt", "three\n");
    three = repo.commit_all("three");
  }

  std::string rev(const std::string& name) const { return trimmed(repo.git({"rev-parse", name})); }
  std::string head() const { return rev("HEAD"); }
  std::string status() const { return repo.git({"status", "--porcelain"}); }
  std::string reset(const std::string& commit, Json mode = nullptr) const {
    Json args{{"commit", commit}};
    if (!mode.is_null()) args["mode"] = mode;
    return outcome(project.call("reset", args));
  }
  std::string to_parent(Json args) const { return outcome(project.call("reset_to_parent", std::move(args))); }

  TestRepo repo;
  std::string one, two, three;
  OpenProject project{repo};
};

TEST_F(Reset, EachModeMovesWhatItSays) {
  // Mixed, also when the mode is left out: the index follows, the work tree keeps "three".
  EXPECT_EQ(reset(two), "ok");
  EXPECT_EQ(head(), two);
  EXPECT_EQ(rev("main"), two);
  EXPECT_EQ(status(), " M f.txt\n");
  EXPECT_EQ(repo.read("f.txt"), "three\n");
  EXPECT_EQ(reset(three, "mixed"), "ok");
  EXPECT_EQ(status(), "");

  // Soft: only the branch moves; index and work tree still hold "three".
  EXPECT_EQ(reset(one, "soft"), "ok");
  EXPECT_EQ(rev("main"), one);
  EXPECT_EQ(status(), "M  f.txt\n");
  EXPECT_EQ(trimmed(repo.git({"show", ":f.txt"})), "three");

  // Hard: a modified tracked file is overwritten, an untracked one stays.
  repo.write("f.txt", "edited\n");
  repo.write("untracked.txt", "keep me\n");
  EXPECT_EQ(reset(two, "hard"), "ok");
  EXPECT_EQ(head(), two);
  EXPECT_EQ(repo.read("f.txt"), "two\n");
  EXPECT_EQ(repo.read("untracked.txt"), "keep me\n");
  EXPECT_EQ(status(), "?? untracked.txt\n");
}

TEST_F(Reset, OnlyTheThreeLowerCaseModesAreAccepted) {
  repo.write("f.txt", "edited\n");
  for (const char* mode : {"Hard", "HARD", "Soft", "MIXED", "", " hard", "hard "}) {
    EXPECT_EQ(reset(one, mode), kInvalidResetModeSentence) << mode;
    EXPECT_EQ(to_parent(Json{{"mode", mode}}), kInvalidResetModeSentence) << mode;
  }
  EXPECT_EQ(head(), three);
  EXPECT_EQ(status(), " M f.txt\n");
  EXPECT_EQ(repo.read("f.txt"), "edited\n");
}

TEST_F(Reset, MovesADetachedHeadAndAcceptsAnyCommit) {
  // A commit outside HEAD's history: the branch simply moves there.
  repo.git({"checkout", "-q", "-b", "side", one});
  repo.write("s.txt", "side\n");
  const auto side = repo.commit_all("side");
  repo.git({"checkout", "-q", "main"});
  EXPECT_EQ(reset(side, "hard"), "ok");
  EXPECT_EQ(rev("main"), side);
  EXPECT_EQ(repo.read("s.txt"), "side\n");

  // Detached: HEAD itself moves, no branch does.
  repo.git({"checkout", "-q", "--detach", three});
  EXPECT_EQ(reset(two, "hard"), "ok");
  EXPECT_EQ(head(), two);
  EXPECT_EQ(repo.try_git({"symbolic-ref", "-q", "HEAD"}).status, 1);
  EXPECT_EQ(rev("main"), side);
}

TEST_F(Reset, TakesOnlyFullIds) {
  EXPECT_EQ(reset(three.substr(0, 7)),
            "object not found - no match for id (" + three.substr(0, 7) +
                "000000000000000000000000000000000); class=Odb (9); code=NotFound (-3)");
  EXPECT_EQ(reset("HEAD~1"), "unable to parse OID - contains invalid characters; class=Invalid (3)");
  EXPECT_EQ(reset(""), "unable to parse OID - too short; class=Invalid (3)");
  EXPECT_EQ(reset(two + "0"), "unable to parse OID - too long; class=Invalid (3)");
  EXPECT_EQ(head(), three);
}

TEST_F(Reset, ToParentStepsBackAlongFirstParents) {
  // n left out: one step, mixed.
  EXPECT_EQ(to_parent(Json::object()), "ok");
  EXPECT_EQ(head(), two);
  EXPECT_EQ(status(), " M f.txt\n");
  EXPECT_EQ(to_parent(Json{{"n", 1}, {"mode", "hard"}}), "ok");
  EXPECT_EQ(head(), one);
  EXPECT_EQ(status(), "");

  // A merge commit goes to its first parent.
  repo.git({"checkout", "-q", "-b", "side"});
  repo.write("s.txt", "side\n");
  const auto side = repo.commit_all("side");
  repo.git({"checkout", "-q", "main"});
  repo.write("m.txt", "main\n");
  const auto main_tip = repo.commit_all("main");
  repo.git({"merge", "-q", "--no-ff", "-m", "merge side", "side"});
  EXPECT_EQ(to_parent(Json{{"n", nullptr}, {"mode", "hard"}}), "ok");
  EXPECT_EQ(head(), main_tip);
  EXPECT_FALSE(fs::exists(repo.path() / "s.txt"));
}

TEST_F(Reset, ToParentRefusesAChainTooShortAndChangesNothing) {
  EXPECT_EQ(to_parent(Json{{"n", 3}}), kNoParentSentence);
  EXPECT_EQ(to_parent(Json{{"n", std::numeric_limits<std::uint64_t>::max()}, {"mode", "hard"}}), kNoParentSentence);
  EXPECT_EQ(head(), three);
  EXPECT_EQ(to_parent(Json{{"n", 2}, {"mode", "soft"}}), "ok");
  EXPECT_EQ(head(), one);
  EXPECT_EQ(to_parent(Json::object()), kNoParentSentence);  // the root commit
  EXPECT_EQ(head(), one);
  EXPECT_EQ(status(), "M  f.txt\n");
}

TEST_F(Reset, ToParentChecksTheModeBeforeTheCount) {
  EXPECT_EQ(to_parent(Json{{"n", 0}}), kResetCountSentence);
  EXPECT_EQ(to_parent(Json{{"n", 0}, {"mode", "hard"}}), kResetCountSentence);
  EXPECT_EQ(to_parent(Json{{"n", 0}, {"mode", "Hard"}}), kInvalidResetModeSentence);
  EXPECT_THAT(to_parent(Json{{"n", -1}}), StartsWith("invalid args `n` for command `reset_to_parent`: "));
  EXPECT_EQ(head(), three);

  // The guard answers before any of these checks.
  project.close();
  EXPECT_EQ(to_parent(Json{{"n", 0}}), "No repository is open");
  EXPECT_EQ(to_parent(Json{{"n", 0}, {"mode", "x"}}), "No repository is open");
}

TEST_F(Reset, ToParentOnAnUnbornHeadIsTheLibrarysError) {
  TestRepo fresh;
  OpenProject fresh_project{fresh};
  EXPECT_EQ(outcome(fresh_project.call("reset_to_parent", Json::object())),
            "reference 'refs/heads/main' not found; class=Reference (4); code=UnbornBranch (-9)");
}

TEST_F(Reset, RefusesDuringAnOperationOrWithConflicts) {
  // main and side both change f.txt.
  repo.git({"checkout", "-q", "-b", "side", two});
  repo.write("f.txt", "side\n");
  repo.commit_all("side");
  repo.git({"checkout", "-q", "main"});

  EXPECT_NE(repo.try_git({"merge", "side"}).status, 0);
  EXPECT_EQ(reset(one, "hard"), kMergeRefusal);
  EXPECT_EQ(to_parent(Json{{"mode", "hard"}}), kMergeRefusal);
  EXPECT_EQ(head(), three);
  repo.git({"merge", "--abort"});

  // Conflicts left by a stash with no operation in progress.
  repo.write("f.txt", "stashed\n");
  repo.git({"stash", "-q"});
  repo.write("f.txt", "committed\n");
  const auto tip = repo.commit_all("four");
  EXPECT_NE(repo.try_git({"stash", "apply"}).status, 0);
  EXPECT_EQ(reset(one, "hard"), kConflictRefusal);
  EXPECT_EQ(to_parent(Json{{"mode", "soft"}}), kConflictRefusal);
  EXPECT_EQ(head(), tip);
}

}  // namespace
}  // namespace ruvo::git
