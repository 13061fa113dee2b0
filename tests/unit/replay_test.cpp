// The replay engine with real git: what each action makes of its commit, the record written along the way (three
// saves per committing step), conflict stops and their continuation, steps with nothing to commit, rollbacks that
// succeed or fail, a branch moved behind the engine's back, and the durable save refusing a clashing temporary file.
#include "git/integrate/replay.hpp"

#include <git2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "git/git_manager.hpp"
#include "git/git_runner.hpp"
#include "git/integrate/in_process_commit.hpp"
#include "git/rebase_state.hpp"
#include "git/repo_objects.hpp"
#include "support/fake_git.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::LogCapture;
using ruvo::testing::TestRepo;
using ruvo::testing::trimmed;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

git_oid oid_of(const std::string& hex) {
  git_oid id;
  EXPECT_EQ(git_oid_fromstr(&id, hex.c_str()), 0) << hex;
  return id;
}

// The git subcommand of each call made in the work tree ("-c name=value" skipped), with "--quit" and "--amend" noted.
std::vector<std::string> git_commands(const std::vector<std::vector<std::string>>& calls) {
  std::vector<std::string> commands;
  for (const auto& call : calls) {
    if (call.size() < 3 || call[0] != "-C") continue;
    std::size_t at = 2;
    while (at + 1 < call.size() && call[at] == "-c") at += 2;
    if (at >= call.size()) continue;
    commands.push_back(call[at] + (at + 1 < call.size() && call[at + 1] == "--quit" ? " --quit" : "") +
                       (std::find(call.begin(), call.end(), "--amend") != call.end() ? " --amend" : ""));
  }
  return commands;
}

// main: root, onto (both left alone by the rebase), then A, B and C, each adding its own file, by other authors.
class Replay : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("shared.txt", "base\n");
    root = repo.commit_all("root");
    repo.write("onto.txt", "onto\n");
    onto = repo.commit_all("onto");
    a = authored("a.txt", "A subject\n\nA body  \n\n", "Alice <alice@example.com>", "1700000000 +0530");
    b = authored("b.txt", "  B subject \n\n", "Bob <bob@example.com>", "1700000100 -0800");
    c = authored("c.txt", "C subject\n", "Carol <carol@example.com>", "1700000200 +0000");
    auto opened = open_repo(repo.workdir());
    ASSERT_TRUE(opened.has_value());
    handle = std::move(*opened);
  }

  std::string authored(const std::string& file, const std::string& message, const std::string& author,
                       const std::string& date) const {
    repo.write(file, file + "\n");
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "--cleanup=verbatim", "--allow-empty-message", "-m", message, "--author=" + author,
              "--date=" + date});
    return head();
  }

  std::string head() const { return trimmed(repo.git({"rev-parse", "HEAD"})); }
  std::string branch_tip() const { return trimmed(repo.git({"rev-parse", "refs/heads/main"})); }
  std::string show(const std::string& format, const std::string& rev = "HEAD") const {
    return repo.git({"log", "-1", "--format=" + format, "--date=raw", rev});
  }
  bool attached() const { return trimmed(repo.try_git({"symbolic-ref", "-q", "HEAD"}).out) == "refs/heads/main"; }
  bool has_record() const { return fs::exists(repo.path() / ".git" / "ruvo-studio-rebase-state.json"); }
  std::optional<ReplayState> record() const {
    auto loaded = load_replay_state(handle.get());
    EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
    return loaded ? *loaded : std::nullopt;
  }
  std::string clean_status() const { return repo.git({"status", "--porcelain"}); }

  GitResult<void> start(std::vector<ReplayStep> steps) {
    return start_replay_rebase(handle.get(), oid_of(onto), std::move(steps), "refs/heads/main", oid_of(c));
  }

  // Expects the repository exactly as before the rebase: branch at C, HEAD on it, clean, no record.
  void expect_rolled_back() const {
    EXPECT_EQ(branch_tip(), c);
    EXPECT_TRUE(attached());
    EXPECT_EQ(head(), c);
    EXPECT_EQ(clean_status(), "");
    EXPECT_FALSE(has_record());
    EXPECT_FALSE(fs::exists(repo.path() / ".git" / "CHERRY_PICK_HEAD"));
  }

  void install_hook(const std::string& body) const {
    const auto hook = repo.path() / ".git" / "hooks" / "pre-commit";
    ruvo::testing::write_file(hook, "#!/bin/sh\n" + body + "\n");
    fs::permissions(hook, fs::perms::owner_all);
  }

  TestRepo repo;
  std::string root, onto, a, b, c;
  RepositoryPtr handle;
};

TEST_F(Replay, ListsTheRangeOldestFirstWithoutMerges) {
  repo.git({"checkout", "-q", "-b", "side", a});
  repo.write("side.txt", "side\n");
  const auto side = repo.commit_all("side");
  repo.git({"checkout", "-q", "main"});
  repo.git({"merge", "-q", "--no-ff", "-m", "merge side", "side"});
  const auto merge = head();

  auto range = list_rebase_range(handle.get(), oid_of(merge), oid_of(onto));
  ASSERT_TRUE(range.has_value()) << range.error().display();
  std::vector<std::string> ids;
  for (const auto& id : *range) ids.push_back(oid_hex(id));
  ASSERT_EQ(ids.size(), 4u);  // the merge commit is left out
  EXPECT_EQ(ids.front(), a);
  EXPECT_THAT(ids, ::testing::Contains(side));
  EXPECT_LT(std::find(ids.begin(), ids.end(), b), std::find(ids.begin(), ids.end(), c));

  auto none = list_rebase_range(handle.get(), oid_of(onto), oid_of(onto));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  const auto picks = picks_from_commits({oid_of(a), oid_of(b)});
  EXPECT_EQ(picks, (std::vector<ReplayStep>{{a, ReplayAction::pick()}, {b, ReplayAction::pick()}}));
}

TEST_F(Replay, PicksKeepAuthorsAndSaveTheRecordThreeTimesPerCommit) {
  std::vector<ReplayState> saves;
  ScopedRecordFileSeam seam({.on_save = [&](const ReplayState& state) { saves.push_back(state); }});
  // Reordered: C first.
  ASSERT_TRUE(start({{c, ReplayAction::pick()}, {a, ReplayAction::pick()}, {b, ReplayAction::reword("B new")}})
                  .has_value());

  EXPECT_EQ(repo.git({"log", "--format=%s|%an|%ae|%ad|%cn", "--date=raw", onto + "..main"}),
            "B new|Bob|bob@example.com|1700000100 -0800|Test User\n"
            "A subject|Alice|alice@example.com|1700000000 +0530|Test User\n"
            "C subject|Carol|carol@example.com|1700000200 +0000|Test User\n");
  EXPECT_EQ(show("%B", "main~1"), "A subject\n\nA body\n\n");  // git's own clean-up of the replayed message
  EXPECT_TRUE(attached());
  EXPECT_EQ(clean_status(), "");
  EXPECT_FALSE(has_record());
  EXPECT_EQ(trimmed(repo.git({"reflog", "-1", "--format=%gs", "refs/heads/main"})), "rebase");

  // The plan, then per step: applied, pending commit, advanced.
  ASSERT_EQ(saves.size(), 1u + 3u * 3u);
  EXPECT_EQ(saves[0].next_step, 0u);
  EXPECT_FALSE(saves[0].step_applied);
  EXPECT_EQ(saves[0].expected_head, onto);
  std::string tip = onto;
  for (std::size_t step = 0; step < 3; ++step) {
    const auto& applied = saves[1 + 3 * step];
    const auto& pending = saves[2 + 3 * step];
    const auto& advanced = saves[3 + 3 * step];
    EXPECT_TRUE(applied.step_applied);
    EXPECT_FALSE(applied.pending_tree.has_value());
    EXPECT_EQ(applied.expected_head, tip);
    ASSERT_TRUE(pending.pending_parents.has_value());
    EXPECT_EQ(*pending.pending_parents, std::vector<std::string>{tip});  // the tip the commit goes on
    EXPECT_EQ(advanced.next_step, step + 1);
    EXPECT_FALSE(advanced.step_applied);
    EXPECT_FALSE(advanced.pending_tree.has_value());
    EXPECT_FALSE(advanced.pending_parents.has_value());
    tip = advanced.expected_head;
    EXPECT_EQ(*pending.pending_tree, trimmed(repo.git({"rev-parse", tip + "^{tree}"})));
  }
  EXPECT_EQ(tip, branch_tip());
}

TEST_F(Replay, SquashJoinsMessagesFixupKeepsTheTipsAndBothKeepItsAuthorAndParents) {
  // The same outcome whichever program commits; only git's children differ.
  const struct {
    bool git_program;
    std::vector<std::string> commands;
  } paths[] = {
      // git refuses to amend during a cherry-pick: each fold ends it first. The maintenance runs once, last.
      {true, {"commit", "cherry-pick --quit", "commit --amend", "cherry-pick --quit", "commit --amend", "maintenance"}},
      {false, {"maintenance"}},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.git_program ? "git program" : "in process");
    repo.git({"reset", "-q", "--hard", c});
    std::optional<ScopedGitProgramCommits> forced;
    if (path.git_program) forced.emplace();
    std::vector<ReplayState> saves;
    ScopedRecordFileSeam seam({.on_save = [&](const ReplayState& state) { saves.push_back(state); }});
    ruvo::testing::FakeGitOnPath git({.pass_through = true});
    ASSERT_TRUE(start({{a, ReplayAction::pick()}, {b, ReplayAction::squash()}, {c, ReplayAction::fixup()}}).has_value());
    wait_for_detached_git();
    const auto engine_calls = git.calls();

    EXPECT_EQ(trimmed(repo.git({"rev-list", "--count", onto + "..main"})), "1");
    EXPECT_EQ(show("%B"), "A subject\n\nA body\n\nB subject\n\n");
    EXPECT_EQ(show("%an|%ae|%ad|%P"), "Alice|alice@example.com|1700000000 +0530|" + onto + "\n");
    EXPECT_EQ(trimmed(repo.git({"rev-parse", "HEAD^{tree}"})), trimmed(repo.git({"rev-parse", c + "^{tree}"})));
    EXPECT_EQ(clean_status(), "");

    // The folding steps record the tip's parents, not the tip; the pick recorded the tip itself.
    std::vector<std::vector<std::string>> pending;
    for (const auto& save : saves) {
      if (save.pending_parents) pending.push_back(*save.pending_parents);
    }
    EXPECT_EQ(pending, (std::vector<std::vector<std::string>>{{onto}, {onto}, {onto}}));
    EXPECT_EQ(git_commands(engine_calls), path.commands);
  }
}

TEST_F(Replay, GitsAutomaticMaintenanceRunsOnceWhenTheRebaseCompletes) {
  // Through the `git` program; commits made in process start no maintenance either (ReplayInProcess below).
  ScopedGitProgramCommits forced;
  // Three commits: none starts the maintenance; it runs once, after the last.
  {
    ruvo::testing::FakeGitOnPath git({.pass_through = true});
    ASSERT_TRUE(start(picks_from_commits({oid_of(c), oid_of(a), oid_of(b)})).has_value());
    wait_for_detached_git();
    const auto calls = git.calls();
    EXPECT_EQ(git_commands(calls),
              (std::vector<std::string>{"commit", "commit", "commit", "maintenance"}));
    for (const auto& call : calls) {
      if (git_commands({call}) == std::vector<std::string>{"commit"}) {
        EXPECT_EQ(std::vector<std::string>(call.begin() + 2, call.begin() + 5),
                  (std::vector<std::string>{"-c", "maintenance.auto=false", "commit"}));
      }
    }
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(std::vector<std::string>(calls.back().begin() + 2, calls.back().end()),
              (std::vector<std::string>{"maintenance", "run", "--auto", "--quiet"}));
    EXPECT_EQ(repo.git({"log", "--format=%s", onto + "..main"}), "  B subject\nA subject\nC subject\n");
  }

  // Turned off in the configuration, it does not run at all; a stop at a conflict does not run it either.
  repo.git({"config", "maintenance.auto", "false"});
  repo.git({"reset", "-q", "--hard", c});
  {
    ruvo::testing::FakeGitOnPath git({.pass_through = true});
    ASSERT_TRUE(start(picks_from_commits({oid_of(a), oid_of(b), oid_of(c)})).has_value());
    wait_for_detached_git();  // the setting is read after the rebase has answered
    EXPECT_EQ(git_commands(git.calls()), (std::vector<std::string>{"commit", "commit", "commit"}));
  }
  repo.git({"config", "--unset", "maintenance.auto"});
  repo.git({"reset", "-q", "--hard", c});
  repo.git({"checkout", "-q", "-b", "other", onto});
  repo.write("c.txt", "other\n");
  repo.commit_all("other c");
  repo.git({"checkout", "-q", "main"});
  const auto main_tip = head();
  const auto other = trimmed(repo.git({"rev-parse", "other"}));
  {
    ruvo::testing::FakeGitOnPath git({.pass_through = true});
    auto stopped = start_replay_rebase(handle.get(), oid_of(other),
                                       picks_from_commits({oid_of(a), oid_of(c)}),
                                       "refs/heads/main", oid_of(main_tip));
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().display(), kRebaseConflictStop);
    EXPECT_EQ(git_commands(git.calls()), std::vector<std::string>{"commit"});
    auto state = record();
    ASSERT_TRUE(state.has_value());
    ASSERT_TRUE(abort_replay_rebase(handle.get(), *state).has_value());
  }
}

TEST_F(Replay, SquashWithParentsThatDifferFromTheTip) {
  std::vector<ReplayState> saves;
  ScopedRecordFileSeam seam({.on_save = [&](const ReplayState& state) { saves.push_back(state); }});
  ASSERT_TRUE(start({{a, ReplayAction::pick()}, {b, ReplayAction::pick()}, {c, ReplayAction::squash()}}).has_value());
  const std::string a_new = trimmed(repo.git({"rev-parse", "main~1"}));
  std::vector<std::vector<std::string>> pending;
  for (const auto& save : saves) {
    if (save.pending_parents) pending.push_back(*save.pending_parents);
  }
  // Pick B went onto A' (the tip); the squash rewrote B' and so kept B's parent A'.
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[2], std::vector<std::string>{a_new});
  EXPECT_NE(pending[2], std::vector<std::string>{saves[saves.size() - 3].expected_head});
  // git kept B's leading blanks on its line; only the ends of the joined message are trimmed.
  EXPECT_EQ(show("%B"), "  B subject\n\nC subject\n\n");
}

TEST_F(Replay, StepsWithNothingToCommitLeaveNoCommitAndNoCherryPickState) {
  // onto already holds A's change; D has an empty message; E changes nothing.
  repo.git({"checkout", "-q", "--detach", onto});
  repo.git({"cherry-pick", a});
  const auto new_onto = head();
  repo.git({"checkout", "-q", "main"});
  const auto d = authored("d.txt", "", "Dan <dan@example.com>", "1700000300 +0100");
  repo.git({"commit", "-q", "--allow-empty", "-m", "E empty"});
  const auto e = head();

  std::vector<ReplayState> saves;
  ScopedRecordFileSeam seam({.on_save = [&](const ReplayState& state) { saves.push_back(state); }});
  ASSERT_TRUE(start_replay_rebase(handle.get(), oid_of(new_onto),
                                  {{a, ReplayAction::pick()}, {d, ReplayAction::pick()}, {e, ReplayAction::pick()}},
                                  "refs/heads/main", oid_of(e))
                  .has_value());
  EXPECT_EQ(repo.git({"log", "--format=%s|%an", new_onto + "..main"}), "|Dan\n");
  EXPECT_FALSE(fs::exists(repo.path() / ".git" / "CHERRY_PICK_HEAD"));
  EXPECT_EQ(clean_status(), "");
  EXPECT_EQ(saves.size(), 1u + 2u + 3u + 2u);  // the steps without a commit save twice
}

TEST_F(Replay, WithoutStepsTheBranchMovesToOnto) {
  ASSERT_TRUE(start({}).has_value());
  EXPECT_EQ(branch_tip(), onto);
  EXPECT_TRUE(attached());
  EXPECT_FALSE(has_record());
  EXPECT_EQ(clean_status(), "");
  EXPECT_FALSE(fs::exists(repo.path() / "a.txt"));
}

TEST_F(Replay, FailuresBeforeOrDuringTheStepsRollBack) {
  // A squash while no step has made a commit yet (A is already in this base).
  repo.git({"checkout", "-q", "--detach", onto});
  repo.git({"cherry-pick", a});
  const auto with_a = head();
  repo.git({"checkout", "-q", "main"});
  auto squash = start_replay_rebase(handle.get(), oid_of(with_a), {{a, ReplayAction::pick()}, {b, ReplayAction::squash()}},
                                    "refs/heads/main", oid_of(c));
  ASSERT_FALSE(squash.has_value());
  EXPECT_EQ(squash.error().display(), kSquashWithoutCommit);
  expect_rolled_back();

  // A refusing commit hook: its words, everything back.
  install_hook("echo 'hook says no' >&2; exit 1");
  auto refused = start(picks_from_commits({oid_of(a)}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "hook says no");
  expect_rolled_back();
  fs::remove(repo.path() / ".git" / "hooks" / "pre-commit");

  // No identity: refused before the first step.
  repo.git({"config", "--unset", "user.name"});
  auto anonymous = start(picks_from_commits({oid_of(a)}));
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_THAT(anonymous.error().display(), HasSubstr("user.name"));
  expect_rolled_back();
}

TEST_F(Replay, AMovedBranchIsNeverOverwritten) {
  // A hook moves the branch and then refuses: the step fails and the rollback refuses as well.
  install_hook("git update-ref refs/heads/main " + root + "; exit 1");
  auto failed = start(picks_from_commits({oid_of(a)}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "Rebase failed: Git command failed. Rollback was incomplete: " +
                                          std::string(kOriginalBranchMoved));
  EXPECT_EQ(branch_tip(), root);
  EXPECT_TRUE(has_record());

  // Finishing a record whose branch moved: refused, branch untouched; abort refuses the same way.
  auto state = record();
  ASSERT_TRUE(state.has_value());
  fs::remove(repo.path() / ".git" / "hooks" / "pre-commit");
  repo.git({"cherry-pick", "--quit"});
  repo.git({"reset", "-q", "--hard"});
  state->next_step = state->steps.size();
  state->step_applied = false;
  state->pending_tree.reset();
  state->pending_parents.reset();
  auto finished = run_replay_steps(handle.get(), *state, false);
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().display(), kOriginalBranchMoved);
  auto aborted = abort_replay_rebase(handle.get(), *state);
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error().display(), kOriginalBranchMoved);
  EXPECT_EQ(branch_tip(), root);
  EXPECT_TRUE(has_record());
}

TEST_F(Replay, AConflictStopsWithTheRecordOnItsStepAndCanBeContinuedOrAborted) {
  // X changes shared.txt on main; the base changes it differently.
  repo.write("shared.txt", "main side\n");
  const auto x = repo.commit_all("X");
  repo.git({"checkout", "-q", "-b", "base", onto});
  repo.write("shared.txt", "base side\n");
  repo.write("base-only.txt", "only on the new base\n");
  const auto base = repo.commit_all("base change");
  repo.git({"checkout", "-q", "main"});

  for (const bool finish_by_continuing : {false, true}) {
    SCOPED_TRACE(finish_by_continuing);
    auto stopped = start_replay_rebase(handle.get(), oid_of(base), picks_from_commits({oid_of(a), oid_of(x), oid_of(c)}),
                                       "refs/heads/main", oid_of(x));
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().display(), kRebaseConflictStop);
    EXPECT_EQ(branch_tip(), x);
    EXPECT_FALSE(attached());
    // git's own tools see a detached HEAD with conflicts, not a cherry-pick of their own to continue.
    EXPECT_FALSE(fs::exists(repo.path() / ".git" / "CHERRY_PICK_HEAD"));
    EXPECT_EQ(repo.git({"status"}).find("cherry-pick"), std::string::npos) << repo.git({"status"});
    EXPECT_NE(repo.git({"status", "--porcelain"}).find("UU shared.txt"), std::string::npos);
    auto state = record();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->next_step, 1u);
    EXPECT_TRUE(state->step_applied);
    EXPECT_EQ(state->expected_head, head());
    EXPECT_EQ(show("%s"), "A subject\n");

    auto again = start(picks_from_commits({oid_of(a)}));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(), kRebaseRecordExists);

    if (finish_by_continuing) {
      repo.write("shared.txt", "resolved\n");
      repo.git({"add", "shared.txt"});
      auto outcome = run_replay_steps(handle.get(), *state, true);
      ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
      EXPECT_EQ(*outcome, ReplayOutcome::completed);
      EXPECT_EQ(repo.git({"log", "--format=%s", base + "..main"}), "C subject\nX\nA subject\n");
      EXPECT_EQ(repo.read("shared.txt"), "resolved\n");
      EXPECT_TRUE(attached());
    } else {
      ASSERT_TRUE(abort_replay_rebase(handle.get(), *state).has_value());
      EXPECT_EQ(branch_tip(), x);
      EXPECT_EQ(repo.git({"reflog", "-2", "--format=%gs", "refs/heads/main"}), "rebase abort\ncommit: X\n");
      EXPECT_TRUE(attached());
      EXPECT_EQ(repo.read("shared.txt"), "main side\n");
      EXPECT_FALSE(fs::exists(repo.path() / "base-only.txt"));
    }
    EXPECT_EQ(clean_status(), "");
    EXPECT_FALSE(has_record());
    EXPECT_FALSE(fs::exists(repo.path() / ".git" / "CHERRY_PICK_HEAD"));
  }
}

TEST_F(Replay, AFailedRecordRemovalAtTheEndIsOnlyAWarning) {
  LogCapture log("ruvo_vevudo::git=warn");
  {
    ScopedRecordFileSeam seam({.remove_error = [] { return EACCES; }});
    ASSERT_TRUE(start(picks_from_commits({oid_of(a)})).has_value());
  }
  EXPECT_THAT(log.text(), HasSubstr("Rebase completed but continuation metadata cleanup failed: Cannot remove rebase "
                                    "continuation state: Permission denied (os error 13)"));
  EXPECT_TRUE(attached());
  EXPECT_TRUE(has_record());
  // The next load sees the finished rebase and settles it.
  EXPECT_FALSE(record().has_value());
  EXPECT_FALSE(has_record());
}

}  // namespace
}  // namespace ruvo::git
