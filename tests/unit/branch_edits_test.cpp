// Branch creation, renaming and upstream setting against repositories made with the real git: what each command
// answers, what it writes (and, for every refusal, that it writes nothing), and the commands through the dispatcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <fmt/core.h>

#include "git/refs/branch_edits.hpp"
#include "git/refs/branches.hpp"
#include "open_project_fixture.hpp"
#include "support/fake_git.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::FakeGitOnPath;
using ruvo::testing::OpenProject;
using ruvo::testing::outcome;
using ruvo::testing::TempDir;
using ruvo::testing::TestRepo;
using ruvo::testing::trimmed;
namespace fs = std::filesystem;

// Turns a result into one comparable string: the error's text, "ok" for a command that returns
// nothing, or the value itself. The `if constexpr` is needed because a void result has no value to
// return, and that branch would not compile. Any other `T` must convert to a string.
template <typename T>
std::string shown(const GitResult<T>& result) {
  if (!result) return result.error().display();
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else {
    return *result;
  }
}

// origin: main at base, topic one commit further. The repository fetched both (origin/HEAD points at origin/main),
// its main tracks origin/main and has one commit of its own.
class BranchEdits : public ::testing::Test {
 public:
  void SetUp() override {
    origin.write("f.txt", "base\n");
    base = origin.commit_all("base");
    origin.git({"checkout", "-q", "-b", "topic"});
    origin.write("f.txt", "topic\n");
    topic = origin.commit_all("topic");
    // Must come before the repository asks origin for its HEAD below; with `topic` still checked
    // out, `origin/HEAD` would point there.
    origin.git({"checkout", "-q", "main"});

    repo.git({"remote", "add", "origin", origin.path().string()});
    repo.git({"fetch", "-q", "origin"});
    // Queries origin and writes `refs/remotes/origin/HEAD` as a symbolic ref, which the upstream
    // test needs for its `origin/HEAD` row.
    repo.git({"remote", "set-head", "origin", "-a"});
    // `--track` writes `branch.main.remote` and `branch.main.merge`; the rename test checks that
    // they move with the branch.
    repo.git({"checkout", "-q", "-b", "main", "--track", "origin/main"});
    repo.write("g.txt", "local\n");
    // `head` is one commit past `base`, so a branch created at HEAD can be told from one created
    // at `base`.
    head = repo.commit_all("local");
  }

  // The commit a local branch points at, or "" when there is no such branch.
  std::string tip(const std::string& branch) const {
    // A missing branch gives "" instead of failing the test, so a tip read before and after a
    // refusal can be compared whether or not the branch exists.
    auto out = repo.try_git({"rev-parse", "-q", "--verify", "refs/heads/" + branch});
    return out.status == 0 ? trimmed(out.out) : "";
  }
  // The marker keeps a key that is not there apart from one set to an empty value.
  std::string config(const std::string& key) const {
    auto out = repo.try_git({"config", "--get", key});
    return out.status == 0 ? trimmed(out.out) : "<unset>";
  }
  std::string head_ref() const {
    // `symbolic-ref` fails when HEAD holds a commit id directly, and that failure is what reads as
    // "detached".
    auto out = repo.try_git({"symbolic-ref", "-q", "HEAD"});
    return out.status == 0 ? trimmed(out.out) : "detached";
  }
  // A merge into `current` stopped at a conflict in g.txt.
  void conflicted_merge(const std::string& current) const {
    repo.git({"checkout", "-q", "-b", "other", base});
    repo.write("g.txt", "other\n");
    repo.commit_all("other");
    repo.git({"checkout", "-q", current});
    // A fatal assertion needs a function returning void, and it leaves only this helper; the
    // calling test goes on.
    ASSERT_NE(repo.try_git({"merge", "other"}).status, 0);
  }

  TestRepo origin;
  TestRepo repo;
  TempDir outside;
  std::string base;
  std::string topic;
  std::string head;
};

TEST_F(BranchEdits, CreatesAtHeadOrAtAFullId) {
  EXPECT_EQ(shown(create_branch(repo.workdir(), "at-head")), head);
  EXPECT_EQ(tip("at-head"), head);
  EXPECT_EQ(head_ref(), "refs/heads/main");  // nothing is checked out

  // An upper-case id is read as the same id; the answer is always lower case.
  std::string upper = base;
  // The cast to unsigned char is there because `std::toupper` is undefined for negative values,
  // which a plain `char` may hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(shown(create_branch_at(repo.workdir(), "at-base", upper)), base);
  EXPECT_EQ(tip("at-base"), base);

  // A detached HEAD gets its branch where it is and stays detached.
  repo.git({"checkout", "-q", "--detach", base});
  EXPECT_EQ(shown(create_branch(repo.workdir(), "from-detached")), base);
  EXPECT_EQ(tip("from-detached"), base);
  EXPECT_EQ(head_ref(), "detached");
}

TEST_F(BranchEdits, CreationRefusalsWriteNothing) {
  // `taken` is at `base`, while both attempts to create it again aim at `head`. An overwrite would
  // therefore show as a changed tip.
  repo.git({"branch", "taken", base});
  // Seven digits would be enough for git's command line, but here an abbreviation is not looked up
  // as a prefix. The expected error shows it filled up with zeros and not found.
  const std::string short_id = base.substr(0, 7);
  struct Case {
    std::string name;
    // Kept as a callable so that the creation runs inside the loop, after the earlier tip has been
    // read. The lambdas refer to locals of this test, which outlive the table.
    std::function<GitResult<std::string>()> create;
    std::string expected;
  };
  const std::string wt = repo.workdir();
  const std::vector<Case> cases = {
      {"taken", [&] { return create_branch(wt, "taken"); },
       "failed to write reference 'refs/heads/taken': a reference with that name already exists.; class=Reference "
       "(4); code=Exists (-4)"},
      {"taken", [&] { return create_branch_at(wt, "taken", head); },
       "failed to write reference 'refs/heads/taken': a reference with that name already exists.; class=Reference "
       "(4); code=Exists (-4)"},
      {"bad..name", [&] { return create_branch(wt, "bad..name"); },
       "the given reference name 'refs/heads/bad..name' is not valid; class=Reference (4); code=InvalidSpec (-12)"},
      {std::string("nul\0byte", 8), [&] { return create_branch(wt, std::string("nul\0byte", 8)); }, kNulByteSentence},
      {std::string("nul\0byte", 8), [&] { return create_branch_at(wt, std::string("nul\0byte", 8), base); },
       kNulByteSentence},
      {"short", [&] { return create_branch_at(wt, "short", short_id); },
       fmt::format("object not found - no match for id ({}000000000000000000000000000000000); class=Odb (9); "
                   "code=NotFound (-3)",
                   short_id)},
      {"empty-id", [&] { return create_branch_at(wt, "empty-id", ""); },
       "unable to parse OID - too short; class=Invalid (3)"},
      {"long-id", [&] { return create_branch_at(wt, "long-id", base + "0"); },
       "unable to parse OID - too long; class=Invalid (3)"},
      {"not-hex", [&] { return create_branch_at(wt, "not-hex", "main"); },
       "unable to parse OID - contains invalid characters; class=Invalid (3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives "" for the names that do not exist yet and `base` for `taken`, so one comparison
    // covers both "nothing created" and "nothing moved".
    const std::string before = tip(c.name);
    EXPECT_EQ(shown(c.create()), c.expected);
    EXPECT_EQ(tip(c.name), before);
  }
  EXPECT_EQ(tip("taken"), base);  // the existing branch keeps its target

  // A repository without commits: the library's error, and no reference at all.
  TestRepo empty;
  EXPECT_EQ(shown(create_branch(empty.workdir(), "first")),
            "reference 'refs/heads/main' not found; class=Reference (4); code=UnbornBranch (-9)");
  EXPECT_EQ(trimmed(empty.git({"for-each-ref"})), "");
}

// Covers the refusals made before git is run; those that git makes itself are in the next test.
TEST_F(BranchEdits, RenameRefusalsLeaveEverythingAndRunNoGit) {
  repo.git({"branch", "spare", base});
  // `held` is checked out only in this linked work tree, so the rename asked from the main one
  // meets it elsewhere.
  repo.git({"worktree", "add", "-q", "-b", "held", (outside / "held").string(), base});
  // From a linked work tree with a detached HEAD, the main work tree's branch is held elsewhere too.
  repo.git({"worktree", "add", "-q", "--detach", (outside / "detached").string(), base});
  const std::string detached = (outside / "detached").string();

  struct Case {
    std::string worktree;
    std::string old_name;
    std::string new_name;
    std::string expected;
  };
  // The blank names include U+3000 and U+00A0, so trimming must know more than ASCII spaces. The
  // row with a folder that does not exist shows the order of the checks: the answer is about the
  // name, not the folder. `sp\0are` is given its length, 2 + 1 + 3 = 6, to keep the NUL.
  const std::vector<Case> cases = {
      {repo.workdir(), "spare", "   ", kEmptyBranchNameSentence},
      {repo.workdir(), "spare", "\u3000\t\u00a0", kEmptyBranchNameSentence},
      // The empty name is refused before the repository is opened.
      {(outside / "no-repository").string(), "spare", "", kEmptyBranchNameSentence},
      {repo.workdir(), "held", "moved", "Cannot rename branch 'held': it is checked out in another worktree"},
      {detached, "main", "moved", "Cannot rename branch 'main': it is checked out in another worktree"},
      {repo.workdir(), "missing", "moved",
       "cannot locate local branch 'missing'; class=Reference (4); code=NotFound (-3)"},
      {repo.workdir(), std::string("sp\0are", 6), "moved", kNulByteSentence},
  };
  // Put in place only after the branches and work trees are made, so that its record holds nothing
  // but what `rename_branch` starts.
  FakeGitOnPath git;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_name + " -> " + c.new_name);
    EXPECT_EQ(shown(rename_branch(c.worktree, c.old_name, c.new_name)), c.expected);
  }
  // An empty record shows that each refusal was reached without starting git, so no row could have
  // renamed anything.
  EXPECT_TRUE(git.calls().empty());
}

TEST_F(BranchEdits, RenamesThroughGit) {
  repo.git({"branch", "spare", base});
  repo.git({"branch", "taken", base});

  // git judges the new name.
  EXPECT_EQ(shown(rename_branch(repo.workdir(), "spare", "bad..name")),
            "fatal: 'bad..name' is not a valid branch name");
  EXPECT_EQ(shown(rename_branch(repo.workdir(), "spare", "taken")), "fatal: a branch named 'taken' already exists");
  // Neither failed rename moved `spare`, which the next step still needs under its old name.
  EXPECT_EQ(tip("spare"), base);

  {
    // With `pass_through` the call is recorded and the rename still happens, as the tips below
    // confirm. The block ends the fake before the later renames.
    FakeGitOnPath git({.pass_through = true});
    EXPECT_EQ(shown(rename_branch(repo.workdir(), "spare", " \u3000topic ")), "ok");
    const std::vector<std::vector<std::string>> expected = {
        {"-C", repo.workdir(), "branch", "-m", "--", "spare", "topic"}};
    EXPECT_EQ(git.calls(), expected);
  }
  EXPECT_EQ(tip("topic"), base);
  EXPECT_EQ(tip("spare"), "");

  // The current branch takes HEAD and its upstream configuration with it.
  EXPECT_EQ(shown(rename_branch(repo.workdir(), "main", "trunk")), "ok");
  EXPECT_EQ(head_ref(), "refs/heads/trunk");
  EXPECT_EQ(tip("trunk"), head);
  // The section moved from `branch.main` to `branch.trunk`, but its value stays `refs/heads/main`,
  // because it names the branch on the remote, which was not renamed.
  EXPECT_EQ(config("branch.trunk.merge"), "refs/heads/main");

  // The current branch is called `trunk` by now, so the helper has to return to that name.
  conflicted_merge("trunk");
  EXPECT_EQ(shown(rename_branch(repo.workdir(), "topic", "later")),
            "Cannot rename a branch while Git operation Merge is in progress. Finish or abort the operation first.");
  EXPECT_EQ(tip("topic"), base);
}

// Every row is refused, and the two config keys are read after each one, so an upstream written by
// halves would show up at the row that caused it.
TEST_F(BranchEdits, UpstreamIsSetOnlyToARealRemoteTrackingBranch) {
  // `--no-track` makes sure that both keys start out unset.
  repo.git({"branch", "--no-track", "work", base});
  // The tag has to exist: `refs/tags/v1` is then refused for its kind, not because it is missing.
  repo.git({"tag", "v1"});
  struct Case {
    std::optional<std::string> upstream;
    std::string expected;
  };
  // `origin/main` is refused although it names a real remote branch, since the full ref name is
  // required, and `refs/remote` only resembles the right prefix. The last row has 25 characters, a
  // NUL and an `x`, 27 in all; cut at the NUL it would name the existing `origin/topic` and be
  // accepted.
  const std::vector<Case> cases = {
      {"origin/main", kUpstreamNotRemoteTrackingSentence},
      {"refs/heads/main", kUpstreamNotRemoteTrackingSentence},
      {"refs/tags/v1", kUpstreamNotRemoteTrackingSentence},
      {"", kUpstreamNotRemoteTrackingSentence},
      {"refs/remote", kUpstreamNotRemoteTrackingSentence},
      {"refs/remotes/origin/HEAD", kSymbolicUpstreamSentence},
      {"refs/remotes/origin/nope",
       "reference 'refs/remotes/origin/nope' not found; class=Reference (4); code=NotFound (-3)"},
      {std::string("refs/remotes/origin/topic\0x", 27), kNulByteSentence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upstream.value_or("null"));
    EXPECT_EQ(shown(set_branch_upstream(repo.workdir(), "work", c.upstream)), c.expected);
    EXPECT_EQ(config("branch.work.remote"), "<unset>");
    EXPECT_EQ(config("branch.work.merge"), "<unset>");
  }
  // The upstream is a real one here, so the error can only be about the missing branch.
  EXPECT_EQ(shown(set_branch_upstream(repo.workdir(), "missing", std::string("refs/remotes/origin/topic"))),
            "cannot locate local branch 'missing'; class=Reference (4); code=NotFound (-3)");
}

TEST_F(BranchEdits, UpstreamIsSetAndClearedWhateverWasThere) {
  repo.git({"branch", "--no-track", "work", base});
  // Reads the upstream back through `get_branches`, so the test sees what a caller would see and
  // not just the config keys. A branch that is not listed gives a null Json, which matches no
  // expected record.
  auto upstream_of = [&](const std::string& name) {
    auto branches = get_branches(repo.workdir());
    EXPECT_TRUE(branches.has_value());
    // `EXPECT_TRUE` records the failure but does not stop, and a fatal assertion cannot be used in
    // a lambda that returns a value, so this guard keeps the loop off a failed result.
    if (!branches) return Json();
    for (const auto& b : *branches) {
      // Remote branches are in the same list, so the name alone is not enough.
      if (b.name != name || b.is_remote) continue;
      const Json record = to_json(b);
      return Json{{"upstream", record["upstream"]}, {"sync_error", record["sync_error"]}, {"behind", b.behind}};
    }
    return Json();
  };

  EXPECT_EQ(shown(set_branch_upstream(repo.workdir(), "work", std::string("refs/remotes/origin/topic"))), "ok");
  EXPECT_EQ(config("branch.work.remote"), "origin");
  EXPECT_EQ(config("branch.work.merge"), "refs/heads/topic");
  // `work` is at `base` and `topic` is one commit further, hence behind by 1. The full ref name
  // that was passed in comes back in its short form.
  EXPECT_EQ(upstream_of("work"), (Json{{"upstream", "origin/topic"}, {"sync_error", nullptr}, {"behind", 1}}));

  const Json cleared = {{"upstream", nullptr}, {"sync_error", nullptr}, {"behind", 0}};
  EXPECT_EQ(shown(set_branch_upstream(repo.workdir(), "work", std::nullopt)), "ok");
  EXPECT_EQ(upstream_of("work"), cleared);

  // Clearing what is already clear is no error, and a leftover entry of either kind goes as well.
  const std::vector<std::pair<std::string, std::string>> leftovers = {
      {"", ""}, {"branch.work.merge", "refs/heads/topic"}, {"branch.work.remote", "origin"}};
  // The first pair is empty and writes nothing: it clears a branch that is already clear. The
  // other two leave half a configuration, and each starts from unset keys because the pass before
  // it cleared them.
  for (const auto& [key, value] : leftovers) {
    SCOPED_TRACE(key);
    if (!key.empty()) repo.git({"config", key, value});
    EXPECT_EQ(shown(set_branch_upstream(repo.workdir(), "work", std::nullopt)), "ok");
    EXPECT_EQ(config("branch.work.remote"), "<unset>");
    EXPECT_EQ(config("branch.work.merge"), "<unset>");
    EXPECT_EQ(upstream_of("work"), cleared);
  }
}

TEST_F(BranchEdits, ThroughTheDispatcher) {
  OpenProject project(repo);

  // A returned id arrives as JSON text, quotes included, so the expected value is dumped the same
  // way; commands without a value answer "ok".
  EXPECT_EQ(project.outcome("create_branch", {{"branchName", "made"}}), Json(head).dump());
  EXPECT_EQ(project.outcome("create_branch_at", {{"branchName", "made-at"}, {"commitHash", base}}), Json(base).dump());
  EXPECT_EQ(project.outcome("create_branch_at", {{"branchName", "made-at"}}),
            "invalid args `commitHash` for command `create_branch_at`: command create_branch_at missing required key "
            "commitHash");
  // The spaces around the new name are trimmed on this route too, as the next check finds the
  // branch under the bare name.
  EXPECT_EQ(project.outcome("rename_branch", {{"oldName", "made-at"}, {"newName", " renamed "}}), "ok");
  EXPECT_EQ(tip("renamed"), base);

  // upstreamRef absent or null clears; a string sets.
  EXPECT_EQ(project.outcome("set_branch_upstream",
                            {{"branchName", "renamed"}, {"upstreamRef", "refs/remotes/origin/topic"}}),
            "ok");
  EXPECT_EQ(config("branch.renamed.merge"), "refs/heads/topic");
  EXPECT_EQ(project.outcome("set_branch_upstream", {{"branchName", "renamed"}}), "ok");
  EXPECT_EQ(config("branch.renamed.merge"), "<unset>");
  // The upstream is already clear at this point, so this shows that an explicit null is accepted
  // like an absent key.
  EXPECT_EQ(project.outcome("set_branch_upstream", {{"branchName", "renamed"}, {"upstreamRef", nullptr}}), "ok");
  // A number is neither converted to text nor taken as "clear"; the call fails on its arguments.
  EXPECT_EQ(project.outcome("set_branch_upstream", {{"branchName", "renamed"}, {"upstreamRef", 5}}),
            "invalid args `upstreamRef` for command `set_branch_upstream`: invalid type: integer `5`, expected a "
            "string");

  // Comes last because the merge stays unfinished. The rename below has valid names, so the
  // operation in progress is the only reason to refuse it.
  conflicted_merge("main");
  EXPECT_EQ(project.outcome("rename_branch", {{"oldName", "renamed"}, {"newName", "later"}}),
            "Cannot rename a branch while Git operation Merge is in progress. Finish or abort the operation first.");
}

}  // namespace
}  // namespace ruvo::git
