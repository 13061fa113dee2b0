// pull against a local bare upstream, through the real dispatcher where the command's own order matters: refusals
// before the fetch, the decision over arguments and configuration, the plan's refusals, and the four integrations
// (merge, replay rebase, git's rebase that keeps merges, fast-forward only) with real git.
#include "git/transfer/pull.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/core.h>

#include <optional>
#include <string>
#include <vector>

#include "git/git_manager.hpp"
#include "git/integrate/replay.hpp"
#include "open_project_fixture.hpp"
#include "support/fake_git.hpp"
#include "support/test_env.hpp"

namespace ruvo::testing {
namespace {

using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The ref in `repo_` that a fetch of origin moves. Comparing it with `base_` or a published id
// shows whether a pull fetched, separately from whether it integrated.
constexpr const char* kUpstreamRef = "refs/remotes/origin/main";

// The checked-out `main` of `repo_` tracks origin/main of a bare upstream; `peer_` is another clone that publishes
// upstream commits. Both start at `base_`, whose shared.txt says "base".
class Pull : public ::testing::Test {
 protected:
  // The order matters: the peer has to push before `repo_` fetches, and origin/main has to exist
  // in `repo_` before the reset and the upstream setting can name it. The hard reset puts both
  // clones on the very same commit, so a later upstream commit is a plain fast-forward until a
  // test commits locally.
  void SetUp() override {
    run_command({"git", "init", "-q", "--bare", "-b", "main", bare_.string()});
    peer_.git({"remote", "add", "origin", bare_.string()});
    peer_.write("shared.txt", "base\n");
    base_ = peer_.commit_all("base");
    peer_.git({"push", "-q", "origin", "main"});
    repo_.git({"remote", "add", "origin", bare_.string()});
    repo_.git({"fetch", "-q", "origin"});
    repo_.git({"reset", "-q", "--hard", "origin/main"});
    repo_.git({"branch", "-q", "-u", "origin/main"});
  }

  // Goes through the dispatcher and flattens the result into one string, "ok" or the error's text,
  // so a test can compare success and refusal in the same way.
  std::string pull(Json args = Json::object()) const { return outcome(project_.call("pull", std::move(args))); }

  // A commit on the upstream's main, made by the peer and pushed.
  std::string publish(const std::string& file, const std::string& content, const std::string& message) const {
    // The file is written in the peer's work tree, so `repo_` learns of the commit only through a
    // fetch.
    peer_.write(file, content);
    const std::string id = peer_.commit_all(message);
    peer_.git({"push", "-q", "origin", "main"});
    return id;
  }
  std::string commit(const std::string& file, const std::string& content, const std::string& message) const {
    repo_.write(file, content);
    return repo_.commit_all(message);
  }
  // With `-q --verify`, a name that does not resolve prints nothing, so a missing ref comes back
  // as an empty string and fails an id comparison instead of ending the test in the helper.
  std::string rev(const std::string& what) const {
    return trimmed(repo_.try_git({"rev-parse", "-q", "--verify", what}).out);
  }
  std::string tracking() const { return rev(kUpstreamRef); }
  std::string head() const { return rev("HEAD"); }
  // Reads the subject of the newest reflog entry. The integrations leave different subjects, so
  // this tells how a ref was moved where the resulting commit id alone could not.
  std::string latest_reflog(const std::string& ref) const {
    return trimmed(repo_.git({"reflog", "show", "-1", "--format=%gs", ref}));
  }
  // Returns the number as text, so callers compare it with "2" and not 2. The arguments go after
  // `--count` and may mix options such as `--merges` with a range.
  std::string count(const std::vector<std::string>& rev_list_args) const {
    std::vector<std::string> args{"rev-list", "--count"};
    args.insert(args.end(), rev_list_args.begin(), rev_list_args.end());
    return trimmed(repo_.git(args));
  }
  // Written to the repository's own configuration, where the settings stay until `unset_config`
  // gets the same list.
  void set_config(const std::vector<std::pair<std::string, std::string>>& settings) const {
    for (const auto& [key, value] : settings) repo_.git({"config", key, value});
  }
  // Uses `try_git` because git exits with an error when asked to unset a key that is absent. The
  // values in the list are ignored; the keys alone decide what is removed.
  void unset_config(const std::vector<std::pair<std::string, std::string>>& settings) const {
    for (const auto& [key, value] : settings) repo_.try_git({"config", "--unset-all", key});
  }

  // The members are built in this order and destroyed in reverse: `bare_` is derived from
  // `servers_`, and `project_` is made from `repo_`, so it has to come after it and goes away
  // before it.
  TempDir servers_;
  fs::path bare_ = servers_ / "upstream.git";
  TestRepo peer_;
  TestRepo repo_;
  OpenProject project_{repo_};
  std::string base_;
};

using Settings = std::vector<std::pair<std::string, std::string>>;

// The upstream is one commit ahead from the start, so any fetch would move origin/main off
// `base_`. An unchanged `tracking()` therefore proves that the refusal came before the network
// step, not merely that there was nothing to fetch.
TEST_F(Pull, ArgumentsAndConfigurationAreRefusedBeforeAnythingIsFetched) {
  publish("up.txt", "up\n", "upstream work");
  struct Case {
    Json args;
    Settings config;
    std::string error;
  };
  // The common tail of the refusal for the value `interactive`. The rows put the key that holds
  // the value in front, so they also check that the message blames the right key.
  const std::string editor = "=interactive needs an interactive todo editor; use the explicit Rebase action instead";
  const Case cases[] = {
      // The argument conflict comes first, before the repository is looked at at all.
      {{{"rebase", true}, {"ffOnly", true}}, {{"pull.rebase", "Maybe"}}, git::kPullModesConflict},
      {{}, {{"pull.rebase", "interactive"}}, "pull.rebase" + editor},
      {{}, {{"branch.main.rebase", " Interactive "}}, "branch.main.rebase" + editor},
      // Quoted as stored: case and spaces kept.
      {{}, {{"pull.rebase", "Maybe"}}, "Invalid pull.rebase value 'Maybe'"},
      {{}, {{"pull.rebase", " Maybe "}}, "Invalid pull.rebase value ' Maybe '"},
      // Both keys are read, even when the branch's own setting decides.
      {{}, {{"branch.main.rebase", "false"}, {"pull.rebase", "Maybe"}}, "Invalid pull.rebase value 'Maybe'"},
      // Quoted lowercased.
      {{}, {{"pull.ff", "Sometimes"}}, "Invalid pull.ff value 'sometimes'"},
      {{}, {{"pull.ff", " only"}}, "Invalid pull.ff value ' only'"},
      // Configuration that plays no part in the decision is still validated.
      {{{"ffOnly", true}}, {{"pull.rebase", "Maybe"}}, "Invalid pull.rebase value 'Maybe'"},
      {{{"rebase", true}}, {{"pull.ff", "Sometimes"}}, "Invalid pull.ff value 'sometimes'"},
      {{{"useConfig", false}}, {{"branch.main.rebase", "interactive"}}, "branch.main.rebase" + editor},
  };
  // EXPECT is used and not ASSERT, so a failing row still reaches `unset_config` and does not leak
  // its settings into the next one.
  for (const auto& c : cases) {
    set_config(c.config);
    EXPECT_EQ(pull(c.args), c.error) << c.args.dump();
    EXPECT_EQ(tracking(), base_) << "nothing was fetched: " << c.args.dump();
    EXPECT_EQ(head(), base_);
    unset_config(c.config);
  }
  // A wrongly typed argument is refused while the arguments are being parsed. "yes" would pass as
  // a configured boolean, but the JSON argument must be a real boolean.
  EXPECT_EQ(pull({{"rebase", "yes"}}),
            "invalid args `rebase` for command `pull`: invalid type: string \"yes\", expected a boolean");
}

// Calls the three decision steps directly, without a fetch or an integration, so the rows cover
// just the choice. The upstream has no new commits here and none are needed.
TEST_F(Pull, DecidesTheIntegrationFromArgumentsAndConfiguration) {
  using git::PullIntegration;
  struct Case {
    // An empty optional stands for an argument that was not given, which is not the same as false:
    // with pull.rebase=true, an absent `use_config` lets the configuration decide, while false
    // gives a plain merge.
    std::optional<bool> rebase, ff_only, use_config;
    Settings config;
    git::PullDecision decision;
  };
  // The second member is `no_ff`, the request for a merge commit even where a fast-forward is
  // possible. Among the expected decisions it is true for `merge_commit` alone.
  const git::PullDecision merge{PullIntegration::merge, false};
  const git::PullDecision merge_commit{PullIntegration::merge, true};
  const git::PullDecision replay{PullIntegration::replay_rebase, false};
  const git::PullDecision merges{PullIntegration::rebase_with_merges, false};
  const git::PullDecision ff_only{PullIntegration::fast_forward_only, false};
  const std::nullopt_t none = std::nullopt;
  // When the configuration decides, pull.ff=only outranks any configured rebase, a configured
  // rebase outranks pull.ff=false, and the branch's own key outranks pull.rebase. So "YES" with
  // pull.ff=false gives a replay whose `no_ff` is false, and branch.main.rebase=1 gives a replay
  // although pull.rebase is false. An explicit rebase argument outranks even pull.ff=only, and
  // picks the replay over a configured `merges`.
  const Case cases[] = {
      {none, none, none, {}, merge},
      {false, false, none, {}, merge},
      {none, none, none, {{"pull.ff", "only"}, {"pull.rebase", "true"}}, ff_only},
      {none, none, none, {{"pull.ff", "FALSE"}}, merge_commit},
      {none, none, none, {{"pull.ff", "Off"}}, merge_commit},
      {none, none, none, {{"pull.ff", "true"}}, merge},
      {none, none, none, {{"pull.rebase", "true"}}, replay},
      {none, none, none, {{"pull.rebase", "YES"}, {"pull.ff", "false"}}, replay},
      {none, none, none, {{"branch.main.rebase", "false"}, {"pull.rebase", "true"}}, merge},
      {none, none, none, {{"branch.main.rebase", "1"}, {"pull.rebase", "false"}}, replay},
      {none, none, none, {{"pull.rebase", "merges"}}, merges},
      // Unicode white space around the value (em space, no-break space) is not part of it.
      {none, none, none, {{"pull.rebase", "\u2003Merges\u00a0"}}, merges},
      {none, none, none, {{"pull.rebase", "merges"}, {"pull.ff", "only"}}, ff_only},
      // ffOnly alone leaves the configuration out of the decision.
      {none, true, none, {{"pull.rebase", "true"}}, ff_only},
      {none, true, none, {{"pull.rebase", "merges"}, {"pull.ff", "false"}}, ff_only},
      // ...unless useConfig is explicitly true: then a configured rebase wins.
      {none, true, true, {{"pull.rebase", "true"}}, replay},
      {none, true, true, {{"pull.rebase", "merges"}}, merges},
      {none, true, true, {{"pull.rebase", "true"}, {"pull.ff", "only"}}, ff_only},
      {none, true, true, {{"pull.ff", "false"}}, ff_only},
      {true, none, none, {{"pull.ff", "only"}}, replay},
      {true, none, true, {{"pull.rebase", "merges"}}, replay},
      {none, none, false, {{"pull.rebase", "true"}, {"pull.ff", "false"}}, merge},
      {none, none, false, {{"pull.ff", "only"}}, merge},
  };
  for (const auto& c : cases) {
    set_config(c.config);
    // The three optionals are first folded into options, which know nothing of the repository. The
    // configuration arrives with the plan, so the settings must be in place before
    // `read_pull_plan` runs.
    const git::PullOptions options = git::resolve_pull_options(c.rebase, c.ff_only, c.use_config);
    auto plan = git::read_pull_plan(repo_.workdir());
    // This has to be an ASSERT because the plan is dereferenced right below.
    ASSERT_TRUE(plan.has_value()) << plan.error().display();
    EXPECT_EQ(plan->upstream_remote, "origin");
    EXPECT_EQ(plan->upstream_ref, kUpstreamRef);
    const git::PullDecision decision = git::decide_pull_integration(options, *plan);
    // The rows have no names, so the printed settings identify the one that failed.
    EXPECT_EQ(decision.integration, c.decision.integration) << ::testing::PrintToString(c.config);
    EXPECT_EQ(decision.no_ff, c.decision.no_ff) << ::testing::PrintToString(c.config);
    unset_config(c.config);
  }
}

// These refusals depend on the state of the repository and not on arguments. The upstream is
// ahead, so `tracking()` staying at `base_` shows that the plan is read before the fetch.
TEST_F(Pull, ThePlanRefusesRepositoriesItCannotPull) {
  publish("up.txt", "up\n", "upstream work");
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> setup;  // git commands
    // File names to create inside .git, each holding the id of `base_`. Git commands alone could
    // not leave this state behind without a real merge.
    std::vector<std::string> write_merge_head;
    std::string error;
  };
  // Unsetting the upstream removes branch.main.remote, and the missing key is what the error
  // names. The orphan checkout leaves HEAD on a branch without a commit, so there the lookup of
  // the branch itself fails first.
  const Case cases[] = {
      {"merge in progress", {}, {"MERGE_HEAD"},
       "Cannot pull while Git operation Merge is in progress. Finish or abort the operation first."},
      {"detached", {{"checkout", "-q", "--detach"}}, {}, git::kPullDetachedHead},
      // libgit2's own errors, with class and code.
      {"no upstream", {{"branch", "--unset-upstream"}}, {},
       "config value 'branch.main.remote' was not found; class=Config (7); code=NotFound (-3)"},
      {"unborn", {{"checkout", "-q", "--orphan", "fresh"}}, {},
       "reference 'refs/heads/fresh' not found; class=Reference (4); code=UnbornBranch (-9)"},
  };
  for (const auto& c : cases) {
    for (const auto& command : c.setup) repo_.git(command);
    // libgit2 derives the repository state from marker files, so the presence of MERGE_HEAD is
    // enough to make it report a merge in progress.
    for (const auto& file : c.write_merge_head) write_file(repo_.path() / ".git" / file, base_ + "\n");
    EXPECT_EQ(pull(), c.error) << c.name;
    EXPECT_EQ(tracking(), base_) << c.name;
    // Back to main tracking origin/main, clean.
    for (const auto& file : c.write_merge_head) fs::remove(repo_.path() / ".git" / file);
    // Main must be checked out before the next command, because `branch -u` without a name sets
    // the upstream of the current branch.
    repo_.git({"checkout", "-q", "-f", "main"});
    repo_.git({"branch", "-q", "-u", "origin/main"});
  }
  // Once each row's setup is undone, the same repository pulls normally, so the refusals came from
  // the rows and not from a broken fixture.
  EXPECT_EQ(pull(), "ok");
}

TEST_F(Pull, ALocalUpstreamIsNotFetchedAndAFailedFetchIntegratesNothing) {
  // Every fetch of origin fails from here on.
  repo_.git({"remote", "set-url", "origin", (servers_ / "missing.git").string()});
  const std::string answer = pull();
  // Just the prefix is fixed; what follows the remote's name is the transport's own text.
  EXPECT_THAT(answer, StartsWith("Fetch failed for 1 remote(s): origin: ")) << answer;
  EXPECT_EQ(head(), base_);

  // A branch that tracks the local main: its remote is ".", so nothing is fetched, yet main's commit arrives.
  repo_.git({"checkout", "-q", "-b", "feature", "--track", "main"});
  // Main moves on while `feature` stays at `base_`, which leaves `feature` one commit behind its
  // local upstream.
  repo_.git({"checkout", "-q", "main"});
  const std::string ahead = commit("local.txt", "local\n", "local work");
  repo_.git({"checkout", "-q", "feature"});
  // Origin still points at a repository that does not exist, so an "ok" here is possible only if
  // origin was left alone.
  EXPECT_EQ(pull(), "ok");
  // The branch was strictly behind, so it ends on main's own commit id with no merge commit.
  EXPECT_EQ(head(), ahead);
}

TEST_F(Pull, MergesFastForwardingByDefaultAndAlwaysCommittingWithPullFfFalse) {
  const std::string first = publish("up.txt", "up\n", "upstream work");
  EXPECT_EQ(pull(), "ok");
  // HEAD is the published commit itself, so no merge commit was made.
  EXPECT_EQ(head(), first);
  EXPECT_EQ(latest_reflog("refs/heads/main"), std::string("Fast-forward to ") + kUpstreamRef);

  // A fast-forward would be possible, yet pull.ff=false asks for a merge commit.
  repo_.git({"config", "pull.ff", "FALSE"});
  const std::string second = publish("up.txt", "up again\n", "more upstream work");
  EXPECT_EQ(pull(), "ok");
  // The first parent is the old local tip and the second the upstream commit. Swapped parents
  // would give the same files but a wrong first-parent history.
  EXPECT_EQ(rev("HEAD^1"), first);
  EXPECT_EQ(rev("HEAD^2"), second);
  // The subject carries the short name origin/main, not the full ref that the reflog entry of the
  // fast-forward shows.
  EXPECT_EQ(trimmed(repo_.git({"log", "-1", "--format=%s"})), "Merge branch 'origin/main'");
  EXPECT_EQ(repo_.read("up.txt"), "up again\n");
}

// Calls `integrate_pull` directly, because a full pull would already be stopped by the plan with
// its own "Cannot pull" sentence and never reach these checks.
TEST_F(Pull, EachIntegrationRunsItsOwnPreflight) {
  struct Case {
    git::PullIntegration integration;
    const char* phrase;
  };
  const Case cases[] = {
      {git::PullIntegration::merge, "start a merge"},
      {git::PullIntegration::replay_rebase, "rebase"},
      {git::PullIntegration::rebase_with_merges, "rebase while preserving merge commits"},
      {git::PullIntegration::fast_forward_only, "pull with fast-forward-only"},
  };
  publish("up.txt", "up\n", "upstream work");
  // The integration is handed the tracking ref and fetches nothing here, so the upstream commit
  // has to be present beforehand for it to have something to refuse.
  repo_.git({"fetch", "-q", "origin"});
  // A merge that began after the plan was read.
  write_file(repo_.path() / ".git/MERGE_HEAD", base_ + "\n");
  git::GitManager manager;
  ASSERT_TRUE(manager.open_repository(repo_.path().string()).has_value());
  for (const auto& c : cases) {
    auto integrated = git::integrate_pull(manager, {c.integration, false}, kUpstreamRef);
    ASSERT_FALSE(integrated.has_value()) << c.phrase;
    // The phrase fills the gap in the sentence: the merge row expects "Cannot start a merge while
    // Git operation Merge is in progress", followed by the same advice as in the other rows.
    EXPECT_EQ(integrated.error().display(), fmt::format("Cannot {} while Git operation Merge is in progress. Finish or "
                                                        "abort the operation first.",
                                                        c.phrase));
  }
  EXPECT_EQ(head(), base_);
}

TEST_F(Pull, ReplayRebaseReplaysLocalCommitsButNotLocalMerges) {
  // Already contained: nothing moves, whether the branch is level with the upstream or ahead of it.
  EXPECT_EQ(pull({{"rebase", true}}), "ok");
  EXPECT_EQ(head(), base_);
  const std::string local = commit("local.txt", "local\n", "local work");
  EXPECT_EQ(pull({{"rebase", true}}), "ok");
  // The branch is one ahead and contains the upstream, so its commit keeps its id. A needless
  // replay would show up here as a new one.
  EXPECT_EQ(head(), local);

  // A side branch merged locally: its commit is replayed, the merge commit itself is not.
  repo_.git({"checkout", "-q", "-b", "side", base_});
  commit("side.txt", "side\n", "side work");
  repo_.git({"checkout", "-q", "main"});
  repo_.git({"merge", "-q", "--no-ff", "-m", "merge side", "side"});
  const std::string upstream = publish("up.txt", "up\n", "upstream work");
  repo_.git({"config", "pull.rebase", "true"});
  EXPECT_EQ(pull(), "ok");
  // The two commits are "local work" and "side work". Had the merge been carried over there would
  // be three, and the next check would count one merge.
  EXPECT_EQ(count({kUpstreamRef + std::string("..HEAD")}), "2");
  EXPECT_EQ(count({"--merges", kUpstreamRef + std::string("..HEAD")}), "0");
  EXPECT_EQ(rev(kUpstreamRef), upstream);
  // A merge base equal to the upstream id means the replayed commits sit on top of it.
  EXPECT_EQ(trimmed(repo_.git({"merge-base", "HEAD", upstream})), upstream);
  // The two commits came from parallel sides of a merge, neither an ancestor of the other, so
  // either replay order is valid.
  EXPECT_THAT(trimmed(repo_.git({"log", "--format=%s", "-2"})),
              AnyOf("side work\nlocal work", "local work\nside work"));
  EXPECT_EQ(repo_.read("side.txt"), "side\n");
  // HEAD has to be back on the branch. A replay that left it detached would still pass the content
  // checks above.
  EXPECT_EQ(trimmed(repo_.git({"symbolic-ref", "HEAD"})), "refs/heads/main");
  EXPECT_EQ(latest_reflog("refs/heads/main"), "rebase");
  // `value_or(Json())` turns a failed call into null, which is not equal to false, so an error
  // cannot pass for "nothing pending".
  EXPECT_EQ(project_.call("has_pending_rebase_recovery", Json::object()).value_or(Json()), Json(false));
}

// Both sides change the single line of shared.txt, so the first replayed commit conflicts. The
// test follows the stop, the refusals while it is paused, and the continuation to the end.
TEST_F(Pull, AConflictingReplayRebaseStopsResumableAndContinueFinishesIt) {
  const std::string local = commit("shared.txt", "local\n", "local edit");
  const std::string upstream = publish("shared.txt", "upstream\n", "upstream edit");
  EXPECT_EQ(pull({{"rebase", true}}), git::kRebaseConflictStop);
  EXPECT_EQ(project_.call("has_pending_rebase_recovery", Json::object()).value_or(Json()), Json(true));
  EXPECT_EQ(rev("refs/heads/main"), local) << "the branch moves only when the rebase completes";
  EXPECT_EQ(repo_.git({"status"}).find("cherry-pick"), std::string::npos) << "git's own status names no cherry-pick";
  // Nothing else starts meanwhile, a second pull included; it names the paused rebase and the way out, not the
  // cherry-pick the rebase's step leaves in place.
  EXPECT_EQ(pull(), "Cannot pull while a Ruvo interactive rebase is awaiting recovery. Continue or abort the rebase "
                    "first.");
  repo_.write("shared.txt", "both\n");
  repo_.git({"add", "shared.txt"});
  EXPECT_EQ(pull(), "Cannot pull while a Ruvo interactive rebase is awaiting recovery. Continue or abort the rebase "
                    "first.") << "also once its conflicts are resolved";

  repo_.write("shared.txt", "both\n");
  repo_.git({"add", "shared.txt"});
  // Continuing goes through the general conflict command, which recognises the paused rebase,
  // commits the resolved index and moves the branch.
  EXPECT_EQ(project_.call("continue_conflict_operation", Json::object()).value_or(Json()),
            Json("Rebase complete; restored the original branch"));
  EXPECT_EQ(trimmed(repo_.git({"symbolic-ref", "HEAD"})), "refs/heads/main");
  // The rewritten commit has the upstream commit as its direct parent, so one local commit became
  // exactly one new one.
  EXPECT_EQ(rev("HEAD^"), upstream);
  EXPECT_EQ(trimmed(repo_.git({"log", "-1", "--format=%s"})), "local edit");
  EXPECT_EQ(repo_.read("shared.txt"), "both\n");
  EXPECT_EQ(repo_.git({"status", "--porcelain"}), "");
  EXPECT_EQ(project_.call("has_pending_rebase_recovery", Json::object()).value_or(Json()), Json(false));
}

TEST_F(Pull, RebaseWithMergesHandsGitTheUpstreamIdAndKeepsLocalMerges) {
  commit("local.txt", "local\n", "local work");
  repo_.git({"checkout", "-q", "-b", "side", base_});
  commit("side.txt", "side\n", "side work");
  repo_.git({"checkout", "-q", "main"});
  repo_.git({"merge", "-q", "--no-ff", "-m", "merge side", "side"});
  const std::string upstream = publish("up.txt", "up\n", "upstream work");
  repo_.git({"config", "pull.rebase", "merges"});

  // With `pass_through` the calls are recorded and the real git still does the work, so both the
  // command line and its effect can be checked.
  RecordingGit::Behaviour behaviour;
  behaviour.pass_through = true;
  FakeGitOnPath git(behaviour);
  EXPECT_EQ(pull(), "ok");
  // The last argument is the commit id and not the name of the tracking ref, so the rebase target
  // is fixed even if the ref moves later. The `--` before it ends the options.
  const std::vector<std::string> expected{"-C", repo_.workdir(), "-c", "maintenance.auto=false",
                                          "rebase", "--rebase-merges", "--", upstream};
  // git may start more of itself: the rebase is one call among them.
  EXPECT_THAT(git.calls(), Contains(expected));
  EXPECT_EQ(count({"--merges", kUpstreamRef + std::string("..HEAD")}), "1");
  // Three commits are "local work", "side work" and the recreated merge. The replay rebase in the
  // earlier test gives two for the same history.
  EXPECT_EQ(count({kUpstreamRef + std::string("..HEAD")}), "3");
  EXPECT_EQ(trimmed(repo_.git({"merge-base", "HEAD", upstream})), upstream);
  EXPECT_EQ(trimmed(repo_.git({"log", "-1", "--format=%s"})), "merge side");
  EXPECT_EQ(repo_.read("up.txt"), "up\n");
}

TEST_F(Pull, AConflictingRebaseWithMergesAnswersGitsTextAndLeavesGitsRebase) {
  const std::string local = commit("shared.txt", "local\n", "local edit");
  publish("shared.txt", "upstream\n", "upstream edit");
  repo_.git({"config", "branch.main.rebase", "merges"});
  const std::string answer = pull();
  // Git's own output names the commit that did not apply, and the answer must carry that text
  // through.
  EXPECT_THAT(answer, HasSubstr("local edit")) << answer;
  // Git keeps a paused rebase in this directory. Its presence shows that the stop is git's and can
  // be continued or aborted with git itself.
  EXPECT_TRUE(fs::exists(repo_.path() / ".git/rebase-merge"));
  EXPECT_EQ(pull(),
            "Cannot pull while Git operation RebaseInteractive is in progress. Finish or abort the operation first.");
  // Git restores the branch from its own state, which shows that the pull left that state usable.
  repo_.git({"rebase", "--abort"});
  EXPECT_EQ(head(), local);
}

TEST_F(Pull, FastForwardOnlyTakesTheUpstreamOnlyWhenBehind) {
  // Commits on the peer: `up` after the base on main, `apart` after the base on another branch.
  const std::string up = publish("up.txt", "up\n", "upstream work");
  peer_.git({"checkout", "-q", "-b", "apart", base_});
  peer_.write("apart.txt", "apart\n");
  const std::string apart = peer_.commit_all("apart work");
  peer_.git({"push", "-q", "origin", "apart"});
  // Brings both `up` and `apart` into `repo_`, so the hard resets in the rows can reach either
  // commit.
  repo_.git({"fetch", "-q", "origin"});

  struct Case {
    const char* name;
    std::string local, upstream;
    std::string answer, head;
  };
  // The two commits are siblings on `base_`. With `apart` checked out and `up` upstream neither
  // contains the other, so there is no fast-forward; the branch must stay on `apart`.
  const Case cases[] = {
      {"equal", base_, base_, "ok", base_},
      {"ahead", up, base_, "ok", up},
      {"behind", base_, up, "ok", up},
      {"diverged", apart, up, git::kNotPossibleToFastForward, apart},
  };
  for (const auto& c : cases) {
    // Sets the upstream directly in the bare repository, backwards too, as when it goes from `up`
    // to `base_` in the first row. A normal push would refuse that.
    run_command({"git", "--git-dir=" + bare_.string(), "update-ref", "refs/heads/main", c.upstream});
    repo_.git({"reset", "-q", "--hard", c.local});
    EXPECT_EQ(pull({{"ffOnly", true}}), c.answer) << c.name;
    EXPECT_EQ(head(), c.head) << c.name;
    // Holds for the diverged row as well: the refusal comes after the fetch, so the tracking ref
    // has moved although the branch has not.
    EXPECT_EQ(tracking(), c.upstream) << c.name;
  }
  // The newest entry is still the one from the last reset, so the refused pull did not touch the
  // branch at all.
  EXPECT_EQ(latest_reflog("refs/heads/main"), "reset: moving to " + apart);
  repo_.git({"reset", "-q", "--hard", base_});
  run_command({"git", "--git-dir=" + bare_.string(), "update-ref", "refs/heads/main", up});
  repo_.git({"config", "pull.ff", "only"});
  EXPECT_EQ(pull(), "ok");
  EXPECT_EQ(head(), up);
  // This path writes the bare word, while a merge that fast-forwards adds "to" and the ref, so the
  // entry shows which integration ran.
  EXPECT_EQ(latest_reflog("refs/heads/main"), "Fast-forward");
}

}  // namespace
}  // namespace ruvo::testing
