// The interactive rebase commands through the dispatcher: the todo list, the checks of an edited todo in their order,
// the replay order it makes, the state checks against the todo the page saw, and the recovery flag.
#include "git/integrate/interactive_rebase.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <optional>
#include <string>
#include <vector>

#include "git/integrate/replay.hpp"
#include "base/json.hpp"
#include "platform/process.hpp"
#include "open_project_fixture.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::OpenProject;
using ruvo::testing::outcome;
using ruvo::testing::TestRepo;
using ruvo::testing::trimmed;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Leaves the `message` key out altogether, which is how the table of refused rows gets a reword
// that has no message.
Json row(const std::string& hash, const std::string& action) { return Json{{"commitHash", hash}, {"action", action}}; }
// Takes `message` as Json instead of a string so that a case can send null as well as text.
Json reword(const std::string& hash, Json message) {
  return Json{{"commitHash", hash}, {"action", "reword"}, {"message", std::move(message)}};
}

// main: base, then A, B and C (each its own file); D merges a side branch (S) after C.
class InteractiveRebase : public ::testing::Test {
 protected:
  // Builds a straight line of commits that touch separate files, so A, B and C can be replayed in
  // any order, or dropped, without a conflict. The member initialisers have already run by then,
  // so the project object exists before these commits do.
  void SetUp() override {
    repo.write("base.txt", "base\n");
    base = repo.commit_all("base");
    repo.write("a.txt", "a\n");
    a = repo.commit_all("A subject\n\nA body");
    repo.write("b.txt", "b\n");
    b = repo.commit_all("B subject");
    repo.write("c.txt", "c\n");
    c = repo.commit_all("C subject");
  }

  // Forks from base, not from C, so S lies in base..HEAD but off the first-parent line. Main is
  // checked out again at the end, with the merge as its tip. Tests that need `s` or `merge` must
  // call this first; until then both are empty strings.
  void add_merge() {
    repo.git({"checkout", "-q", "-b", "side", base});
    repo.write("s.txt", "s\n");
    s = repo.commit_all("S subject");
    repo.git({"checkout", "-q", "main"});
    repo.git({"merge", "-q", "--no-ff", "-m", "merge side", "side"});
    merge = head();
  }

  std::string head() const { return trimmed(repo.git({"rev-parse", "HEAD"})); }
  std::string subjects() const { return repo.git({"log", "--format=%s", "--first-parent", base + "..main"}); }

  // An empty `base_commit` or `tip` stands for the fixture's base and the tip at the moment of the
  // call, so a plain call passes the staleness checks even after an earlier rebase has moved main.
  // An empty string therefore cannot itself be sent for either one.
  commands::JsonResult rebase(Json operations, std::string base_commit = {}, std::string branch = "refs/heads/main",
                                 std::string tip = {}) {
    return project.call("interactive_rebase", {{"baseCommit", base_commit.empty() ? base : base_commit},
                                               {"operations", std::move(operations)},
                                               {"expectedBranch", branch},
                                               {"expectedHead", tip.empty() ? head() : tip}});
  }

  // Must stay above `project`: members are initialised in declaration order, and `project` is
  // built from `repo`.
  TestRepo repo;
  OpenProject project{repo};
  std::string base, a, b, c, s, merge;
};

// The range has seven commits once the merge and two odd ones are added, and the merge is left
// out, which gives six entries. S is looked up by content, not by index, so its place among the
// first four is not fixed here.
TEST_F(InteractiveRebase, TodoListsTheRangeOldestFirstWithSummaries) {
  add_merge();
  // Git refuses both a commit without changes and one without a message, so each needs its own
  // flag.
  repo.git({"commit", "-q", "--allow-empty", "--allow-empty-message", "-m", ""});
  const auto empty = head();
  // The byte 0xE9 is é in Latin-1 but is not valid UTF-8 on its own, so the message cannot go into
  // JSON as it is stored.
  repo.git({"-c", "i18n.commitEncoding=ISO-8859-1", "commit", "-q", "--allow-empty", "-m", "caf\xe9"});
  const auto latin1 = head();

  auto todo = project.call("get_rebase_todo", {{"baseCommit", base}});
  ASSERT_TRUE(todo.has_value()) << todo.error();
  ASSERT_EQ(todo->size(), 6u);  // A, B, C, S, the empty one and the Latin-1 one; not the merge
  EXPECT_EQ((*todo)[0], (Json{{"hash", a}, {"short_hash", a.substr(0, 7)}, {"message", "A subject"}}));
  // Compares the serialized text too, which pins the order in which the members are written.
  EXPECT_EQ((*todo)[0].dump(), Json({{"hash", a}, {"short_hash", a.substr(0, 7)}, {"message", "A subject"}}).dump());
  std::vector<std::string> hashes;
  for (const auto& entry : *todo) hashes.push_back(entry["hash"]);
  EXPECT_THAT(hashes, ::testing::Not(::testing::Contains(merge)));
  EXPECT_THAT(hashes, ::testing::Contains(s));
  // An empty message stays an empty string; the placeholder text is expected only for the Latin-1
  // commit that follows.
  EXPECT_EQ((*todo)[4], (Json{{"hash", empty}, {"short_hash", empty.substr(0, 7)}, {"message", ""}}));
  EXPECT_EQ((*todo)[5]["message"], "(no commit message)");
  EXPECT_EQ((*todo)[5]["hash"], latin1);
}

TEST_F(InteractiveRebase, TodoAndRebaseRefuseADetachedHeadAndABaseThatIsNoAncestor) {
  const auto tip = head();
  // With the tip as its own base nothing is left to replay, and both commands refuse that with the
  // same sentence.
  EXPECT_EQ(outcome(project.call("get_rebase_todo", {{"baseCommit", tip}})),
            "Rebase base must be an ancestor of the current branch");
  EXPECT_EQ(outcome(rebase(Json::array(), tip)), "Rebase base must be an ancestor of the current branch");
  EXPECT_THAT(outcome(project.call("get_rebase_todo", {{"baseCommit", "zz"}})), HasSubstr("unable to parse OID"));

  repo.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(outcome(project.call("get_rebase_todo", {{"baseCommit", base}})),
            "Cannot prepare a rebase on a detached HEAD");
  EXPECT_EQ(outcome(rebase(Json::array())), "Cannot rebase on a detached HEAD");

  // A branch whose name is not UTF-8 cannot be named back by the page.
  repo.git({"update-ref", "refs/heads/caf\xe9", tip});
  // The ref was created first so that HEAD still resolves to a commit; `rebase` runs `rev-parse
  // HEAD` to fill in the expected tip.
  repo.git({"symbolic-ref", "HEAD", "refs/heads/caf\xe9"});
  EXPECT_EQ(outcome(rebase(Json::array())), "Invalid HEAD");
}

TEST_F(InteractiveRebase, RebaseRefusesWhenTheTodoIsStaleOrTheTreeIsNotReady) {
  const auto tip = head();
  // Each call gets one expectation wrong and keeps the other right, so the sentence shows which of
  // the two was compared.
  EXPECT_EQ(outcome(rebase(Json::array(), base, "refs/heads/other", tip)),
            "Current branch changed after the rebase todo was opened; reload the todo and try again");
  EXPECT_EQ(outcome(rebase(Json::array(), base, "refs/heads/main", a)),
            "Current branch tip changed after the rebase todo was opened; reload the todo and try again");
  // Still 40 characters long, but the last is no hex digit. A tip that cannot be an id is reported
  // as a changed tip, not as a parse error.
  EXPECT_EQ(outcome(rebase(Json::array(), base, "refs/heads/main", tip.substr(0, 39) + "X")),
            "Current branch tip changed after the rebase todo was opened; reload the todo and try again");

  repo.write("untracked.txt", "x");
  // One untracked file is enough to refuse. The unparsable base sent along shows that the tree is
  // checked before the base is read.
  EXPECT_EQ(outcome(rebase(Json::array(), "not hex")),
            "Cannot integrate changes: working tree, index, or untracked files have changes");
  fs::remove(repo.path() / "untracked.txt");

  // The operation preflight comes before everything else: the dirty tree, even a base that does not parse.
  ruvo::testing::write_file(repo.path() / ".git" / "MERGE_HEAD", tip + "\n");
  // Now three things are wrong at once: the MERGE_HEAD file, the dirty tree and the base. Only the
  // first may be reported.
  repo.write("untracked.txt", "x");
  EXPECT_EQ(outcome(rebase(Json::array(), "not hex")),
            "Cannot start an interactive rebase while Git operation Merge is in progress. Finish or abort the "
            "operation first.");
  fs::remove(repo.path() / ".git" / "MERGE_HEAD");
  fs::remove(repo.path() / "untracked.txt");
  EXPECT_EQ(head(), tip);
}

TEST_F(InteractiveRebase, RowsAreCheckedInOrderAndChangeNothingWhenRefused) {
  add_merge();
  const std::string tip = head();
  const std::string range = base + "..HEAD";
  struct Case {
    const char* name;
    Json operations;
    std::string error;
  };
  // Several rows carry more than one fact to pin an order or a rule. The outside commit also has a
  // bad action, yet the range error wins. In "twice" the repeat is a drop and still counts. In
  // "squash first" A is dropped, so B would be the first commit kept and has nothing to be
  // squashed into.
  const std::vector<Case> cases{
      {"bad id", Json::array({row("xyz", "pick")}), "unable to parse OID - contains invalid characters; class=Invalid (3)"},
      {"the base itself", Json::array({row(base, "pick")}),
       "Rebase operation targets commit " + base + " which is not in range " + base + "..HEAD"},
      {"a merge commit", Json::array({row(merge, "pick")}),
       "Rebase operation targets commit " + merge + " which is not in range " + base + "..HEAD"},
      {"an outside commit checked before the action", Json::array({row(a, "pick"), row(std::string(40, 'e'), "Pick")}),
       "Rebase operation targets commit " + std::string(40, 'e') + " which is not in range " + base + "..HEAD"},
      {"capital action", Json::array({row(a, "Pick")}), "Unsupported rebase action: Pick"},
      {"reword of spaces", Json::array({reword(a, " \t\n ")}), "Reword requires a non-empty message"},
      {"reword of null", Json::array({reword(a, nullptr)}), "Reword requires a non-empty message"},
      {"reword without message", Json::array({row(a, "reword")}), "Reword requires a non-empty message"},
      {"twice", Json::array({row(a, "pick"), row(b, "drop"), row(a, "drop")}),
       "Rebase todo contains commit " + a + " more than once"},
      {"squash first", Json::array({row(a, "drop"), row(b, "squash")}),
       "Cannot squash or fixup the first commit of a rebase range"},
      {"fixup first", Json::array({row(b, "fixup"), row(a, "pick")}),
       "Cannot squash or fixup the first commit of a rebase range"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(outcome(rebase(test.operations)), test.error);
    EXPECT_EQ(head(), tip);
    EXPECT_EQ(outcome(project.call("has_pending_rebase_recovery", Json::object())), "false");
  }
}

TEST_F(InteractiveRebase, RowsAreReadByNameWithUnknownKeysIgnoredAndRepeatsRefused) {
  // The keys are out of their usual order, `note` is unknown and the null message belongs to a
  // drop; none of this may matter. Dropping A leaves B and C to follow as picks.
  Json extra = Json::array({Json{{"note", 1}, {"action", "drop"}, {"commitHash", a}, {"message", nullptr}}});
  EXPECT_EQ(outcome(rebase(extra)), "ok");
  EXPECT_EQ(subjects(), "C subject\nB subject\n");

  EXPECT_EQ(outcome(rebase(Json::array({Json{{"action", "pick"}}}))),
            "invalid args `operations` for command `interactive_rebase`: missing field `commitHash`");
  // `b` is an old hash by now, since dropping A rewrote B. The type error comes back because the
  // rows are read before their commits are looked up.
  EXPECT_EQ(outcome(rebase(Json::array({Json{{"action", 1}, {"commitHash", b}}}))),
            "invalid args `operations` for command `interactive_rebase`: invalid type: integer `1`, expected a string");

  // Text naming a key twice is refused where the page's requests are parsed; a row value that still holds two
  // entries of one key is refused by the row reader.
  EXPECT_EQ(parse_outside_json(R"({"commitHash":"x","action":"pick","action":"drop"})", "not JSON").error(),
            "not JSON: duplicate field `action`");
  // A name may recur in a nested object or in sibling objects; only a repeat within one object is
  // refused.
  EXPECT_TRUE(parse_outside_json(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", "not JSON").has_value());
  // Appends straight to the object's entry list, since setting a key the usual way would not leave
  // two entries of the same name.
  Json twice = Json::object();
  auto& entries = twice.get_ref<Json::object_t&>();
  entries.emplace_back("commitHash", b);
  entries.emplace_back("action", "pick");
  entries.emplace_back("action", "drop");
  EXPECT_EQ(outcome(rebase(Json::array({twice}))),
            "invalid args `operations` for command `interactive_rebase`: duplicate field `action`");
}

TEST_F(InteractiveRebase, NamedRowsComeFirstTheRestFollowsAsPicks) {
  // An empty todo replays everything as picks: new commits, same changes.
  const auto tree = trimmed(repo.git({"rev-parse", "HEAD^{tree}"}));
  EXPECT_EQ(outcome(rebase(Json::array())), "ok");
  EXPECT_EQ(subjects(), "C subject\nB subject\nA subject\n");
  // The same tree id means the same files and contents, however many commits were rewritten.
  EXPECT_EQ(trimmed(repo.git({"rev-parse", "HEAD^{tree}"})), tree);
  EXPECT_EQ(trimmed(repo.git({"reflog", "-1", "--format=%gs", "refs/heads/main"})), "rebase");

  // Only C named: it comes first, A and B follow in range order; the reword is kept exactly as sent.
  auto todo = project.call("get_rebase_todo", {{"baseCommit", base}});
  ASSERT_TRUE(todo.has_value());
  const std::string new_c = (*todo)[2]["hash"];
  EXPECT_EQ(outcome(rebase(Json::array({reword(new_c, "  C reworded\n\nbody  ")}))), "ok");
  // The replay order is C, A, B, so the log, newest first, shows B, A, C.
  EXPECT_EQ(subjects(), "B subject\nA subject\n  C reworded\n");
  // `main~2` is C, now the oldest of the three. The leading blanks survive, while the two blanks
  // sent after "body" do not appear. The last newline is the one git log adds after an entry.
  EXPECT_EQ(repo.git({"log", "-1", "--format=%B", "main~2"}), "  C reworded\n\nbody\n\n");

  // Dropping every commit moves the branch to the base.
  todo = project.call("get_rebase_todo", {{"baseCommit", base}});
  ASSERT_TRUE(todo.has_value());
  Json drops = Json::array();
  for (const auto& entry : *todo) drops.push_back(row(entry["hash"], "drop"));
  EXPECT_EQ(outcome(rebase(drops)), "ok");
  EXPECT_EQ(head(), base);
  // HEAD must still be attached to main: the branch itself moved, not a detached HEAD.
  EXPECT_EQ(trimmed(repo.git({"symbolic-ref", "HEAD"})), "refs/heads/main");
  EXPECT_EQ(outcome(project.call("has_pending_rebase_recovery", Json::object())), "false");
}

TEST_F(InteractiveRebase, RecoveryFlagFollowsTheRecord) {
  // Edits the file that A creates, so D cannot be applied before A. This is the one commit here
  // that depends on another.
  repo.write("a.txt", "a changed by D\n");
  const auto d = repo.commit_all("D subject");
  EXPECT_EQ(outcome(project.call("has_pending_rebase_recovery", Json::object())), "false");

  // D before A: D's change needs A's file.
  auto stopped = rebase(Json::array({row(d, "pick")}));
  EXPECT_EQ(outcome(stopped),
            "Rebase stopped at a conflict. Resolve and stage the files, then Continue Operation or Abort Operation.");
  EXPECT_EQ(outcome(project.call("has_pending_rebase_recovery", Json::object())), "true");
  // While the replay is stopped the branch still points at the old tip, so the original commits
  // stay reachable by its name.
  EXPECT_EQ(trimmed(repo.git({"rev-parse", "refs/heads/main"})), d);
  EXPECT_THAT(outcome(rebase(Json::array())), HasSubstr("Cannot start an interactive rebase while"));

  // A record that does not decode: its error, every time.
  ruvo::testing::write_file(repo.path() / ".git" / "ruvo-studio-rebase-state.json", "{");
  // A broken record gives an error instead of "true" or "false", so it is not mistaken for the
  // absence of one.
  EXPECT_THAT(outcome(project.call("has_pending_rebase_recovery", Json::object())),
              HasSubstr("Cannot decode Ruvo rebase continuation state at "));
}

// A hook script in the repository, executable.
void write_hook(const TestRepo& repo, const std::string& name, const std::string& body) {
  const fs::path hook = repo.path() / ".git" / "hooks" / name;
  fs::create_directories(hook.parent_path());
  ruvo::testing::write_file(hook, "#!/bin/sh\n" + body);
  fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);
}

TEST_F(InteractiveRebase, ARollbackKeepsWhatAnotherProgramStagedMeanwhile) {
  // After the first replayed commit another program stages a file of its own: the next step sees the index is not
  // as the first one left it, and the rebase stops and rolls back.
  write_hook(repo, "post-commit",
             "[ -e .git/staged-once ] && exit 0\n"
             ": > .git/staged-once\n"
             "echo theirs > other.txt && git add other.txt\n");
  const std::string tip = head();

  // C is replayed first, onto the base, and A and B would follow as picks, so there is a next step
  // to notice the staged file. The marker file in `.git` makes the hook act only once and keeps
  // the marker out of `git status`.
  EXPECT_EQ(outcome(rebase(Json::array({reword(c, "C again")}))), kIndexChangedDuringRebase);
  EXPECT_EQ(head(), tip);
  EXPECT_EQ(trimmed(repo.git({"symbolic-ref", "HEAD"})), "refs/heads/main");
  EXPECT_EQ(outcome(project.call("has_pending_rebase_recovery", Json::object())), "false");
  EXPECT_EQ(repo.read("other.txt"), "theirs\n");
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "A  other.txt\n");
  // The replay had started from the base, where A and B do not exist yet, so the rollback has to
  // bring their files back.
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) EXPECT_TRUE(fs::exists(repo.path() / name)) << name;
}

TEST_F(InteractiveRebase, ABackgroundGitStatusNeitherBreaksNorBlocksRebases) {
  // What an editor does all the time: `git status`, which holds index.lock for a moment to refresh the index.
  platform::ProcessOptions options;
  options.program = "sh";
  options.args = {"-c", "i=0; while [ $i -lt 150 ]; do git status --porcelain >/dev/null 2>&1; i=$((i+1)); done"};
  options.cwd = repo.path().string();
  options.stdout_mode = platform::StreamMode::null_device;
  options.stderr_mode = platform::StreamMode::null_device;
  // Runs beside the test; its 150 status calls decide how long the rebases below go on.
  auto child = platform::spawn_process(options);
  ASSERT_TRUE(child.has_value()) << child.error().message();

  int rounds = 0;
  std::vector<std::string> failures;
  std::optional<platform::ExitStatus> ended;
  // `ended` starts empty, so at least one round runs even if the child is already done.
  while (!ended) {
    const std::string message = fmt::format("round {}", rounds);
    const std::string tip = head();
    const std::string parent = trimmed(repo.git({"rev-parse", "HEAD~1"}));
    const std::string grandparent = trimmed(repo.git({"rev-parse", "HEAD~2"}));
    // Each round rewrites just the last two commits on top of `HEAD~2`. The history keeps its
    // length: round 0 picks B and rewords C, and round 1 does the same to their replacements.
    auto done = rebase(Json::array({row(parent, "pick"), reword(tip, message)}), grandparent);
    // Collected instead of asserted, so the loop runs until the child ends and the final
    // comparison prints every message.
    if (!done) failures.push_back(done.error());
    ++rounds;
    // Does not wait: the result holds no exit status while the child is still running, which keeps
    // the loop going.
    auto polled = child->try_wait();
    ASSERT_TRUE(polled.has_value()) << polled.error().message();
    ended = *polled;
  }
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_GT(rounds, 0);
  // `rounds` was raised after the last rebase, so with 5 rounds the tip reads "round 4". A lies
  // below the rewritten range and stays as it was.
  EXPECT_EQ(subjects(), fmt::format("round {}\nB subject\nA subject\n", rounds - 1));
  EXPECT_EQ(outcome(project.call("has_pending_rebase_recovery", Json::object())), "false");
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
  // Checks the object store as well, since a clean status says nothing about damaged or missing
  // objects.
  EXPECT_EQ(repo.try_git({"fsck", "--no-progress"}).status, 0);
}

}  // namespace
}  // namespace ruvo::git
