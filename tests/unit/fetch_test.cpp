// fetch through the real dispatcher, against real peers on 127.0.0.1: git daemon, a closed port, local bare
// repositories, lighttpd + git http-backend over http and https, the test HTTP server and sshd with an agent.
#include "auth/auth_manager.hpp"
#include <git2.h>
#include <gtest/gtest.h>


#include "git/libgit2_setup.hpp"
#include "git/transfer/credentials.hpp"
#include "git/transfer/fetch.hpp"
#include "open_project_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/git_servers.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_port.hpp"

namespace ruvo::testing {
namespace {

// The text expected when an https server refuses the request while nobody is signed in. It differs
// from git::kAuthenticationFailed, which is expected when there is no credential source or the ssh
// key is refused.
constexpr const char* kSignInSentence =
    "Authentication failed. Configure a Git credential helper or SSH agent, or sign in via Settings > Authentication.";

// A new commit on `branch` of a bare repository; answers its id.
std::string advance(const fs::path& bare, const std::string& branch = "main") {
  // A bare repository has no worktree to commit from, so the commit is built with plumbing
  // commands: take the branch's tree and tip, make a commit from them, then move the branch.
  const std::string git_dir = "--git-dir=" + bare.string();
  const std::string tree = trimmed(run_command({"git", git_dir, "rev-parse", branch + "^{tree}"}).out);
  const std::string parent = trimmed(run_command({"git", git_dir, "rev-parse", branch}).out);
  // The old tip becomes the parent, so the branch moves by a fast-forward and repeated calls give
  // different ids even though the tree and message stay the same. The identity is passed along
  // because commit-tree needs one.
  const std::string id = trimmed(run_command({"git", git_dir, "-c", "user.name=S", "-c", "user.email=s@example.com",
                                              "commit-tree", tree, "-p", parent, "-m", "more"})
                                     .out);
  run_command({"git", git_dir, "update-ref", "refs/heads/" + branch, id});
  return id;
}

class Fetch : public ::testing::Test {
 protected:
  std::string fetch(Json args = Json::object()) const { return outcome(project_.call("fetch", std::move(args))); }
  std::string tracking(const std::string& ref) const {
    // With --verify -q a missing ref prints nothing and exits with a failure status, so an empty
    // string means that no tracking ref exists.
    return trimmed(repo_.try_git({"rev-parse", "--verify", "-q", "refs/remotes/" + ref}).out);
  }
  // "Fetch failed for 1 remote(s): <entry>." for one failing remote and nothing fetched.
  static std::string one_failure(const std::string& entry) { return "Fetch failed for 1 remote(s): " + entry + "."; }

  // Declared first and so destroyed last: the served repositories stay on disk until the project
  // and its repository are gone.
  TempDir servers_;
  TestRepo repo_;
  OpenProject project_{repo_};
};

TEST_F(Fetch, EachRemoteIsTriedAndTheFailuresAreSummed) {
  const fs::path bare = make_served_repository(servers_.path(), "project");
  GitDaemon daemon(servers_.path());
  if (!daemon.skip_reason().empty()) GTEST_SKIP() << daemon.skip_reason();
  const std::string closed = "git://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/project.git";
  // libgit2 lists remotes sorted by name: the closed port comes first.
  repo_.git({"remote", "add", "b-daemon", daemon.url("project")});
  repo_.git({"remote", "add", "a-closed", closed});
  repo_.git({"remote", "add", "c-path", bare.string()});
  repo_.git({"remote", "add", "d-file", "file://" + bare.string()});
  // The bare repository moves on before the first fetch, so a tracking ref equal to this id holds
  // the current tip.
  const std::string id = advance(bare);

  // Capturing has to start before the fetch for its log lines to be seen.
  LogCapture log("ruvo_vevudo::git=info");
  const std::string summary = fetch();
  const std::string head = "Fetch failed for 1 remote(s): a-closed: ";
  const std::string tail = ". Successfully fetched: b-daemon, c-path, d-file.";
  // The middle of the summary is libgit2's own wording, so just the head and tail are fixed here.
  // This must hold before the substr below, whose length is the total minus both.
  ASSERT_TRUE(summary.starts_with(head) && summary.ends_with(tail)) << summary;
  const std::string message = summary.substr(head.size(), summary.size() - head.size() - tail.size());
  EXPECT_NE(message.find("127.0.0.1"), std::string::npos) << message;
  EXPECT_EQ(message.find("class="), std::string::npos) << "entries carry libgit2's message alone: " << message;
  EXPECT_EQ(tracking("b-daemon/main"), id);
  EXPECT_EQ(tracking("c-path/main"), id);
  EXPECT_EQ(tracking("d-file/main"), id);
  EXPECT_EQ(tracking("a-closed/main"), "");
  EXPECT_NE(log.text().find("Fetched from b-daemon"), std::string::npos) << log.text();
  // The log carries the same message as the answer, not a second wording of it.
  EXPECT_NE(log.text().find("Fetch from a-closed failed: " + message), std::string::npos) << log.text();

  // Every remote failing: no success suffix, and the count is the number of remotes.
  repo_.git({"remote", "set-url", "b-daemon", closed});
  repo_.git({"remote", "set-url", "c-path", (servers_ / "missing.git").string()});
  repo_.git({"remote", "set-url", "d-file", "file://" + (servers_ / "missing.git").string()});
  const std::string all = fetch();
  // The message for a-closed is expected word for word as in the first run; entries are joined by
  // "; " and the last one is followed by a period.
  EXPECT_TRUE(all.starts_with("Fetch failed for 4 remote(s): a-closed: " + message + "; b-daemon: ")) << all;
  // A local remote's entry is git's diagnosis on one line.
  const std::string missing = "'" + (servers_ / "missing.git").string() + "' does not appear to be a git repository";
  EXPECT_NE(all.find("; c-path: " + missing + "; d-file: " + missing + "."), std::string::npos) << all;
  EXPECT_EQ(all.find("Successfully fetched"), std::string::npos) << all;
}

// The two spellings of a local remote: a plain path and a file:// URL.
std::string local_url(const fs::path& path, bool file_scheme) { return (file_scheme ? "file://" : "") + path.string(); }

TEST_F(Fetch, NamedRemotes) {
  const fs::path bare = make_served_repository(servers_.path(), "project");
  repo_.git({"remote", "add", "origin", bare.string()});
  repo_.git({"remote", "add", "other", (servers_ / "missing.git").string()});
  struct Case {
    Json name;
    std::string outcome;
  };
  // An empty name is looked up as a remote and fails; it does not mean "fetch all". With the
  // period that one_failure adds, its answer ends in two periods. The name with a NUL is built
  // with an explicit length of 7, since a plain literal would end at "ori".
  const Case cases[] = {
      // A name alone fetches that remote only: "other" would fail.
      {"origin", "ok"},
      {"nope", one_failure("nope: remote 'nope' does not exist")},
      // libgit2's message ends in a period of its own, and keeps it.
      {"", one_failure(": '' is not a valid remote name.")},
      {std::string("ori\0gin", 7), one_failure(std::string("ori\0gin", 7) + ": " + git::kNulByteSentence)},
  };
  for (const bool file_scheme : {false, true}) {
    SCOPED_TRACE(file_scheme ? "file://" : "plain path");
    repo_.git({"remote", "set-url", "origin", local_url(bare, file_scheme)});
    repo_.git({"remote", "set-url", "other", local_url(servers_ / "missing.git", file_scheme)});
    // A new commit in each round means that the second spelling cannot pass on the tracking ref
    // left by the first.
    const std::string id = advance(bare);
    for (const auto& c : cases) EXPECT_EQ(fetch({{"remoteName", c.name}}), c.outcome) << c.name.dump();
    EXPECT_EQ(tracking("origin/main"), id);
    // "other" points at a missing repository, and none of the cases above may have created a
    // tracking ref for it.
    EXPECT_EQ(tracking("other/main"), "");
  }
}

TEST_F(Fetch, WithoutRemotes) {
  EXPECT_EQ(fetch(), "No remotes configured");
  // Null counts as absent for both optional arguments, so this is the same call as the one above.
  EXPECT_EQ(fetch({{"remoteName", nullptr}, {"prune", nullptr}}), "No remotes configured");
  // There is still no remote here, so the wrong type of `prune` is reported before the remotes are
  // looked at.
  EXPECT_EQ(fetch({{"prune", "yes"}}), "invalid args `prune` for command `fetch`: invalid type: string \"yes\", expected a boolean");
}

TEST_F(Fetch, PruneRemovesTrackingRefsOfDeletedBranches) {
  const fs::path bare = make_served_repository(servers_.path(), "project");
  repo_.git({"remote", "add", "origin", bare.string()});
  run_command({"git", "--git-dir=" + bare.string(), "branch", "gone", "main"});
  // This fetch creates origin/gone; deleting the branch on the bare side afterwards leaves a stale
  // tracking ref for the cases to prune or keep.
  ASSERT_EQ(fetch(), "ok");
  ASSERT_NE(tracking("origin/gone"), "");
  run_command({"git", "--git-dir=" + bare.string(), "branch", "-D", "gone"});
  struct Case {
    const char* name;
    Json args;
    bool configured;  // remote.origin.prune = true
    bool kept;
  };
  // An explicit true prunes, and without the argument remote.origin.prune decides. With that
  // setting off, null and false both keep the ref.
  const Case cases[] = {
      {"absent", Json::object(), false, true},
      {"null", {{"prune", nullptr}}, false, true},
      {"false", {{"prune", false}}, false, true},
      {"true", {{"prune", true}}, false, false},
      {"absent with remote.origin.prune", Json::object(), true, false},
  };
  for (const bool file_scheme : {false, true}) {
    repo_.git({"remote", "set-url", "origin", local_url(bare, file_scheme)});
    for (const auto& c : cases) {
      const std::string name = std::string(file_scheme ? "file://, " : "plain path, ") + c.name;
      // A pruning case deletes this ref, so it is put back before each case, pointing at the
      // commit of origin/main.
      repo_.git({"update-ref", "refs/remotes/origin/gone", "refs/remotes/origin/main"});
      // Written both ways, so that the setting from an earlier case does not carry over.
      repo_.git({"config", "remote.origin.prune", c.configured ? "true" : "false"});
      EXPECT_EQ(fetch(c.args), "ok") << name;
      EXPECT_EQ(tracking("origin/gone") != "", c.kept) << name;
      // Pruning must leave the branch that still exists on the remote.
      EXPECT_NE(tracking("origin/main"), "") << name;
    }
  }
}

TEST_F(Fetch, SecretsInTheRemoteUrlAreMasked) {
  struct Case {
    std::string url;
    std::string entry;
  };
  // The scheme is unknown, so the fetch fails with a message that quotes the address. The whole
  // query is masked, key included: "?access_token=1" becomes "?***".
  const Case cases[] = {
      {"foo://host/x?access_token=1", "origin: unknown scheme for URL 'foo://host/x?***'"},
      // An address that is not UTF-8 is masked all the same (and the answer's text made UTF-8).
      {"foo://host/\xff?access_token=1", "origin: unknown scheme for URL 'foo://host/\xEF\xBF\xBD?***'"},
  };
  // The remote is made from config keys, so the refspec that `git remote add` would write has to
  // be set by hand.
  repo_.git({"config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"});
  for (const auto& c : cases) {
    repo_.git({"config", "remote.origin.url", c.url});
    LogCapture log("ruvo_vevudo::git=info");
    EXPECT_EQ(fetch(), one_failure(c.entry)) << c.url;
    // The address must not reach the log unmasked either, so the key's name is searched for there.
    EXPECT_EQ(log.text().find("access_token"), std::string::npos) << log.text();
  }
}

TEST_F(Fetch, HttpWithTheHelpersPasswordWritesFetchHead) {
  const fs::path bare = make_served_repository(servers_.path(), "private");
  HttpGitServer server(servers_.path(), "alice", "s3cret");
  if (!server.skip_reason().empty()) GTEST_SKIP() << server.skip_reason();
  const std::string url = server.url("private");
  const fs::path store = servers_ / "credentials";
  write_file(store, "http://alice:s3cret@" + url.substr(7, url.find("/git") - 7) + "\n");
  repo_.git({"config", "credential.helper", "store --file=" + store.string()});
  repo_.git({"remote", "add", "origin", url});
  const std::string id = advance(bare);

  EXPECT_EQ(fetch({{"remoteName", "origin"}}), "ok");
  EXPECT_EQ(tracking("origin/main"), id);
  // Besides moving the tracking ref, the fetch has to record the fetched commit in FETCH_HEAD, as
  // git itself does.
  EXPECT_NE(read_file(repo_.path() / ".git/FETCH_HEAD").find(id), std::string::npos);
}

TEST_F(Fetch, ForbiddenOverPlainHttpKeepsLibgit2sMessage) {
  FakeHttpServer server;
  // A fetch over smart HTTP starts with info/refs, so it ends at this reply. The same status over
  // https, with nobody signed in, gives the sign-in sentence instead, as FetchHttps checks.
  server.route("GET", "/x.git/info/refs", [](const httplib::Request&, httplib::Response& response) {
    response.status = 403;
  });
  repo_.git({"remote", "add", "origin", server.url() + "/x.git"});
  EXPECT_EQ(fetch(), one_failure("origin: unexpected http status code: 403"));
}

// The https peer: a helper's refused password (401 on every replay) and a 403, with and without a sign-in.
class FetchHttps : public Fetch {
 protected:
  void SetUp() override {
    make_served_repository(servers_.path(), "private");
    server_.emplace(servers_.path(), "alice", "s3cret");
    // Skipping returns from SetUp and the test body is not run, but TearDown still is.
    if (!server_->skip_reason().empty()) GTEST_SKIP() << server_->skip_reason();
    git::ensure_libgit2_initialised();
    // This libgit2 option is global to the process and needs the library initialised first.
    // Without the server's CA file the certificate check would fail before any password was tried.
    ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, server_->ca_file().c_str(), nullptr), 0);
    // "denied" and "open" share one URL; the password the helper holds at the time decides whether
    // the server accepts it.
    repo_.git({"remote", "add", "denied", server_->url("private")});
    repo_.git({"remote", "add", "forbidden", server_->forbidden_url("private")});
    repo_.git({"remote", "add", "open", server_->url("private")});
  }
  // The app state is shared between tests, so a session left behind would change which sentence
  // later tests get.
  void TearDown() override { shared_app_state()->auth_manager->set_current_session(std::nullopt); }

  // A store helper for the server's address that knows `password`; none removes the helper.
  void helper(const std::optional<std::string>& password) {
    if (!password) {
      // Unsetting a key that is not there makes git config fail, hence try_git.
      repo_.try_git({"config", "--unset", "credential.helper"});
      return;
    }
    const fs::path store = servers_ / "credentials";
    write_file(store, "https://alice:" + *password + "@" + server_->url("x").substr(8, server_->url("x").find("/git") - 8) + "\n");
    repo_.git({"config", "credential.helper", "store --file=" + store.string()});
  }
  void sign_in() {
    auto& auth = *shared_app_state()->auth_manager;
    // The session belongs to the github provider, whose host is not the test server, so it counts
    // as signed in without offering a token meant for this address.
    auth.configure_provider({git::ProviderKind::github, "id", std::nullopt, "http://localhost/cb"});
    auth.set_current_session(auth::AuthToken{git::ProviderKind::github, "token", {}, {}, {}});
  }

  std::optional<HttpsGitServer> server_;
};

TEST_F(FetchHttps, RefusalsAskForASignInOnlyWhileNobodyIsSignedIn) {
  // A success first shows that the server, certificate and helper work, so the refusals below come
  // from the password or the 403 and not from the setup.
  helper("s3cret");
  ASSERT_EQ(fetch({{"remoteName", "open"}}), "ok") << "the https peer serves the right password";
  ASSERT_NE(tracking("open/main"), "");

  helper("wrong");
  EXPECT_EQ(fetch({{"remoteName", "denied"}}), one_failure(std::string("denied: ") + kSignInSentence));
  // A 403 is not a request for credentials, yet while nobody is signed in it is answered with the
  // same advice.
  EXPECT_EQ(fetch({{"remoteName", "forbidden"}}), one_failure(std::string("forbidden: ") + kSignInSentence));

  // Without any credential source the callback's own sentence stays as it is.
  helper(std::nullopt);
  EXPECT_EQ(fetch({{"remoteName", "denied"}}), one_failure(std::string("denied: ") + git::kAuthenticationFailed));

  // Signed in (to a provider whose host this is not): libgit2's message stays.
  sign_in();
  helper("wrong");
  const std::string denied = fetch({{"remoteName", "denied"}});
  EXPECT_TRUE(denied.starts_with("Fetch failed for 1 remote(s): denied: ")) << denied;
  EXPECT_NE(denied.find("authentication"), std::string::npos) << denied;
  EXPECT_EQ(denied.find(kSignInSentence), std::string::npos) << denied;
  // The same remote and helper gave the sign-in sentence before sign_in(), so the session alone
  // makes the difference.
  EXPECT_EQ(fetch({{"remoteName", "forbidden"}}), one_failure("forbidden: unexpected http status code: 403"));
}

TEST_F(Fetch, SshWithARefusedAgentKeyKeepsTheCallbacksSentence) {
  make_served_repository(servers_.path(), "viassh");
  SshGitServer server(servers_.path());
  if (!server.skip_reason().empty()) GTEST_SKIP() << server.skip_reason();
  ASSERT_TRUE(server.start_agent(false));
  repo_.git({"remote", "add", "origin", server.url("viassh")});
  // Nobody is signed in here either, but the credential callback's own sentence is kept and not
  // replaced by kSignInSentence.
  EXPECT_EQ(fetch(), one_failure(std::string("origin: ") + git::kAuthenticationFailed));
}

}  // namespace
}  // namespace ruvo::testing
