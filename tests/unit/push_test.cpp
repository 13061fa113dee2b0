// push through the real dispatcher: remote and refspec selection, push.default, force and force-with-lease over a
// local path and a file:// URL, server refusals (git daemon with an update hook), https and ssh failures, and the
// pre-push hook: run by git for the pushes git carries, and through `git hook run` for libgit2's with the installed git
// and with a git that claims 2.43.
#include "auth/auth_manager.hpp"
#include <git2.h>
#include <gtest/gtest.h>


#include <map>

#include "git/libgit2_setup.hpp"
#include "git/transfer/credentials.hpp"
#include "git/transfer/pre_push_hook.hpp"
#include "git/transfer/push.hpp"
#include "open_project_fixture.hpp"
#include "support/push_test_support.hpp"
#include "support/git_servers.hpp"
#include "support/hook_git.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_port.hpp"

namespace ruvo::testing {
namespace {

// The answer expected for a 403 over https while no session is set. With a session set, the
// failure's own text comes through instead.
constexpr const char* kSignInSentence =
    "Authentication failed. Configure a Git credential helper or SSH agent, or sign in via Settings > Authentication.";
// Git's null id in the hook input: it stands in the remote column when a ref is being created and
// in the local column when one is being deleted.
const std::string kZeros(40, '0');

// One commit on main and an empty bare origin, with no upstream configured. A push without
// arguments is therefore refused until a test sets an upstream, push.autoSetupRemote or a refspec;
// many tests name the remote and the refspec to step around that.
class PushFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.write("a.txt", "one\n");
    first_ = repo_.commit_all("first");
    origin_ = make_bare(servers_, "origin");
    // The virtual `local_address` is called here and not in a constructor, so the override of the
    // derived fixture is the one that runs.
    repo_.git({"remote", "add", "origin", local_address(origin_)});
  }
  // How a remote on this machine is spelled in the configuration.
  virtual std::string local_address(const fs::path& bare) const { return bare.string(); }
  // Flattens the dispatcher's result to "ok" or the error's text, the form all expectations here
  // compare.
  std::string push(Json args = Json::object()) const { return outcome(project_.call("push", std::move(args))); }
  std::string head() const { return trimmed(repo_.git({"rev-parse", "HEAD"})); }
  // Git prints nothing and exits with an error for an unset key, so `try_git` makes that an empty
  // string instead of a failure.
  std::string config(const std::string& key) const { return trimmed(repo_.try_git({"config", "--get", key}).out); }
  // A commit on a new branch `name` that main does not contain; main stays checked out.
  std::string side_commit(const std::string& name) const {
    // The branch starts from whatever is checked out, so its commit is a child of main's tip when
    // main is current.
    repo_.git({"checkout", "-q", "-b", name});
    repo_.write("side.txt", name + "\n");
    const std::string id = repo_.commit_all("side " + name);
    repo_.git({"checkout", "-q", "main"});
    return id;
  }

  TempDir servers_;
  TestRepo repo_;
  OpenProject project_{repo_};
  std::string first_;
  fs::path origin_;
};

// A pre-push hook that keeps its input and its two arguments in `record`, adds one line to `record`/runs per run,
// prints `says` on stderr and exits with `status`.
std::string recording_hook(const fs::path& record, int status, const std::string& says = "") {
  // The input and argument files are overwritten on each run and show the last push, while `runs`
  // is appended to and counts them all. The texts are put between single quotes in the script, so
  // neither `record` nor `says` may contain an apostrophe.
  std::string script = "#!/bin/sh\ncat > '" + (record / "input").string() + "'\n";
  script += "printf '%s\\n' \"$1\" \"$2\" > '" + (record / "args").string() + "'\n";
  script += "echo run >> '" + (record / "runs").string() + "'\n";
  if (!says.empty()) script += "echo '" + says + "' >&2\n";
  return script + "exit " + std::to_string(status) + "\n";
}

// The pushes git's local transport carries run over both spellings of a local remote: a path and a file:// URL.
class Push : public PushFixture, public ::testing::WithParamInterface<bool> {
 protected:
  // The path has to be absolute for the URL to be valid: the scheme's two slashes are followed
  // directly by the slash the path begins with, and the host part stays empty.
  std::string local_address(const fs::path& bare) const override {
    return (GetParam() ? "file://" : "") + bare.string();
  }
};
// The returned names become test name suffixes, so each Push test appears once with Path and once
// with FileUrl. They must stay unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(LocalRemotes, Push, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "FileUrl" : "Path"; });

TEST_P(Push, RequestChecksComeFirst) {
  // Both force flags: refused before the repository is even opened (it cannot be opened here).
  fs::rename(repo_.path() / ".git", repo_.path() / ".git-away");
  // The repository is missing at this point, so getting this sentence and not an opening error
  // shows that the flags are checked first.
  EXPECT_EQ(push({{"force", true}, {"forceWithLease", true}}), "Choose either force push or force-with-lease, not both");
  fs::rename(repo_.path() / ".git-away", repo_.path() / ".git");

  EXPECT_EQ(push({{"force", "yes"}}),
            "invalid args `force` for command `push`: invalid type: string \"yes\", expected a boolean");
  // The explicit length of 7 keeps the embedded NUL and the letters after it. Built from the
  // literal alone, the string would end at "ori" and the check would never be reached.
  EXPECT_EQ(push({{"remoteName", std::string("ori\0gin", 7)}}), git::kNulByteSentence);
  // Null flags are false; the push goes to origin once an upstream says where.
  repo_.git({"config", "push.autoSetupRemote", "true"});
  EXPECT_EQ(push({{"force", nullptr}, {"forceWithLease", nullptr}, {"remoteName", nullptr}, {"refspec", nullptr}}), "ok");
  EXPECT_EQ(ref_of(origin_, "refs/heads/main"), first_);

  // Closing comes last because the calls before it need the open project.
  project_.close();
  EXPECT_EQ(push(), "No repository is open");
}

// With HEAD detached there is no branch to derive anything from, so one argument without the other
// is refused even though it would seem to answer half the question.
TEST_P(Push, DetachedHeadNeedsBothRemoteAndRefspec) {
  repo_.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(push({{"remoteName", "origin"}}), "Cannot push while HEAD is detached");
  EXPECT_EQ(push({{"refspec", "refs/heads/main:refs/heads/main"}}), "Cannot push while HEAD is detached");
  // The refspec names its own source, so what HEAD points at no longer matters.
  EXPECT_EQ(push({{"remoteName", "origin"}, {"refspec", "refs/heads/main:refs/heads/detached"}}), "ok");
  EXPECT_EQ(ref_of(origin_, "refs/heads/detached"), first_);
}

TEST_P(Push, UnbornBranchKeepsLibgit2sError) {
  // A repository without any commit: HEAD names refs/heads/main, but that ref does not exist yet.
  TestRepo empty;
  OpenProject project(empty);
  const std::string answer = outcome(project.call("push", Json::object()));
  // Checks the beginning and the code separately, leaving the text between them open.
  EXPECT_TRUE(answer.starts_with("reference 'refs/heads/main' not found")) << answer;
  EXPECT_NE(answer.find("code=UnbornBranch (-9)"), std::string::npos) << answer;
}

// Each row pushes the same ref and then looks at all four repositories, so a push that reached the
// wrong remote, or more than one, is caught.
TEST_P(Push, RemoteOrder) {
  std::map<std::string, fs::path> bares{{"origin", origin_}};
  for (const char* name : {"backup", "up", "pr"}) {
    bares[name] = make_bare(servers_, name);
    repo_.git({"remote", "add", name, local_address(bares[name])});
  }
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> config;
    Json remote;
    const char* receiver;
  };
  // From strongest to weakest: the argument, branch.main.pushRemote, remote.pushDefault, the
  // upstream's remote, then origin. A local upstream has the remote "." and is passed over, so
  // that row ends at origin.
  const Case cases[] = {
      {"nothing configured", {}, nullptr, "origin"},
      {"the upstream's remote", {{"branch.main.remote", "up"}, {"branch.main.merge", "refs/heads/main"}}, nullptr, "up"},
      {"a local upstream", {{"branch.main.remote", "."}, {"branch.main.merge", "refs/heads/main"}}, nullptr, "origin"},
      {"remote.pushDefault before the upstream",
       {{"branch.main.remote", "up"}, {"branch.main.merge", "refs/heads/main"}, {"remote.pushDefault", "backup"}},
       nullptr,
       "backup"},
      {"branch.main.pushRemote first",
       {{"branch.main.remote", "up"}, {"remote.pushDefault", "backup"}, {"branch.main.pushRemote", "pr"}},
       nullptr,
       "pr"},
      {"the argument above all", {{"remote.pushDefault", "backup"}, {"branch.main.pushRemote", "pr"}}, "up", "up"},
  };
  for (const auto& c : cases) {
    // The configuration outlives a row, so all four keys are cleared first. `try_git` is needed
    // because most rows leave some of them unset.
    for (const char* key : {"branch.main.remote", "branch.main.merge", "remote.pushDefault", "branch.main.pushRemote"}) {
      repo_.try_git({"config", "--unset", key});
    }
    for (const auto& [key, value] : c.config) repo_.git({"config", key, value});
    // The explicit refspec takes push.default out of play, so a row depends on the choice of the
    // remote alone.
    Json args{{"refspec", "refs/heads/main:refs/heads/probe"}};
    if (!c.remote.is_null()) args["remoteName"] = c.remote;
    EXPECT_EQ(push(args), "ok") << c.name;
    for (const auto& [name, bare] : bares) {
      // For the pushDefault row, backup must hold `first_` while origin, up and pr must hold
      // nothing.
      EXPECT_EQ(ref_of(bare, "refs/heads/probe"), name == c.receiver ? first_ : "") << c.name << ": " << name;
      // Removes the probe ref, so a later row cannot pass on what an earlier one pushed.
      set_ref(bare, "refs/heads/probe", "");
    }
  }
}

TEST_P(Push, ConfiguredPushRefspecsBeatPushDefaultAndAreForcedOnRequest) {
  const std::string side = side_commit("side");
  // With `nothing`, a push that fell through to push.default would be refused. Each "ok" below
  // therefore shows that the configured refspec was used.
  repo_.git({"config", "push.default", "nothing"});
  repo_.git({"config", "remote.origin.push", "refs/heads/side:refs/heads/configured"});
  EXPECT_EQ(push(), "ok");
  EXPECT_EQ(ref_of(origin_, "refs/heads/configured"), side);

  // main does not contain side: the plain push is refused before anything is sent, the forced one replaces it.
  repo_.git({"config", "remote.origin.push", "refs/heads/main:refs/heads/configured"});
  EXPECT_EQ(push(), "Push rejected: refs/heads/configured: non-fast-forward; fetch and integrate the remote changes first");
  EXPECT_EQ(ref_of(origin_, "refs/heads/configured"), side);
  // The force flag is applied to a refspec that came from the configuration and carries no "+" of
  // its own.
  EXPECT_EQ(push({{"force", true}}), "ok");
  EXPECT_EQ(ref_of(origin_, "refs/heads/configured"), first_);

  // A configured glob goes out as one pair per local branch, its "+" on each.
  repo_.git({"config", "--unset-all", "remote.origin.push"});
  repo_.git({"config", "remote.origin.push", "+refs/heads/*:refs/heads/mirror/*"});
  // Plants the side commit under mirror/main, so the glob push that follows has something there
  // that main cannot fast-forward over.
  ASSERT_EQ(push({{"remoteName", "origin"}, {"refspec", "refs/heads/side:refs/heads/mirror/main"}}), "ok");
  // With the branches main and side, the glob becomes main to mirror/main and side to mirror/side.
  // The first needs the "+" to succeed, the second is a creation.
  EXPECT_EQ(push(), "ok");
  EXPECT_EQ(ref_of(origin_, "refs/heads/mirror/main"), first_) << "forced back over a commit main does not contain";
  EXPECT_EQ(ref_of(origin_, "refs/heads/mirror/side"), side);
  // The single refspec was removed before the glob was added, so this ref keeps its value from the
  // forced push.
  EXPECT_EQ(ref_of(origin_, "refs/heads/configured"), first_);

  // A glob that matches nothing pushes nothing, and does not fall back to anything configured.
  repo_.git({"config", "--unset-all", "remote.origin.push"});
  repo_.git({"config", "remote.origin.push", "refs/heads/none/*:refs/heads/none/*"});
  EXPECT_EQ(push(), "ok");
  // push.default is still `nothing`, so a fallback to it would have been an error; this check adds
  // that main was not sent quietly either.
  EXPECT_EQ(ref_of(origin_, "refs/heads/main"), "");
}

// Every row gets fresh repositories and states three things: the answer, what the remotes hold
// afterwards, and which upstream the configuration names. The last matters because
// push.autoSetupRemote may write it.
TEST_P(Push, PushDefaultRows) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> config;
    std::string outcome;
    // The value is a key into `ids` below and not a commit id, since the ids are unknown until the
    // row's repository has been built.
    std::map<std::string, std::string> remote_after;  // ref on origin (or "backup:ref") -> local branch it holds
    std::string upstream_after;                          // branch.main.remote/branch.main.merge, "" when none
  };
  const std::vector<std::pair<std::string, std::string>> tracks_main = {{"branch.main.remote", "origin"},
                                                                        {"branch.main.merge", "refs/heads/main"}};
  const std::vector<std::pair<std::string, std::string>> tracks_develop = {{"branch.main.remote", "origin"},
                                                                           {"branch.main.merge", "refs/heads/develop"}};
  // Takes both lists by value and appends the second, so the shared upstream settings are not
  // changed from row to row.
  auto with = [](std::vector<std::pair<std::string, std::string>> base,
                 std::vector<std::pair<std::string, std::string>> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  // The two sentences differ on purpose in the rows: the one for `simple` also offers a refspec,
  // the one for `upstream` does not.
  const std::string no_upstream_simple =
      "The current branch has no upstream. Set an upstream, enable push.autoSetupRemote, or specify a refspec.";
  const std::string no_upstream_upstream =
      "The current branch has no upstream. Configure one or enable push.autoSetupRemote.";
  const std::string nothing = "Push rejected by push.default=nothing; specify a refspec or remote";
  // Under `simple` an upstream of another name is refused on its own remote, but toward another
  // remote the branch goes out under its own name: main tracking develop lands on backup as main.
  // Under `upstream` and `tracking` the upstream's name is kept even there, so backup gets
  // develop. A refusal leaves the configuration as it was, and `matching` records no upstream even
  // with push.autoSetupRemote. An unusable upstream is reported before `nothing` gets its say.
  const Case cases[] = {
      {"unset with upstream origin/main", tracks_main, "ok", {{"refs/heads/main", "main"}}, "origin/refs/heads/main"},
      {"unset without upstream", {}, no_upstream_simple, {}, ""},
      {"unset without upstream, autoSetupRemote", {{"push.autoSetupRemote", "true"}}, "ok", {{"refs/heads/main", "main"}},
       "origin/refs/heads/main"},
      {"simple tracking develop", with(tracks_develop, {{"push.default", "simple"}}),
       "Cannot push branch 'main' with push.default=simple: its upstream is 'develop'", {}, "origin/refs/heads/develop"},
      {"simple to another remote than the upstream's",
       with(tracks_develop, {{"push.default", "simple"}, {"remote.pushDefault", "backup"}}), "ok",
       {{"backup:refs/heads/main", "main"}}, "origin/refs/heads/develop"},
      {"upstream", with(tracks_develop, {{"push.default", "upstream"}}), "ok", {{"refs/heads/develop", "main"}},
       "origin/refs/heads/develop"},
      {"tracking to another remote", with(tracks_develop, {{"push.default", "tracking"}, {"remote.pushDefault", "backup"}}),
       "ok", {{"backup:refs/heads/develop", "main"}}, "origin/refs/heads/develop"},
      {"upstream without upstream", {{"push.default", "upstream"}}, no_upstream_upstream, {}, ""},
      {"upstream without upstream, autoSetupRemote", {{"push.default", "upstream"}, {"push.autoSetupRemote", "true"}},
       "ok", {{"refs/heads/main", "main"}}, "origin/refs/heads/main"},
      {"current", {{"push.default", "current"}}, "ok", {{"refs/heads/main", "main"}}, ""},
      {"current, autoSetupRemote", {{"push.default", "current"}, {"push.autoSetupRemote", "true"}}, "ok",
       {{"refs/heads/main", "main"}}, "origin/refs/heads/main"},
      {"current with an upstream elsewhere", with(tracks_develop, {{"push.default", "current"}}), "ok",
       {{"refs/heads/main", "main"}}, "origin/refs/heads/develop"},
      {"nothing", {{"push.default", "nothing"}}, nothing, {}, ""},
      {"nothing with upstream", with(tracks_main, {{"push.default", "nothing"}}), nothing, {}, "origin/refs/heads/main"},
      {"matching, autoSetupRemote: only branches the remote has, no upstream",
       {{"push.default", "matching"}, {"push.autoSetupRemote", "true"}}, "ok", {{"refs/heads/feature", "feature"}}, ""},
      {"case matters", {{"push.default", "Simple"}},
       "Invalid push.default value 'Simple'; expected simple, upstream, tracking, current, matching, or nothing", {}, ""},
      // A single-branch clone of another branch: no fetch refspec maps main, as git records and follows it all the same.
      {"autoSetupRemote where no fetch refspec maps the branch",
       {{"remote.origin.fetch", "+refs/heads/other:refs/remotes/origin/other"}, {"push.autoSetupRemote", "true"}},
       "ok", {{"refs/heads/main", "main"}}, "origin/refs/heads/main"},
      {"an upstream no fetch refspec maps",
       with(tracks_main, {{"remote.origin.fetch", "+refs/heads/other:refs/remotes/origin/other"}}), "ok",
       {{"refs/heads/main", "main"}}, "origin/refs/heads/main"},
      {"an upstream outside the remote's namespace, before nothing",
       with({{"branch.main.remote", "origin"}, {"branch.main.merge", "refs/heads/main"},
             {"remote.origin.fetch", "+refs/heads/*:refs/remotes/mirror/*"}},
            {{"push.default", "nothing"}}),
       "Invalid configured upstream branch reference", {}, "origin/refs/heads/main"},
  };
  for (const auto& c : cases) {
    // Attaches the row's name to each failure in the rest of the loop body, including those in the
    // inner loops.
    SCOPED_TRACE(c.name);
    TempDir servers;
    // Pushes change the remotes and may write an upstream, so reusing a repository would let one
    // row decide another.
    TestRepo repo;
    repo.write("a.txt", "one\n");
    repo.commit_all("first");
    repo.git({"branch", "feature"});
    // A branch neither remote has. It must stay unpushed in the matching row, where feature goes
    // out and this one does not.
    repo.git({"branch", "only-local"});
    const fs::path origin = make_bare(servers, "origin");
    const fs::path backup = make_bare(servers, "backup");
    repo.git({"remote", "add", "origin", local_address(origin)});
    repo.git({"remote", "add", "backup", local_address(backup)});
    // The remote already has feature (an older state of it) for the matching row.
    run_command({"git", "-C", repo.path().string(), "push", "-q", origin.string(), "feature"});
    // Feature gains a commit after its older state was pushed. The matching row then has something
    // to send, and in the other rows an untouched feature is recognisable by the older id.
    repo.git({"checkout", "-q", "feature"});
    repo.write("b.txt", "two\n");
    repo.commit_all("feature moves on");
    repo.git({"checkout", "-q", "main"});
    // Read first: git itself refuses to run with some of these values.
    const std::map<std::string, std::string> ids{{"main", trimmed(repo.git({"rev-parse", "main"}))},
                                                 {"feature", trimmed(repo.git({"rev-parse", "feature"}))},
                                                 {"feature-before", trimmed(repo.git({"rev-parse", "feature~1"}))}};
    // remote.origin.fetch already has a value from `remote add`. Replacing it, and not adding a
    // second one, is what leaves main without a mapping in those rows.
    for (const auto& [key, value] : c.config) repo.git({"config", "--replace-all", key, value});

    OpenProject project(repo);
    EXPECT_EQ(outcome(project.call("push", Json::object())), c.outcome);
    // Starts from what is true when nothing happens to feature. A row that does push it overwrites
    // this entry with "feature", because the key is the same.
    std::map<std::string, std::string> remote_after{{"refs/heads/feature", "feature-before"}};
    for (const auto& [ref, branch] : c.remote_after) remote_after[ref] = branch;
    for (const auto& [target, branch] : remote_after) {
      const bool on_backup = target.starts_with("backup:");
      // The prefix "backup:" is seven characters long, so "backup:refs/heads/main" leaves
      // "refs/heads/main" to look up in the backup repository.
      const std::string ref = on_backup ? target.substr(7) : target;
      EXPECT_EQ(ref_of(on_backup ? backup : origin, ref), ids.at(branch)) << target;
    }
    // Catches pushes a row did not announce. develop is skipped in the row that expects it on
    // origin.
    for (const char* absent : {"refs/heads/only-local", "refs/heads/develop"}) {
      if (!remote_after.contains(absent)) {
        EXPECT_EQ(ref_of(origin, absent), "") << absent;
      }
    }
    // Covers the refused rows, and also those that push to backup, where origin must stay without
    // main.
    if (!remote_after.contains("refs/heads/main")) {
      EXPECT_EQ(ref_of(origin, "refs/heads/main"), "");
    }
    const std::string upstream = trimmed(repo.try_git({"config", "--get", "branch.main.remote"}).out) + "/" +
                                 trimmed(repo.try_git({"config", "--get", "branch.main.merge"}).out);
    // Both keys unset give a lone "/", which is turned into the empty string the rows use for
    // "none".
    EXPECT_EQ(upstream == "/" ? "" : upstream, c.upstream_after);
    // The matching row pushes feature, yet no row may give that branch an upstream.
    EXPECT_EQ(trimmed(repo.try_git({"config", "--get", "branch.feature.remote"}).out), "");
  }
}

// The lease compares the remote branch with the tracking ref in this repository. The steps take it
// through stale, current, never fetched and not needed.
TEST_P(Push, ForceWithLease) {
  const fs::path other = servers_ / "other";
  ASSERT_EQ(push({{"remoteName", "origin"}, {"refspec", "refs/heads/main:refs/heads/main"}}), "ok");
  // Makes sure refs/remotes/origin/main exists and holds `first_`, the value the lease is measured
  // against.
  repo_.git({"fetch", "-q", "origin"});
  // Amending the only commit makes a new root, so main no longer contains what origin has and a
  // plain push could not fast-forward.
  repo_.git({"commit", "-q", "--amend", "-m", "rewritten"});
  const std::string rewritten = head();

  // Another clone pushed since the last fetch: refused, the remote keeps the other clone's commit.
  run_command({"git", "clone", "-q", origin_.string(), other.string()});
  // The identity is given on the command line, so the commit does not depend on the machine's git
  // configuration.
  run_command({"git", "-C", other.string(), "-c", "user.name=O", "-c", "user.email=o@example.com", "commit", "-q",
               "--allow-empty", "-m", "theirs"});
  run_command({"git", "-C", other.string(), "push", "-q", "origin", "main"});
  const std::string theirs = ref_of(origin_, "refs/heads/main");
  const Json main_to_main{{"remoteName", "origin"}, {"refspec", "refs/heads/main:refs/heads/main"}, {"forceWithLease", true}};
  // The tracking ref still holds `first_` while origin has moved to the other clone's commit, so
  // the lease is broken even though force was asked for.
  EXPECT_EQ(push(main_to_main),
            "Force-with-lease rejected 'refs/heads/main': the remote branch changed since the last fetch. Fetch and "
            "review it before retrying.");
  EXPECT_EQ(ref_of(origin_, "refs/heads/main"), theirs);

  // After a fetch the lease holds and the rewrite replaces the remote branch.
  repo_.git({"fetch", "-q", "origin"});
  // The fetch moved origin/main to the other clone's commit, which is also what origin holds. The
  // lease matches, and the forced update drops that commit from the branch.
  EXPECT_EQ(push(main_to_main), "ok");
  EXPECT_EQ(ref_of(origin_, "refs/heads/main"), rewritten);

  // A branch the remote has but this repository never fetched.
  run_command({"git", "-C", other.string(), "push", "-q", "origin", "main:unfetched"});
  // Without a tracking ref there is nothing to compare the existing remote branch with, so the
  // push is refused and not treated as an ordinary force.
  EXPECT_EQ(push({{"remoteName", "origin"}, {"refspec", "refs/heads/main:refs/heads/unfetched"}, {"forceWithLease", true}}),
            "Force-with-lease rejected 'refs/heads/unfetched': no fetched remote-tracking ref is available. Fetch and "
            "review the branch before retrying.");
  // A creation needs no lease; the symbolic origin/HEAD is never one.
  repo_.git({"remote", "set-head", "origin", "main"});
  // This ref does not exist on the remote, so nothing can be overwritten. The symbolic origin/HEAD
  // is present meanwhile and must not get in the way.
  EXPECT_EQ(push({{"remoteName", "origin"}, {"refspec", "refs/heads/main:refs/heads/created"}, {"forceWithLease", true}}),
            "ok");
  EXPECT_EQ(ref_of(origin_, "refs/heads/created"), rewritten);
}

TEST_P(Push, BehindTheRemoteWithoutItsCommitsKeepsLibgit2sMessage) {
  const fs::path other = servers_ / "other";
  ASSERT_EQ(push({{"remoteName", "origin"}, {"refspec", "refs/heads/main:refs/heads/main"}}), "ok");
  run_command({"git", "clone", "-q", origin_.string(), other.string()});
  run_command({"git", "-C", other.string(), "-c", "user.name=O", "-c", "user.email=o@example.com", "commit", "-q",
               "--allow-empty", "-m", "theirs"});
  run_command({"git", "-C", other.string(), "push", "-q", "origin", "main"});
  // Gives the local branch its own commit beside the other clone's, so neither side contains the
  // other.
  repo_.write("a.txt", "mine\n");
  repo_.commit_all("mine");
  // The commit on the remote is not in the local object store, so its relation to main cannot be
  // worked out and the answer says only that something is missing.
  EXPECT_EQ(push({{"remoteName", "origin"}, {"refspec", "refs/heads/main:refs/heads/main"}}),
            "cannot push because a reference that you are trying to update on the remote contains commits that are "
            "not present locally.");
  // Once fetched, libgit2's local refusal is answered like a server's.
  repo_.git({"fetch", "-q", "origin"});
  EXPECT_EQ(push({{"remoteName", "origin"}, {"refspec", "refs/heads/main:refs/heads/main"}}),
            "Push rejected: refs/heads/main: non-fast-forward; fetch and integrate the remote changes first");
}

// A git daemon that accepts pushes, with an update hook declining chosen refs.
class PushToDaemon : public PushFixture {
 protected:
  // The served repository and its hook are prepared before the daemon starts. If the daemon cannot
  // run, the skip ends the setup and gtest does not enter the test body.
  void SetUp() override {
    PushFixture::SetUp();
    served_ = make_bare(servers_, "srv/project");
    decline_on_server(served_, {"refs/heads/x", "refs/heads/y"});
    daemon_.emplace(servers_.path(), true);
    if (!daemon_->skip_reason().empty()) GTEST_SKIP() << daemon_->skip_reason();
    // Origin now leads to the daemon. The bare repository of the base fixture is no longer pushed
    // to, so these tests look at `served_` and not at `origin_`.
    repo_.git({"remote", "set-url", "origin", daemon_->url("project")});
  }
  fs::path served_;
  // Optional because it can be started only in SetUp, once the directory it serves has been
  // filled.
  std::optional<GitDaemon> daemon_;
};

TEST_F(PushToDaemon, RefusedRefsAreNamedAndRecordNoUpstream) {
  repo_.git({"config", "push.autoSetupRemote", "true"});
  // The accepted push writes the upstream. This is the counterpart to the declined branch x below,
  // which must leave none.
  EXPECT_EQ(push(), "ok");
  EXPECT_EQ(ref_of(served_, "refs/heads/main"), first_);
  EXPECT_EQ(config("branch.main.merge"), "refs/heads/main");

  repo_.git({"checkout", "-q", "-b", "x"});
  EXPECT_EQ(push(), "Push rejected: refs/heads/x: hook declined");
  EXPECT_EQ(config("branch.x.remote"), "") << "a refused push records no upstream";
  EXPECT_EQ(ref_of(served_, "refs/heads/x"), "");

  repo_.git({"checkout", "-q", "main"});
  // Three refspecs share one source and go out in a single push. The first and the last hit the
  // hook that declines them, the middle one does not.
  repo_.git({"config", "--add", "remote.origin.push", "refs/heads/main:refs/heads/x"});
  repo_.git({"config", "--add", "remote.origin.push", "refs/heads/main:refs/heads/accepted"});
  repo_.git({"config", "--add", "remote.origin.push", "refs/heads/main:refs/heads/y"});
  EXPECT_EQ(push(), "Push rejected: refs/heads/x: hook declined; refs/heads/y: hook declined");
  // Refs are accepted one by one on the server, so an error answer does not mean that nothing was
  // pushed.
  EXPECT_EQ(ref_of(served_, "refs/heads/accepted"), first_);
}

TEST_F(PushToDaemon, GitRunsThePrePushHookOnce) {
  const fs::path record = servers_ / "record";
  fs::create_directories(record);
  // The hook writes its record before it exits with 1, so the refused push counts as a run too.
  install_pre_push_hook(repo_, recording_hook(record, 1, "not over git://"));
  EXPECT_EQ(push({{"remoteName", "origin"}, {"refspec", "refs/heads/main:refs/heads/main"}}), "not over git://");
  EXPECT_EQ(ref_of(served_, "refs/heads/main"), "");
  install_pre_push_hook(repo_, recording_hook(record, 0));
  EXPECT_EQ(push({{"remoteName", "origin"}, {"refspec", "refs/heads/main:refs/heads/main"}}), "ok");
  EXPECT_EQ(ref_of(served_, "refs/heads/main"), first_);
  // The hook's arguments are the name of the remote and its address, one per line.
  EXPECT_EQ(read_file(record / "args"), "origin\n" + daemon_->url("project") + "\n");
  // Two pushes, two lines: neither the refused nor the accepted push ran the hook a second time.
  EXPECT_EQ(read_file(record / "runs"), "run\nrun\n");
}

TEST_P(Push, TheLogLineNamesTheRemoteWithItsAddressMasked) {
  const LogCapture lines("ruvo_vevudo::git=info");
  // Nothing listens on this port, so the push fails at once. The log line is wanted all the same,
  // which means it has to be written before the connection is tried.
  const std::string host = "localhost:" + std::to_string(closed_loopback_port());
  repo_.git({"remote", "add", "closed", "https://bob:hunter22@" + host + "/x.git?token=abcd"});
  const std::string answer = push({{"remoteName", "closed"}, {"refspec", "refs/heads/main:refs/heads/main"}});
  // The same secrets are looked for in the answer and in the log, since the address can reach the
  // user by either way.
  EXPECT_EQ(answer.find("hunter22"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("abcd"), std::string::npos) << answer;
  // An address holding "@" counts as ssh, whatever its scheme.
  EXPECT_NE(lines.text().find("Pushing to closed (URL: https://***@" + host +
                             "/x.git?***, is_https: true, is_ssh: true, has_token: false)"),
            std::string::npos)
      << lines.text();
  // Searches the whole captured text, so the password may not appear in any other line of the same
  // log target either.
  EXPECT_EQ(lines.text().find("hunter22"), std::string::npos) << lines.text();
}

// The same push runs twice against an address that answers 403, first without a session and then
// with one. The session is the sole difference between them.
TEST_P(Push, HttpsForbiddenAsksForASignInOnlyWithoutAToken) {
  make_served_repository(servers_.path(), "private");
  HttpsGitServer server(servers_.path(), "alice", "s3cret");
  if (!server.skip_reason().empty()) GTEST_SKIP() << server.skip_reason();
  git::ensure_libgit2_initialised();
  // Makes libgit2 accept the test server's certificate. The option belongs to the whole process
  // and needs an initialised library, hence the call before it.
  ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, server.ca_file().c_str(), nullptr), 0);
  const std::string url = server.forbidden_url("private");
  // Cutting 8 characters removes the https scheme with its slashes, so the user and password can
  // be put in front of the host.
  const std::string with_user = "https://bob:hunter22@" + url.substr(8);
  repo_.git({"remote", "add", "forbidden", with_user});
  const Json args{{"remoteName", "forbidden"}, {"refspec", "refs/heads/main:refs/heads/main"}};
  EXPECT_EQ(push(args), kSignInSentence);

  auto& auth = *shared_app_state()->auth_manager;
  auth.configure_provider({git::ProviderKind::github, "id", std::nullopt, "http://localhost/cb"});
  // Some token is enough here: the server's answer stays 403, and its being set is what changes
  // the sentence.
  auth.set_current_session(auth::AuthToken{git::ProviderKind::github, "token", {}, {}, {}});
  const std::string answer = push(args);
  // The application state is shared, so the session is cleared before the expectation and cannot
  // carry over into a later test.
  auth.set_current_session(std::nullopt);
  EXPECT_EQ(answer, "unexpected http status code: 403");
}

// git runs the hook of a push it carries, on every version, exactly once, with git's own input.
TEST_P(Push, GitRunsThePrePushHookOnce) {
  // Kept beside the served repositories and not in the work tree, so the record never shows up as
  // a change in the repository.
  const fs::path record = servers_ / "record";
  fs::create_directories(record);
  install_pre_push_hook(repo_, recording_hook(record, 0));
  EXPECT_EQ(push({{"remoteName", "origin"}, {"refspec", "refs/heads/main:refs/heads/main"}}), "ok");
  // The columns are the local ref, the local id, the remote ref and the remote id. The last is all
  // zeros because origin does not have main yet.
  EXPECT_EQ(read_file(record / "input"), "refs/heads/main " + first_ + " refs/heads/main " + kZeros + "\n");
  // The address arrives as it is configured, so in the FileUrl run the hook sees the URL and not
  // the plain path.
  EXPECT_EQ(read_file(record / "args"), "origin\n" + local_address(origin_) + "\n");
  EXPECT_EQ(read_file(record / "runs"), "run\n");

  struct Case {
    const char* name;
    std::string hook;
    std::string outcome;
  };
  // The text shown is the hook's stderr, or its stdout when stderr is empty, with the outer spaces
  // cut: "  from stdout " becomes "from stdout". With neither, a fixed sentence takes its place.
  const Case cases[] = {
      {"one refusal line", "#!/bin/sh\necho 'first line' >&2\nexit 1\n", "first line"},
      {"trimmed, stdout when stderr is silent", "#!/bin/sh\nprintf '  from stdout \\n'\nexit 1\n", "from stdout"},
      {"silent refusal", "#!/bin/sh\nexit 1\n", git::kPrePushHookRejected},
  };
  for (const auto& c : cases) {
    install_pre_push_hook(repo_, c.hook);
    EXPECT_EQ(push({{"remoteName", "origin"}, {"refspec", "refs/heads/main:refs/heads/refused"}}), c.outcome) << c.name;
    // A hook that exits with an error must stop the push before the ref is created, whatever it
    // printed.
    EXPECT_EQ(ref_of(origin_, "refs/heads/refused"), "") << c.name;
  }
}

// git's own diagnosis of a local remote it cannot reach, with the address's secrets masked.
TEST_P(Push, GitsDiagnosisIsMasked) {
  const std::string missing = local_address(servers_ / "missing.git");
  // The query becomes part of the address and leads to nothing that exists. Git quotes the address
  // in its complaint, which is how the secret could reach the answer.
  repo_.git({"remote", "add", "secret", missing + "?access_token=abcdefgh"});
  const std::string answer = push({{"remoteName", "secret"}, {"refspec", "refs/heads/main:refs/heads/main"}});
  // Checked together with the next line: masking must remove the secret and still leave the
  // diagnosis readable.
  EXPECT_NE(answer.find("does not appear to be a git repository"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("abcdefgh"), std::string::npos) << answer;
}

// A remote "peer" over plain http (the password in its address) that libgit2 pushes to: there the pre-push hook runs
// through the negotiation callback, handed to `git hook run`.
struct HttpPeer {
  // When the server cannot run, `url` stays empty and no remote is added, so a test has to look at
  // `server.skip_reason()` before it pushes to "peer".
  explicit HttpPeer(const TestRepo& repo)
      : bare(make_served_repository(root.path(), "private")), server(root.path(), "alice", "s3cret") {
    if (server.skip_reason().empty()) {
      // Cutting 7 characters removes the http scheme, and the user and password go in before the
      // host.
      url = "http://alice:s3cret@" + server.url("private").substr(7);
      repo.git({"remote", "add", "peer", url});
    }
  }
  // `bare` and `server` are initialised from `root`, so it must stay the first member. It is also
  // the last to be destroyed, after the server has gone.
  TempDir root;
  fs::path bare;
  HttpGitServer server;
  std::string url;
};

// The pre-push hook with the installed git (2.39 here: too old to feed a hook its input).
class PushWithOldGit : public PushFixture {
 protected:
  // The version is checked before the base setup, so a machine with another git skips without
  // building any repositories.
  void SetUp() override {
    const std::string version = run_command({"git", "--version"}).out;
    if (version.find("git version 2.39") == std::string::npos) GTEST_SKIP() << "needs git 2.39, found " << version;
    PushFixture::SetUp();
  }
};

TEST_F(PushWithOldGit, LocalPushesRunTheHookOthersRefuseAHookFile) {
  // Pushed by git itself: the hook runs; one that is not executable is skipped, as git does.
  const Json to_origin{{"remoteName", "origin"}, {"refspec", "refs/heads/main:refs/heads/main"}};
  const fs::path hook = repo_.path() / ".git/hooks/pre-push";
  install_pre_push_hook(repo_, "#!/bin/sh\necho 'not today' >&2\nexit 1\n");
  EXPECT_EQ(push(to_origin), "not today");
  EXPECT_EQ(ref_of(origin_, "refs/heads/main"), "");
  // Takes away the execute permission and keeps the content, so the same refusing hook is now
  // ignored and the push goes through.
  fs::permissions(hook, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(push(to_origin), "ok");
  EXPECT_EQ(ref_of(origin_, "refs/heads/main"), first_);

  // Pushed by libgit2: a hook file refuses the push rather than letting it go without its hook.
  HttpPeer peer(repo_);
  if (!peer.server.skip_reason().empty()) GTEST_SKIP() << peer.server.skip_reason();
  const Json args{{"remoteName", "peer"}, {"refspec", "refs/heads/main:refs/heads/pushed"}};
  // An existing file keeps its permissions when it is rewritten, so the mode set above still
  // applies.
  write_file(hook, "#!/bin/sh\nexit 0\n");  // not executable
  // Here the mere existence of the file decides, unlike the push git carries: not executable, and
  // harmless by content, it refuses all the same.
  EXPECT_EQ(push(args), git::kPrePushHookNeedsNewerGit);
  fs::permissions(hook, fs::perms::owner_all);
  EXPECT_EQ(push(args), git::kPrePushHookNeedsNewerGit);
  EXPECT_EQ(ref_of(peer.bare, "refs/heads/pushed"), "");

  // With the default hook gone, the refusals that follow can come only from the directory
  // core.hooksPath names.
  fs::remove(hook);
  const fs::path elsewhere = servers_ / "hooks";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "pre-push", "#!/bin/sh\nexit 0\n");
  repo_.git({"config", "core.hooksPath", elsewhere.string()});
  EXPECT_EQ(push(args), git::kPrePushHookNeedsNewerGit);
  // A relative path is looked up from the top of the work tree. The file there is empty, which
  // still counts as a hook.
  repo_.git({"config", "core.hooksPath", "relative-hooks"});
  fs::create_directories(repo_.path() / "relative-hooks");
  write_file(repo_.path() / "relative-hooks/pre-push", "");
  EXPECT_EQ(push(args), git::kPrePushHookNeedsNewerGit);

  // The directory relative-hooks still exists but is no longer named, and the default place is
  // empty, so no hook is found and the old git is no obstacle.
  repo_.git({"config", "--unset", "core.hooksPath"});
  EXPECT_EQ(push(args), "ok");
  EXPECT_EQ(ref_of(peer.bare, "refs/heads/pushed"), first_);
}

// The pre-push hook of a libgit2 push through a git that claims 2.43 and runs `git hook run` as that version does.
class PushWithHook : public PushFixture {
 protected:
  // Replaces git for the whole test and records each `git hook run`: the input, the mode and path
  // of its file, and the hook's arguments.
  HookRunningGit git_;
};

// Three pushes in a row give the shapes of the input: a creation, an update together with a
// creation, and a deletion. Each builds on what the one before left on the peer.
TEST_F(PushWithHook, TheHookSeesGitsInputAndItsInputFileIsPrivateAndRemoved) {
  HttpPeer peer(repo_);
  if (!peer.server.skip_reason().empty()) GTEST_SKIP() << peer.server.skip_reason();
  install_pre_push_hook(repo_, "#!/bin/sh\nexit 0\n");
  const std::string created = push({{"remoteName", "peer"}, {"refspec", "refs/heads/main:refs/heads/pushed"}});
  EXPECT_EQ(created, "ok");
  EXPECT_EQ(git_.input(), "refs/heads/main " + first_ + " refs/heads/pushed " + kZeros + "\n");
  // Only the owner may read or write the file, which lists refs and ids and lies in a temporary
  // directory.
  EXPECT_EQ(git_.input_mode(), "600");
  EXPECT_FALSE(git_.input_path().empty());
  // The path is remembered from the run, and the file has to be gone by the time the push has
  // answered.
  EXPECT_FALSE(fs::exists(git_.input_path()));
  // The hook receives the address unmasked, password included, as git would hand it over. Masking
  // applies to answers and logs, not to the hook.
  EXPECT_EQ(git_.hook_args(), (std::vector<std::string>{"peer", peer.url}));

  repo_.write("a.txt", "two\n");
  const std::string second = repo_.commit_all("second");
  // Both branches point at the same new commit, so the two input lines differ in their refs and in
  // the remote id.
  repo_.git({"branch", "other"});
  repo_.git({"config", "--add", "remote.peer.push", "refs/heads/main:refs/heads/pushed"});
  repo_.git({"config", "--add", "remote.peer.push", "refs/heads/other:refs/heads/other"});
  EXPECT_EQ(push({{"remoteName", "peer"}}), "ok");
  // One line per refspec in configured order. The first has `first_` as its remote id from the
  // push before; the second creates its ref and so ends in zeros.
  EXPECT_EQ(git_.input(), "refs/heads/main " + second + " refs/heads/pushed " + first_ + "\n" +  //
                              "refs/heads/other " + second + " refs/heads/other " + kZeros + "\n");

  // An empty source deletes the remote ref. The input then has "(delete)" in place of a local ref,
  // zeros for the local id, and the id being removed as the remote one.
  EXPECT_EQ(push({{"remoteName", "peer"}, {"refspec", ":refs/heads/other"}}), "ok");
  EXPECT_EQ(git_.input(), "(delete) " + kZeros + " refs/heads/other " + second + "\n");
  EXPECT_EQ(ref_of(peer.bare, "refs/heads/other"), "");
  EXPECT_FALSE(fs::exists(git_.input_path()));
}

// The version is read from the third word of what `git --version` prints. It is judged before the
// hook is run, so in the rows with an unusable version the exit status of the hook plays no part.
TEST_F(PushWithHook, RefusalsAndVersionTexts) {
  HttpPeer peer(repo_);
  if (!peer.server.skip_reason().empty()) GTEST_SKIP() << peer.server.skip_reason();
  const Json args{{"remoteName", "peer"}, {"refspec", "refs/heads/main:refs/heads/pushed"}};
  struct Case {
    const char* name;
    std::string hook;  // empty: no hook
    std::string version;
    // The exit status the fake git gives to the version query. A nonzero status gets its own
    // message, whatever was printed.
    int version_status;
    std::string outcome;
  };
  // "3.0.0" passes by its major number alone, but a bare "3" has no minor part and counts as too
  // old. "2.x" cannot be parsed, while "+2.+43" is read as 2.43 because a leading plus is allowed
  // in each number. The note in parentheses is a separate word and does not disturb 2.39.3, which
  // is then refused for its age.
  const Case cases[] = {
      {"one refusal line", "#!/bin/sh\necho 'first line' >&2\nexit 1\n", "git version 2.43.0\n", 0, "first line"},
      {"trimmed, stdout when stderr is silent", "#!/bin/sh\nprintf '  from stdout \\n'\nexit 1\n",
       "git version 2.43.0\n", 0, "from stdout"},
      {"silent refusal", "#!/bin/sh\nexit 1\n", "git version 2.43.0\n", 0, git::kPrePushHookRejected},
      {"no hook", "", "git version 2.43.0\n", 0, "ok"},
      {"a later major version", "#!/bin/sh\nexit 1\n", "git version 3.0.0\n", 0, git::kPrePushHookRejected},
      {"2.x", "#!/bin/sh\nexit 1\n", "git version 2.x\n", 0, "Could not parse the installed Git version"},
      {"no third item", "#!/bin/sh\nexit 1\n", "git version\n", 0, "Could not parse the installed Git version"},
      {"version query fails", "#!/bin/sh\nexit 1\n", "", 3, "Could not determine the installed Git version"},
      {"one part is too old", "#!/bin/sh\nexit 1\n", "git version 3\n", 0, git::kPrePushHookNeedsNewerGit},
      {"vendor note", "#!/bin/sh\nexit 1\n", "git version 2.39.3 (Apple Git-145)\n", 0, git::kPrePushHookNeedsNewerGit},
      {"a leading plus", "#!/bin/sh\nexit 1\n", "git version +2.+43\n", 0, git::kPrePushHookRejected},
  };
  for (const auto& c : cases) {
    // Without this, the row with no hook would find the one left by the row before it.
    fs::remove(repo_.path() / ".git/hooks/pre-push");
    if (!c.hook.empty()) install_pre_push_hook(repo_, c.hook);
    git_.set_version(c.version, c.version_status);
    // Clears the record of the previous row, so `hook_run_asked` further down speaks of this push
    // alone.
    git_.forget();
    EXPECT_EQ(push(args), c.outcome) << c.name;
    EXPECT_EQ(ref_of(peer.bare, "refs/heads/pushed"), c.outcome == "ok" ? first_ : "") << c.name;
    // The "ok" row creates the ref on the peer. It is deleted again so that the refused rows after
    // it can expect it to be absent.
    set_ref(peer.bare, "refs/heads/pushed", "");
    // Rows that fail on the version never get as far as making an input file, so there is no path
    // to look for.
    if (git_.hook_run_asked()) {
      EXPECT_FALSE(fs::exists(git_.input_path())) << c.name;
    }
  }
}

// A hook's message passes through the same treatment as other push failures. The same hook is used
// over http, then over https without and with a session.
TEST_F(PushWithHook, HookRefusalsFollowThePushFailureRule) {
  // The dollar sign is left for the shell, so the message holds the remote's address as the hook
  // received it.
  install_pre_push_hook(repo_, "#!/bin/sh\necho \"refused: 403 for $2\" >&2\nexit 1\n");
  const Json args{{"remoteName", "peer"}, {"refspec", "refs/heads/main:refs/heads/main"}};
  // The hook quotes the address with its password: masked.
  TempDir plain_root;
  make_served_repository(plain_root.path(), "private");
  HttpGitServer plain(plain_root.path(), "alice", "s3cret");
  if (!plain.skip_reason().empty()) GTEST_SKIP() << plain.skip_reason();
  const std::string plain_url = plain.url("private");
  repo_.git({"remote", "add", "peer", "http://alice:s3cret@" + plain_url.substr(7)});
  // Over plain http the number 403 in the message has no effect: the text stays, and just the user
  // and password are replaced.
  EXPECT_EQ(push(args), "refused: 403 for http://***@" + plain_url.substr(7));

  // Over https a refusal that mentions 403 asks for a sign-in while nobody is signed in.
  TempDir tls_root;
  make_served_repository(tls_root.path(), "private");
  HttpsGitServer tls(tls_root.path(), "alice", "s3cret");
  if (!tls.skip_reason().empty()) GTEST_SKIP() << tls.skip_reason();
  git::ensure_libgit2_initialised();
  ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, tls.ca_file().c_str(), nullptr), 0);
  const std::string tls_url = tls.url("private");
  // The remote keeps its name and gets a new address, so the same arguments now push over https.
  repo_.git({"remote", "set-url", "peer", "https://alice:s3cret@" + tls_url.substr(8)});
  // The 403 comes from the hook's text and not from the server, yet it is taken for an
  // authentication failure and the hook's message is replaced.
  EXPECT_EQ(push(args), kSignInSentence);
  auto& auth = *shared_app_state()->auth_manager;
  auth.configure_provider({git::ProviderKind::github, "id", std::nullopt, "http://localhost/cb"});
  auth.set_current_session(auth::AuthToken{git::ProviderKind::github, "token", {}, {}, {}});
  const std::string signed_in = push(args);
  // Cleared before the comparison, because the session lives in state shared with other tests.
  auth.set_current_session(std::nullopt);
  // With a session set, the hook's own sentence returns, and the masking of the address still
  // applies.
  EXPECT_EQ(signed_in, "refused: 403 for https://***@" + tls_url.substr(8));
}

// The message contains both "authentication" and 403, and still no sign-in is suggested, because
// that rule is for https remotes.
TEST_F(PushWithHook, OverSshTheHooksMessageStays) {
  make_served_repository(servers_.path(), "viassh");
  SshGitServer server(servers_.path());
  if (!server.skip_reason().empty()) GTEST_SKIP() << server.skip_reason();
  // The push needs the agent to log in. Without it the failure would come from the connection,
  // before the hook has a chance to speak.
  ASSERT_TRUE(server.start_agent(true));
  install_pre_push_hook(repo_, "#!/bin/sh\necho \"authentication: 403 at $2\" >&2\nexit 1\n");
  repo_.git({"remote", "add", "viassh", server.url("viassh")});
  const std::string answer = push({{"remoteName", "viassh"}, {"refspec", "refs/heads/main:refs/heads/main"}});
  // The comparison stops at the colon because the server's port differs from run to run. The user
  // name before the host is masked here as well.
  EXPECT_TRUE(answer.starts_with("authentication: 403 at ssh://***@127.0.0.1:")) << answer;
}

// A hook whose input cannot be written must stop the push and not be skipped. The hook itself
// would allow the push, so the refusal can only come from the preparation.
TEST_F(PushWithHook, AnInputFileThatCannotBeMadeStopsThePush) {
  HttpPeer peer(repo_);
  if (!peer.server.skip_reason().empty()) GTEST_SKIP() << peer.server.skip_reason();
  install_pre_push_hook(repo_, "#!/bin/sh\nexit 0\n");
  const char* saved = std::getenv("TMPDIR");
  // Copied into a string because the pointer from `getenv` may no longer be valid after `setenv`.
  // An empty optional means the variable was unset, which is not the same as set to nothing.
  const std::optional<std::string> previous = saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TMPDIR", (servers_ / "missing").c_str(), 1);
  // The temporary directory named now does not exist, so creating the input file fails with "No
  // such file or directory".
  const std::string answer = push({{"remoteName", "peer"}, {"refspec", "refs/heads/main:refs/heads/pushed"}});
  // The environment belongs to the whole process, so it is put back before the expectations and
  // before other temporary files are needed.
  if (previous) {
    ::setenv("TMPDIR", previous->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(answer, "Could not prepare pre-push hook input: No such file or directory (os error 2)");
  EXPECT_EQ(ref_of(peer.bare, "refs/heads/pushed"), "");
}

// Refs that are not UTF-8 cannot be written into git's input; the runner is called as libgit2's callback would.
TEST_F(PushWithHook, RefsThatAreNotUtf8) {
  // A hook has to exist, otherwise there would be no input to write and the refs would never be
  // looked at.
  install_pre_push_hook(repo_, "#!/bin/sh\nexit 0\n");
  git_oid id{};
  ASSERT_EQ(git_oid_fromstr(&id, first_.c_str()), 0);
  // The byte 0xff cannot occur in valid UTF-8. The names are arrays and not literals because the
  // fields of `git_push_update` are pointers to non-const char.
  char bad[] = "refs/heads/\xff";
  char good[] = "refs/heads/main";
  // The members are the local name, the remote name, the remote's old id and the new id. A zero
  // old id makes this a creation with an unusable remote name.
  git_push_update remote_bad{good, bad, {}, id};
  git_push_update local_bad{bad, good, {}, id};
  // A zero new id marks a deletion. Its input line says "(delete)" instead of the local name, so
  // the bad name is never written and the update passes.
  git_push_update deleting_bad{bad, good, id, {}};
  struct Case {
    git_push_update* update;
    std::string outcome;
  };
  const Case cases[] = {
      {&remote_bad, "Pre-push hook cannot represent a non-UTF-8 remote ref"},
      {&local_bad, "Pre-push hook cannot represent a non-UTF-8 local ref"},
      {&deleting_bad, "ok"},
  };
  for (const auto& c : cases) {
    // The runner takes a list of pointers, as the callback supplies it, so a single update is
    // wrapped in an array of one.
    const git_push_update* updates[] = {c.update};
    auto result = git::run_pre_push_hook(repo_.workdir(), "origin", "url", updates);
    EXPECT_EQ(result ? "ok" : result.error().display(), c.outcome);
  }
  // With no updates there is nothing to ask the hook about, and the runner reports success.
  EXPECT_TRUE(git::run_pre_push_hook(repo_.workdir(), "origin", "url", {}).has_value());
}

}  // namespace
}  // namespace ruvo::testing
