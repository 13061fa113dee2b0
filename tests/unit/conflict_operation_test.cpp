// Continue and abort with real git: the program's own rebase in each of its interrupted forms, operations that git
// itself started (with editors configured that would fail if git ever started them), the abort of every repository
// state, and records that can only be set aside (undecodable, branch deleted, branch moved).
#include "git/integrate/conflict_operation.hpp"

#include <git2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>

#include "git/git_manager.hpp"
#include "git/preflight.hpp"
#include "git/index/index_file.hpp"
#include "git/integrate/in_process_commit.hpp"
#include "git/rebase_state.hpp"
#include "git/integrate/replay.hpp"
#include "git/repo_objects.hpp"
#include "support/object_ids.hpp"
#include "support/scoped_environment.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::oid;
using ruvo::testing::ScopedEnvironment;
using ruvo::testing::TestRepo;
using ruvo::testing::trimmed;
using ::testing::Contains;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

constexpr const char* kComplete = "Rebase complete; restored the original branch";
constexpr const char* kStageAll = "Resolve and stage every conflicted file before continuing the rebase";

// root: f.txt "base". feature: `one` sets f.txt to "one", `two` either adds g.txt or sets f.txt to "two". main: f.txt
// "main". HEAD on feature.
struct Branches {
  // Declared before handle and so destroyed after it: the libgit2 repository is freed while the
  // TestRepo still exists.
  TestRepo repo;
  std::string root, one, two, main_tip;
  RepositoryPtr handle;

  // Both branches leave root and change the only line of f.txt, so replaying `one` onto main
  // conflicts. `two` applies without a stop when it adds g.txt; with second_conflicts it changes
  // that line again and gives a second stop once the first is resolved to other text.
  explicit Branches(bool second_conflicts = false) {
    repo.write("f.txt", "base\n");
    root = repo.commit_all("root");
    repo.git({"checkout", "-q", "-b", "feature"});
    repo.write("f.txt", "one\n");
    one = repo.commit_all("one");
    repo.write(second_conflicts ? "f.txt" : "g.txt", "two\n");
    two = repo.commit_all("two");
    repo.git({"checkout", "-q", "main"});
    repo.write("f.txt", "main\n");
    main_tip = repo.commit_all("main");
    repo.git({"checkout", "-q", "feature"});
    auto opened = open_repo(repo.workdir());
    EXPECT_TRUE(opened.has_value());
    handle = std::move(*opened);
  }

  std::string rev(const std::string& name) const { return trimmed(repo.git({"rev-parse", name})); }
  // Newest first, one subject per line, so "two\none\nmain\nroot\n" reads as feature replayed on
  // top of main.
  std::string subjects(const std::string& rev = "feature") const { return repo.git({"log", "--format=%s", rev}); }
  fs::path git_dir() const { return repo.path() / ".git"; }
  bool has_record() const { return fs::exists(git_dir() / "ruvo-studio-rebase-state.json"); }
  // libgit2 works the state out from marker files in .git at each call, so this long-lived handle
  // sees what the git program did in between.
  std::string state() const { return std::string(repository_state_name(git_repository_state(handle.get()))); }

  // The program's own rebase of feature onto main, stopped at the conflict of `one`.
  void start_own_rebase() {
    // A stop at a conflict comes back as an error and is told from other failures by its text. The
    // picks go in oldest first, and the last argument is the tip of feature before the rebase.
    auto started = start_replay_rebase(handle.get(), oid(main_tip), picks_from_commits({oid(one), oid(two)}),
                                       "refs/heads/feature", oid(two));
    ASSERT_FALSE(started.has_value());
    ASSERT_EQ(started.error().display(), kRebaseConflictStop);
  }
  // The add is what settles the conflict: it replaces the unmerged entries of f.txt in the index,
  // which writing the file alone would leave.
  void resolve(const std::string& content = "resolved\n") const {
    repo.write("f.txt", content);
    repo.git({"add", "f.txt"});
  }
  // A record written as a rebase leaves it right after saving it: nothing replayed yet.
  void write_fresh_record(const std::string& expected_head) {
    // Only `two` is listed, so a finished run holds no `one`. original_head is the tip feature has
    // at this point, which lets tests move or delete the branch behind the record, and
    // expected_head is the caller's choice so that HEAD can agree with the record or not.
    ReplayState record;
    record.onto = main_tip;
    record.original_head = two;
    record.expected_head = expected_head;
    record.branch_ref = "refs/heads/feature";
    record.steps = picks_from_commits({oid(two)});
    ASSERT_TRUE(save_replay_state(handle.get(), record).has_value());
  }
  // Folds success and failure into one string, so a single comparison checks both the outcome and
  // its wording. The operation is given the path and not handle, so it has to find its state on
  // disk.
  std::string cont() const {
    auto answer = continue_conflict_operation(repo.workdir());
    return answer ? *answer : "error: " + answer.error().display();
  }
  std::string abort() const {
    auto answer = abort_conflict_operation(repo.workdir());
    return answer ? *answer : "error: " + answer.error().display();
  }
  bool preflight_passes() const {
    auto fresh = open_repo(repo.workdir());
    return fresh && ensure_no_operation_in_progress(fresh->get(), "test").has_value();
  }
};

// An operation git started, stopped at its conflict, which the user resolves and stages.
void stop_and_resolve(Branches& b, const std::function<void(Branches&)>& start) {
  start(b);
  // The callbacks start git through try_git and ignore its exit status, so this check is what
  // shows that the operation really stopped. A fatal failure leaves just this helper, which is why
  // callers wrap it in ASSERT_NO_FATAL_FAILURE.
  ASSERT_NE(b.state(), "Clean");
  b.resolve();
}

// The four-byte signatures of the index file's extensions, in file order.
std::vector<std::string> index_extensions(const Branches& b) {
  const std::string bytes = b.repo.read(".git/index");
  const auto facts = parse_index_file(bytes);
  // Not fatal, as the function returns a value; an index that cannot be parsed gives an empty
  // list, on which the callers' Contains checks fail too.
  EXPECT_TRUE(facts.has_value());
  std::vector<std::string> signatures;
  if (facts) {
    for (const auto& extension : facts->extensions) signatures.emplace_back(extension.signature.begin(), extension.signature.end());
  }
  return signatures;
}

TEST(ContinueOwnRebase, StagedResolutionFinishesUnstagedRefusesAnotherConflictPauses) {
  Branches b;
  b.start_own_rebase();
  // Nothing is staged yet. The refusal must leave the record in place, since the next continue
  // picks the rebase up from it.
  EXPECT_EQ(b.cont(), std::string("error: ") + kStageAll);
  EXPECT_TRUE(b.has_record());
  b.resolve();
  EXPECT_EQ(b.cont(), kComplete);
  EXPECT_EQ(b.subjects(), "two\none\nmain\nroot\n");
  EXPECT_EQ(trimmed(b.repo.git({"symbolic-ref", "HEAD"})), "refs/heads/feature");
  EXPECT_FALSE(b.has_record());
  EXPECT_EQ(b.state(), "Clean");

  Branches twice(true);
  twice.start_own_rebase();
  twice.resolve();
  // Here `two` turns "one" into "two", but the replayed tree says "resolved", so the first
  // continue commits `one` and stops again.
  EXPECT_EQ(twice.cont(), "Rebase paused at another conflict; resolve it and continue");
  twice.resolve("resolved again\n");
  EXPECT_EQ(twice.cont(), kComplete);
  EXPECT_EQ(twice.subjects(), "two\none\nmain\nroot\n");
  EXPECT_EQ(twice.repo.read("f.txt"), "resolved again\n");
}

// git's untracked cache lives through git's own rebase: a clean one, a stop at a conflict and its continue. Ours keeps
// it at the same points.
TEST(ContinueOwnRebase, KeepsTheUntrackedCacheAsGitDoes) {
  const auto cache_untracked = [](const Branches& b) {
    b.repo.write("untracked.txt", "mine\n");
    b.repo.git({"update-index", "--untracked-cache"});
    b.repo.git({"status", "--porcelain"});  // fills the cache
    ASSERT_THAT(index_extensions(b), Contains("UNTR"));
  };
  // A cache that survived but was out of date could hide the file, so status has to list it as
  // well.
  const auto kept = [](const Branches& b, const char* when) {
    SCOPED_TRACE(when);
    EXPECT_THAT(index_extensions(b), Contains("UNTR"));
    EXPECT_EQ(b.repo.git({"status", "--porcelain", "--", "untracked.txt"}), "?? untracked.txt\n");
  };
  {
    SCOPED_TRACE("clean: feature's second commit onto main");
    Branches gits;
    cache_untracked(gits);
    // Takes the commits after `one` up to feature, which is `two` alone, the same single pick our
    // own rebase is given below.
    gits.repo.git({"rebase", "-q", "--onto", "main", gits.one, "feature"});
    kept(gits, "git");
    Branches ours;
    cache_untracked(ours);
    ASSERT_TRUE(start_replay_rebase(ours.handle.get(), oid(ours.main_tip), picks_from_commits({oid(ours.two)}),
                                    "refs/heads/feature", oid(ours.two))
                    .has_value());
    kept(ours, "ours");
    // Trees are compared because commit ids also cover times, which may differ between the two
    // runs.
    EXPECT_EQ(ours.rev("HEAD^{tree}"), gits.rev("HEAD^{tree}"));
  }
  {
    SCOPED_TRACE("stopped at a conflict, then continued");
    Branches gits;
    cache_untracked(gits);
    ASSERT_NE(gits.repo.try_git({"rebase", "main"}).status, 0);
    kept(gits, "git stopped");
    gits.resolve();
    // The colon is the shell's no-op command, so git takes the prepared message unchanged.
    gits.repo.git({"-c", "core.editor=:", "rebase", "--continue"});
    kept(gits, "git continued");
    Branches ours;
    cache_untracked(ours);
    ours.start_own_rebase();
    kept(ours, "ours stopped");
    ours.resolve();
    EXPECT_EQ(ours.cont(), kComplete);
    kept(ours, "ours continued");
    EXPECT_EQ(ours.rev("HEAD^{tree}"), gits.rev("HEAD^{tree}"));
  }
}

TEST(ContinueOwnRebase, RecognisesInterruptedSteps) {
  // Steps commit in process or through the `git` program; recovery reads the same record either way.
  for (const bool git_program : {false, true}) {
    SCOPED_TRACE(git_program ? "git program" : "in process");
    // Filled just in the second pass and destroyed at its end, so the override does not outlive
    // the loop.
    std::optional<ScopedGitProgramCommits> forced;
    if (git_program) forced.emplace();
    {
      SCOPED_TRACE("the step's commit was made but the record not advanced");
      Branches b;
      b.start_own_rebase();
      b.resolve();
      auto record = load_replay_state(b.handle.get());
      ASSERT_TRUE(record.has_value() && record->has_value());
      // Notes the staged tree and the parent of the commit about to be made. The plain git commit
      // below then plays the part of the step, and nothing moves the record on to the next one.
      ASSERT_TRUE(record_pending_commit(b.handle.get(), **record, oid(trimmed(b.repo.git({"write-tree"}))),
                                        {b.main_tip})
                      .has_value());
      b.repo.git({"commit", "-q", "-m", "one made"});
      // Continue has to recognise HEAD as the noted commit and go on to `two`. Making the step
      // again would add a commit named "one"; the subject "one made" shows that the existing one
      // was kept.
      EXPECT_EQ(b.cont(), kComplete);
      EXPECT_EQ(b.subjects(), "two\none made\nmain\nroot\n");
    }
    {
      SCOPED_TRACE("CherryPick state with the record not yet saying so");
      Branches b;
      b.start_own_rebase();
      auto record = load_replay_state(b.handle.get());
      ASSERT_TRUE(record.has_value() && record->has_value());
      // A crash between the step's cherry-pick and the record's save leaves the cherry-pick's marker, which a stop
      // that got as far as saving removes.
      (*record)->step_applied = false;
      ASSERT_TRUE(save_replay_state(b.handle.get(), **record).has_value());
      // The marker names the step the record stands at, here `one`, the way a cherry-pick does.
      // The continue has to take the staged files as this step's result, so f.txt ends as
      // "resolved".
      ruvo::testing::write_file(b.repo.path() / ".git" / "CHERRY_PICK_HEAD",
                                (*record)->steps[(*record)->next_step].commit + "\n");
      b.resolve();
      EXPECT_EQ(b.cont(), kComplete);
      EXPECT_EQ(b.subjects(), "two\none\nmain\nroot\n");
      EXPECT_EQ(b.repo.read("f.txt"), "resolved\n");
    }
    {
      SCOPED_TRACE("HEAD never left the branch");
      Branches b;
      // The record expects main's tip, yet HEAD is still on feature at `two`, as if the run had
      // ended before HEAD was moved. That is accepted and the replay starts from onto; `one` is
      // missing afterwards because the record lists `two` alone.
      b.write_fresh_record(b.main_tip);
      EXPECT_EQ(b.cont(), kComplete);
      EXPECT_EQ(b.subjects(), "two\nmain\nroot\n");
      EXPECT_EQ(b.repo.read("g.txt"), "two\n");
    }
  }
}

TEST(ContinueOwnRebase, RefusesWhatItCannotExplainAndKeepsTheRecord) {
  {
    Branches b;
    // root is neither the expected head nor the tip of feature, so no interrupted step accounts
    // for it.
    b.repo.git({"checkout", "-q", "--detach", b.root});
    b.write_fresh_record(b.main_tip);
    EXPECT_EQ(b.cont(),
              "error: Repository HEAD changed during the rebase; abort or inspect it manually before continuing");
    EXPECT_TRUE(b.has_record());
  }
  {
    Branches b;
    b.repo.git({"checkout", "-q", "--detach", b.main_tip});
    b.write_fresh_record(b.main_tip);
    // HEAD is where the record expects it, so the refusal comes from the marker alone, which makes
    // libgit2 report a merge.
    ruvo::testing::write_file(b.git_dir() / "MERGE_HEAD", b.one + "\n");
    EXPECT_EQ(b.cont(), "error: Cannot continue Ruvo rebase from repository state Merge");
    EXPECT_TRUE(b.has_record());
  }
  {
    Branches b;
    b.start_own_rebase();
    b.resolve();
    // update-ref moves the ref without touching index or files, so the staged resolution is still
    // there. Finishing would point feature at the replayed commits and lose the move.
    b.repo.git({"update-ref", "refs/heads/feature", b.root});
    EXPECT_EQ(b.cont(),
              "error: The original branch moved during the rebase; abort or inspect it manually before continuing");
    EXPECT_TRUE(b.has_record());
  }
}

TEST(ContinueWithoutRecord, GitSequencesContinueWithEditorsThatWouldFail) {
  struct Case {
    const char* name;
    std::function<void(Branches&)> start;
    const char* fallback;
  };
  const std::vector<Case> cases = {
      {"revert sequence",
       [](Branches& b) {
         // Reverting `one` under a later f.txt conflicts; reverting `two` then waits in the sequence.
         b.repo.write("f.txt", "three\n");
         b.repo.commit_all("three");
         b.repo.try_git({"revert", "--no-edit", b.one, b.two});
       },
       "Continued revert"},
      {"cherry-pick", [](Branches& b) {
         b.repo.git({"checkout", "-q", "main"});
         b.repo.try_git({"cherry-pick", b.one});
       }, "Continued cherry-pick"},
      {"git's rebase", [](Branches& b) { b.repo.try_git({"rebase", "main"}); }, "Continued rebase"},
      // A merge is committed with the message git prepared for it.
      {"merge", [](Branches& b) { b.repo.try_git({"merge", "main"}); }, "Continued merge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Branches b;
    ASSERT_NO_FATAL_FAILURE(stop_and_resolve(b, c.start));
    // Taken after the stop, so a different HEAD later proves that the continue itself made a
    // commit.
    const std::string head_before = b.rev("HEAD");
    ScopedEnvironment editors({{"GIT_EDITOR", "false"}, {"GIT_SEQUENCE_EDITOR", "false"}, {"EDITOR", "false"}});
    auto answer = continue_conflict_operation(b.repo.workdir());
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_FALSE(answer->empty());
    EXPECT_EQ(*answer, trimmed(*answer));
    EXPECT_EQ(b.state(), "Clean");
    EXPECT_NE(b.rev("HEAD"), head_before);
    EXPECT_EQ(b.repo.git({"status", "--porcelain"}), "");
    if (std::string(c.name) == "merge") {
      // The 19 characters are exactly "Merge branch 'main'". The cut drops the " into feature"
      // that git adds to the subject, and the line of parents.
      EXPECT_EQ(b.repo.git({"log", "-1", "--format=%s%n%P"}).substr(0, 19), "Merge branch 'main'");
    }
  }
}

// git commits the resolved step and stops at the next one's conflict (exiting non-zero): that is said as the pause it
// is, with the step committed; a continue that moved nothing keeps git's error.
TEST(ContinueWithoutRecord, AStopAtTheNextConflictIsAPause) {
  struct Case {
    const char* name;
    std::function<void(Branches&)> start;
    const char* answer;
    const char* state;
    const char* committed;  // the subject of the step the continue committed
  };
  const std::vector<Case> cases = {
      {"git's rebase", [](Branches& b) { b.repo.try_git({"rebase", "main"}); },
       "Rebase paused at another conflict; resolve it and continue", "RebaseInteractive", "one"},
      {"cherry-pick sequence",
       [](Branches& b) {
         b.repo.git({"checkout", "-q", "main"});
         b.repo.try_git({"cherry-pick", b.one, b.two});
       },
       "Cherry-pick paused at another conflict; resolve it and continue", "CherryPickSequence", "one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Branches b(/*second_conflicts=*/true);
    c.start(b);
    // Nothing staged yet: the continue moves nothing and says git's own words.
    EXPECT_THAT(b.cont(), ::testing::StartsWith("error: "));
    b.resolve();
    ScopedEnvironment editors({{"GIT_EDITOR", "false"}, {"GIT_SEQUENCE_EDITOR", "false"}, {"EDITOR", "false"}});
    EXPECT_EQ(b.cont(), c.answer);
    EXPECT_EQ(b.state(), c.state);
    EXPECT_EQ(b.repo.git({"log", "-1", "--format=%s", "HEAD"}), std::string(c.committed) + "\n");
    EXPECT_THAT(b.repo.git({"diff", "--name-only", "--diff-filter=U"}), ::testing::HasSubstr("f.txt"));
    // The text differs from the "resolved" that HEAD now holds. The same text would leave the
    // second step without a change, and the log below needs its commit.
    b.resolve("two\n");
    EXPECT_THAT(b.cont(), ::testing::Not(::testing::StartsWith("error: ")));
    EXPECT_EQ(b.state(), "Clean");
    // Three entries leave root out and fit both cases: the rebased feature and main with two picks
    // have the same top.
    EXPECT_EQ(b.repo.git({"log", "--format=%s", "-3", "HEAD"}), "two\none\nmain\n");
  }
}

// The message the user edited over the prepared one is what git commits, every line of it, including lines that start
// with git's usual comment characters; the steps git makes afterwards in the same run keep their own messages.
TEST(ContinueWithoutRecord, AnEditedMessageIsCommittedAsWritten) {
  const std::string edited = "#7 Combine the two\n\n; first line of the body\n# and a last one";
  struct Case {
    const char* name;
    std::function<void(Branches&)> start;
    const char* edited_commit;  // where the edited message ends up
    std::string expected;       // that commit's whole message
  };
  const std::vector<Case> cases = {
      {"merge", [](Branches& b) { b.repo.try_git({"merge", "main"}); }, "HEAD", edited + "\n"},
      {"cherry-pick",
       [](Branches& b) {
         b.repo.git({"checkout", "-q", "main"});
         b.repo.try_git({"cherry-pick", b.one});
       },
       "HEAD", edited + "\n"},
      {"revert sequence",
       [](Branches& b) {
         b.repo.write("f.txt", "three\n");
         b.repo.commit_all("three");
         // The edited message belongs to the revert of `one`; the revert of `two` is made on top
         // of it, so the edited commit is HEAD~1.
         b.repo.try_git({"revert", "--no-edit", b.one, b.two});
       },
       "HEAD~1", edited + "\n"},
      // The squash that follows writes and strips its own comment lines with the same comment character.
      {"git's rebase, then a squash",
       [](Branches& b) {
         ScopedEnvironment todo("GIT_SEQUENCE_EDITOR", "sed -i 2s/^pick/squash/");
         b.repo.try_git({"rebase", "-i", "main"});
       },
       "HEAD", edited + "\n\ntwo\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Branches b;
    ASSERT_NO_FATAL_FAILURE(stop_and_resolve(b, c.start));
    ScopedEnvironment editors({{"GIT_EDITOR", "false"}, {"GIT_SEQUENCE_EDITOR", "false"}, {"EDITOR", "false"}});
    auto answer = continue_conflict_operation(b.repo.workdir(), edited);
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ(b.state(), "Clean");
    // %B ends with the message's own line feed and git log adds another, hence the extra one.
    EXPECT_EQ(b.repo.git({"log", "-1", "--format=%B", c.edited_commit}), c.expected + "\n");
    EXPECT_EQ(b.repo.git({"status", "--porcelain"}), "");
  }
}

TEST(ContinueWithoutRecord, AnEditedMessageItCannotTakeChangesNothing) {
  // The program's own rebase commits each step with its commit's message.
  Branches own;
  own.start_own_rebase();
  own.resolve();
  const std::string head = own.rev("HEAD");
  auto refused = continue_conflict_operation(own.repo.workdir(), std::string("Edited"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "This operation commits with the message Git made for it: undo the edit in the commit form, then continue");
  // Record and HEAD stay as they were, so the user can drop the edit and continue the same rebase.
  EXPECT_TRUE(own.has_record());
  EXPECT_EQ(own.rev("HEAD"), head);

  // A blank message, and a prepared message that is a link to another file.
  Branches merge;
  merge.repo.try_git({"merge", "main"});
  merge.resolve();
  for (const std::string blank : {"", " \n\t"}) {
    auto answer = continue_conflict_operation(merge.repo.workdir(), blank);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().display(), "Please enter a commit message");
  }
  const fs::path elsewhere = merge.repo.path() / "elsewhere.txt";
  ruvo::testing::write_file(elsewhere, "keep me\n");
  // create_symlink fails if the name exists, so git's own message file goes first.
  fs::remove(merge.git_dir() / "MERGE_MSG");
  // A write that followed the link would overwrite elsewhere.txt, whose content is checked below.
  fs::create_symlink(elsewhere, merge.git_dir() / "MERGE_MSG");
  auto linked = continue_conflict_operation(merge.repo.workdir(), std::string("Edited"));
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().display(), "Cannot write the commit message");
  EXPECT_EQ(merge.repo.read("elsewhere.txt"), "keep me\n");
  EXPECT_EQ(merge.state(), "Merge");
}

TEST(ContinueWithoutRecord, RefusesWithoutASequence) {
  Branches b;
  EXPECT_EQ(b.cont(), "error: No resumable Git sequence is in progress (state: Clean)");

  b.repo.write("f.txt", "stashed\n");
  b.repo.git({"stash", "-q"});
  b.repo.write("f.txt", "conflicting\n");
  b.repo.commit_all("conflicting");
  b.repo.try_git({"stash", "apply"});
  // Applying a stash leaves unmerged entries but no marker file, so the state alone looks
  // finished. Those entries are what sets this answer apart from the one above.
  ASSERT_EQ(b.state(), "Clean");
  EXPECT_EQ(b.cont(),
            "error: This conflict has no Git sequencer to continue (for example, a stash-apply conflict). Resolve and "
            "stage the files, then commit the resulting changes normally.");
}

TEST(Abort, EveryStateAnswersAndRestores) {
  struct Case {
    const char* name;
    std::function<void(Branches&)> start;
    std::string answer;
  };
  // main never had `one`, so reverting or picking it there conflicts on f.txt.
  auto on_main = [](Branches& b) { b.repo.git({"checkout", "-q", "main"}); };
  const std::vector<Case> cases = {
      {"own rebase while in state Merge",
       [](Branches& b) {
         b.start_own_rebase();
         // The added marker makes the state Merge. The answer must still be the rebase's, so the
         // record has to count for more than the state.
         ruvo::testing::write_file(b.git_dir() / "MERGE_HEAD", b.one + "\n");
       },
       kRebaseAborted},
      {"merge", [](Branches& b) { b.repo.try_git({"merge", "main"}); },
       "Aborted merge and restored the pre-operation state"},
      {"revert", [&](Branches& b) { on_main(b); b.repo.try_git({"revert", "--no-edit", b.one}); },
       "Aborted revert and restored the pre-operation state"},
      {"revert sequence", [&](Branches& b) { on_main(b); b.repo.try_git({"revert", "--no-edit", b.one, b.two}); },
       "Aborted revert sequence and restored the original branch"},
      {"cherry-pick", [&](Branches& b) { on_main(b); b.repo.try_git({"cherry-pick", b.one}); },
       "Aborted cherry-pick and restored the pre-operation state"},
      {"cherry-pick sequence", [&](Branches& b) { on_main(b); b.repo.try_git({"cherry-pick", b.one, b.two}); },
       "Aborted cherry-pick sequence and restored the original branch"},
      {"git's rebase", [](Branches& b) { b.repo.try_git({"rebase", "main"}); }, kRebaseAborted},
      {"git's rebase with merges", [](Branches& b) { b.repo.try_git({"rebase", "--rebase-merges", "main"}); },
       kRebaseAborted},
      {"plain conflicts",
       [](Branches& b) {
         b.repo.write("f.txt", "stashed\n");
         b.repo.git({"stash", "-q"});
         b.repo.write("f.txt", "conflicting\n");
         b.repo.commit_all("conflicting");
         b.repo.try_git({"stash", "apply"});
         b.repo.write("untracked.txt", "mine\n");
       },
       "Aborted conflict resolution and restored tracked files to HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Branches b;
    c.start(b);
    EXPECT_EQ(b.abort(), c.answer);
    EXPECT_EQ(b.state(), "Clean");
    EXPECT_EQ(trimmed(b.repo.git({"diff", "--name-only", "--diff-filter=U"})), "");
    // Untracked files are left out because the plain-conflict case leaves one on purpose.
    EXPECT_EQ(b.repo.git({"status", "--porcelain", "--untracked-files=no"}), "");
    EXPECT_FALSE(b.has_record());
    EXPECT_TRUE(b.preflight_passes());
  }
}

TEST(Abort, RefusesWithoutAnOperationAndForBisect) {
  Branches b;
  EXPECT_EQ(b.abort(), "error: No Git operation is in progress");
  b.repo.git({"bisect", "start"});
  EXPECT_EQ(b.abort(), "error: Cannot abort Git operation in state Bisect");
}

TEST(Abort, OwnRebaseRestoresTheIndexAsWellAsTheFiles) {
  // keep.txt is on the original tip only (added by `two`); the rebase stops at `one`, before it was replayed.
  Branches b;
  b.repo.write("keep.txt", "keep\n");
  b.repo.git({"add", "keep.txt"});
  b.repo.git({"commit", "-q", "--amend", "--no-edit"});
  // The amend made a new commit. Without this line the rebase would be given the old tip as its
  // last pick and original head, and keep.txt would not be part of it.
  b.two = b.rev("HEAD");
  b.start_own_rebase();
  // At the stop keep.txt is in neither main nor the replayed part, so the abort has to bring it
  // back in both the files and the index.
  EXPECT_EQ(b.abort(), kRebaseAborted);
  EXPECT_EQ(b.rev("HEAD"), b.two);
  EXPECT_EQ(b.repo.git({"status", "--porcelain"}), "");
  EXPECT_EQ(b.repo.try_git({"diff", "--cached", "--quiet", b.two}).status, 0) << "the index is the original tip's";
  EXPECT_EQ(b.repo.read("keep.txt"), "keep\n");
}

// An index git's abort keeps as it was: a skip-worktree file (its local content untouched), an assume-unchanged one,
// index version 3, the untracked cache. git's own rebase and abort of the same branches is the reference.
TEST(Abort, OwnRebaseKeepsTheIndexMarksGitKeeps) {
  // The same two files added on both branches; answers feature's new tip.
  const auto prepare = [](Branches& b) {
    // feature comes last, so the marks below are set with it checked out and HEAD is its tip.
    // Equal files on both sides mean that the rebase has no reason to rewrite them.
    for (const char* branch : {"main", "feature"}) {
      b.repo.git({"checkout", "-q", branch});
      b.repo.write("skip.txt", "skip\n");
      b.repo.write("still.txt", "still\n");
      b.repo.git({"add", "skip.txt", "still.txt"});
      b.repo.git({"commit", "-q", "-m", "kept files"});
    }
    // The loop added a commit to main, so the tip noted by the constructor is out of date.
    b.main_tip = b.rev("main");
    b.repo.git({"update-index", "--index-version", "3"});
    // This mark is stored in the extended flags that index version 3 brought in.
    b.repo.git({"update-index", "--skip-worktree", "skip.txt"});
    b.repo.git({"update-index", "--assume-unchanged", "still.txt"});
    // status does not show this change as long as the mark is kept, so losing the mark would be
    // noticed below.
    b.repo.write("skip.txt", "local work\n");
    b.repo.write("untracked.txt", "mine\n");
    b.repo.git({"update-index", "--untracked-cache"});
    b.repo.git({"status", "--porcelain"});  // fills the cache
    EXPECT_THAT(index_extensions(b), Contains("UNTR"));
    return b.rev("HEAD");
  };
  // The index starts with four signature bytes and a big-endian 32-bit version, so byte 7 is its
  // lowest byte: 3 for version 3.
  const auto index_version = [](const Branches& b) { return static_cast<int>(b.repo.read(".git/index").at(7)); };

  Branches gits;
  const std::string gits_tip = prepare(gits);
  ASSERT_NE(gits.repo.try_git({"rebase", "main"}).status, 0);
  gits.repo.git({"rebase", "--abort"});

  Branches ours;
  const std::string ours_tip = prepare(ours);
  auto started = start_replay_rebase(ours.handle.get(), oid(ours.main_tip),
                                     picks_from_commits({oid(ours.one), oid(ours.two), oid(ours_tip)}),
                                     "refs/heads/feature", oid(ours_tip));
  ASSERT_FALSE(started.has_value());
  ASSERT_EQ(started.error().display(), kRebaseConflictStop);
  EXPECT_EQ(ours.abort(), kRebaseAborted);

  // git's repository passes through the same checks, so the expectations themselves are tested
  // against git. Pointers keep the pair from copying a repository.
  for (const auto& [b, tip] : {std::pair{&gits, gits_tip}, std::pair{&ours, ours_tip}}) {
    SCOPED_TRACE(b == &gits ? "git" : "ours");
    // S marks skip-worktree, a lower-case letter assume-unchanged, and H a plain tracked file.
    EXPECT_EQ(b->repo.git({"ls-files", "-v"}), "H f.txt\nH g.txt\nS skip.txt\nh still.txt\n");
    EXPECT_EQ(b->repo.read("skip.txt"), "local work\n");
    EXPECT_EQ(index_version(*b), 3);
    EXPECT_THAT(index_extensions(*b), Contains("UNTR"));
    EXPECT_EQ(b->repo.git({"status", "--porcelain"}), "?? untracked.txt\n");
    EXPECT_EQ(b->repo.read("untracked.txt"), "mine\n");
    EXPECT_EQ(b->rev("HEAD"), tip);
    EXPECT_EQ(b->repo.git({"symbolic-ref", "HEAD"}), "refs/heads/feature\n");
  }
}

TEST(Abort, PlainConflictsKeepUntrackedFiles) {
  Branches b;
  b.repo.write("f.txt", "stashed\n");
  b.repo.git({"stash", "-q"});
  b.repo.write("f.txt", "conflicting\n");
  const std::string head = b.repo.commit_all("conflicting");
  b.repo.try_git({"stash", "apply"});
  b.repo.write("untracked.txt", "mine\n");
  EXPECT_EQ(b.abort(), "Aborted conflict resolution and restored tracked files to HEAD");
  EXPECT_EQ(b.repo.read("f.txt"), "conflicting\n");
  EXPECT_EQ(b.repo.read("untracked.txt"), "mine\n");
  EXPECT_EQ(b.rev("HEAD"), head);
}

TEST(Abort, SetsAsideRecordsThatCanNeverBeRecovered) {
  // A raw string, so the dots are escaped for the regex with single backslashes; the digits after
  // .broken- vary and are only matched.
  const std::string kept = R"(ruvo-studio-rebase-state\.json\.broken-[0-9]+)";
  {
    SCOPED_TRACE("undecodable, with a backup beside it");
    Branches b;
    ruvo::testing::write_file(b.git_dir() / "ruvo-studio-rebase-state.json", "{not json");
    ruvo::testing::write_file(b.git_dir() / "ruvo-studio-rebase-state.backup", "older");
    const std::string head = b.rev("HEAD");
    const std::string answer = b.abort();
    EXPECT_THAT(answer, MatchesRegex("Removed an unreadable rebase record; it was kept as " + kept));
    const std::string name = answer.substr(answer.rfind(' ') + 1);
    EXPECT_EQ(ruvo::testing::read_file(b.git_dir() / name), "{not json");
    // Record and backup share one suffix, so they can be paired later: with .broken-12 on the
    // record, the backup ends in .broken-12 too.
    const std::string suffix = name.substr(name.find(".broken-"));
    EXPECT_EQ(ruvo::testing::read_file(b.git_dir() / ("ruvo-studio-rebase-state.backup" + suffix)), "older");
    EXPECT_FALSE(b.has_record());
    EXPECT_EQ(b.rev("HEAD"), head);
    EXPECT_EQ(b.repo.git({"status", "--porcelain"}), "");
    EXPECT_TRUE(b.preflight_passes());
  }
  {
    SCOPED_TRACE("branch deleted");
    Branches b;
    // git refuses to delete the branch that is checked out, so HEAD leaves feature first.
    b.repo.git({"checkout", "-q", "--detach", b.main_tip});
    b.write_fresh_record(b.main_tip);
    b.repo.git({"branch", "-q", "-D", "feature"});
    EXPECT_FALSE(b.preflight_passes());
    const std::string answer = b.abort();
    // This record decodes, but the branch it names is gone, and it gets the same answer as an
    // unreadable one.
    EXPECT_THAT(answer, MatchesRegex("Removed an unreadable rebase record; it was kept as " + kept));
    EXPECT_TRUE(fs::exists(b.git_dir() / answer.substr(answer.rfind(' ') + 1)));
    EXPECT_EQ(b.rev("HEAD"), b.main_tip);
    EXPECT_EQ(b.repo.git({"status", "--porcelain"}), "");
    EXPECT_TRUE(b.preflight_passes());
  }
  {
    SCOPED_TRACE("a record that cannot be read is an error, not set aside");
    Branches b;
    // A directory can be opened but not read as a file, which gives Linux error 21. That says
    // nothing about the record's content, so it is no ground for moving it away.
    fs::create_directory(b.git_dir() / "ruvo-studio-rebase-state.json");
    EXPECT_EQ(b.abort(), "error: Cannot read Ruvo rebase continuation state: Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(b.git_dir() / "ruvo-studio-rebase-state.json"));
  }
  {
    SCOPED_TRACE("branch moved");
    Branches b;
    b.repo.git({"checkout", "-q", "--detach", b.main_tip});
    b.write_fresh_record(b.main_tip);
    b.repo.git({"update-ref", "refs/heads/feature", b.root});
    EXPECT_FALSE(b.preflight_passes());
    // Resetting to original_head would throw away the move to root, so only the record goes;
    // neither feature nor HEAD changes.
    EXPECT_THAT(b.abort(), MatchesRegex("The original branch moved during the rebase; its record was set aside as " +
                                        kept + " and nothing was reset"));
    EXPECT_EQ(b.rev("feature"), b.root);
    EXPECT_EQ(b.rev("HEAD"), b.main_tip);
    EXPECT_TRUE(b.preflight_passes());
  }
}

}  // namespace
}  // namespace ruvo::git
