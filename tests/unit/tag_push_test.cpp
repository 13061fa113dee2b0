// push_tag, push_tags and delete_remote_tag through the real dispatcher: argument checks, remote selection, tags the
// remote already holds, server refusals (git daemon with an update hook), the pre-push hook and https refusals.
#include <git2.h>
#include <gtest/gtest.h>

#include <map>

#include "git/libgit2_setup.hpp"
#include "git/transfer/pre_push_hook.hpp"
#include "git/transfer/tag_push.hpp"
#include "open_project_fixture.hpp"
#include "support/push_test_support.hpp"
#include "support/git_servers.hpp"
#include "support/hook_git.hpp"

namespace ruvo::testing {
namespace {

// The id git gives a pre-push hook for a side that has no object: the remote side of a new tag,
// the local side of a deletion.
const std::string kZeros(40, '0');

// Each test starts from one commit, a tag v1 on it and an empty bare remote called origin, reached
// by its path.
class TagPush : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.write("a.txt", "one\n");
    first_ = repo_.commit_all("first");
    // Without a message this is a lightweight tag, so refs/tags/v1 holds the commit id itself and
    // can be compared with first_ directly.
    repo_.git({"tag", "v1"});
    origin_ = make_bare(servers_, "origin");
    repo_.git({"remote", "add", "origin", origin_.string()});
  }
  // A commit that no branch or tag of this repository contains, made in the repository (so its objects are here).
  std::string loose_commit() const {
    // commit-tree writes a commit with HEAD's tree and no parent and moves no ref, so the result
    // is neither an ancestor nor a descendant of first_. Pushing v1 over it can therefore never be
    // a fast-forward.
    const std::string tree = trimmed(repo_.git({"rev-parse", "HEAD^{tree}"}));
    return trimmed(repo_.git({"commit-tree", tree, "-m", "elsewhere"}));
  }

  TempDir servers_;
  TestRepo repo_;
  // Members are built in declaration order, so this must stay below repo_, which it takes as its
  // argument. It is constructed before SetUp makes the first commit.
  OpenProject project_{repo_};
  std::string first_;
  fs::path origin_;
};

TEST_F(TagPush, TagNamesAreCheckedBeforeTheRepositoryIsOpened) {
  // With .git moved away, any attempt to open the repository would end in another error. Getting
  // the name sentence shows that the name was judged first.
  fs::rename(repo_.path() / ".git", repo_.path() / ".git-away");
  // A space, the .lock ending, an embedded NUL and an empty name. The NUL literal is split in two
  // so that the 1 is not read as part of the octal escape, and its length of 3 keeps the byte that
  // would otherwise end the string.
  for (const std::string& name : {std::string("v 1"), std::string("v1.lock"), std::string("v\0" "1", 3), std::string("")}) {
    EXPECT_EQ(project_.outcome("push_tag", {{"name", name}}), "Invalid tag name") << name;
    EXPECT_EQ(project_.outcome("delete_remote_tag", {{"name", name}}), "Invalid tag name") << name;
  }
  fs::rename(repo_.path() / ".git-away", repo_.path() / ".git");
  EXPECT_EQ(project_.outcome("push_tag", {{"name", 1}}),
            "invalid args `name` for command `push_tag`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(project_.outcome("push_tag"),
            "invalid args `name` for command `push_tag`: command push_tag missing required key name");
  // The guard comes first.
  EXPECT_EQ(outcome(commands::Dispatcher(shared_app_state()).invoke("push_tag", Json{{"name", "v 1"}})),
            "Repository identity is required for this operation");
}

TEST_F(TagPush, OneTagAllTagsAndADeletion) {
  EXPECT_EQ(project_.outcome("push_tag", {{"name", "v1"}}), "ok");
  EXPECT_EQ(ref_of(origin_, "refs/tags/v1"), first_);
  EXPECT_EQ(ref_of(origin_, "refs/heads/main"), "") << "only the tag goes";

  // A tag missing here: libgit2's lookup error; deleting it on the remote goes ahead.
  set_ref(origin_, "refs/tags/gone", first_);
  // push_tag resolves the name in the local repository, so a tag that exists on the remote alone
  // cannot be pushed. A deletion needs no local tag.
  const std::string missing = project_.outcome("push_tag", {{"name", "gone"}});
  EXPECT_EQ(missing, "reference 'refs/tags/gone' not found; class=Reference (4); code=NotFound (-3)");
  EXPECT_EQ(project_.outcome("delete_remote_tag", {{"name", "gone"}}), "ok");
  EXPECT_EQ(ref_of(origin_, "refs/tags/gone"), "");

  // An annotated tag is an object of its own. The check below compares the remote with the
  // unpeeled refs/tags/v2, so it would fail if the commit id were pushed in its place.
  repo_.git({"tag", "-a", "v2", "-m", "annotated"});
  repo_.git({"tag", "v3"});
  EXPECT_EQ(project_.outcome("push_tags"), "ok");
  EXPECT_EQ(ref_of(origin_, "refs/tags/v2"), trimmed(repo_.git({"rev-parse", "refs/tags/v2"})));
  EXPECT_EQ(ref_of(origin_, "refs/tags/v3"), first_);
  // Everything already there at the same ids: nothing to send, no complaint.
  EXPECT_EQ(project_.outcome("push_tags"), "ok");
}

TEST_F(TagPush, TagsTheRemoteHoldsElsewhereAreNamedAfterTheOthersWent) {
  const std::string elsewhere = loose_commit();
  // Plain git puts the unrelated commit at the remote's v1, while the local v1 stays at first_:
  // the same name now means two different commits.
  repo_.git({"push", "-q", origin_.string(), elsewhere + ":refs/tags/v1"});
  // One tag: libgit2's own refusal, the remote untouched.
  const std::string one = project_.outcome("push_tag", {{"name", "v1"}});
  EXPECT_EQ(one, "cannot push non-fastforwardable reference");
  EXPECT_EQ(ref_of(origin_, "refs/tags/v1"), elsewhere);

  repo_.git({"tag", "v2"});
  repo_.git({"tag", "v3"});
  // v1 clashes but does not hold back v2 and v3: they arrive, and the call still ends in an error
  // that names the one left behind.
  EXPECT_EQ(project_.outcome("push_tags"), "Tag push rejected: refs/tags/v1: already exists on the remote");
  EXPECT_EQ(ref_of(origin_, "refs/tags/v1"), elsewhere) << "never forced";
  EXPECT_EQ(ref_of(origin_, "refs/tags/v2"), first_);
  EXPECT_EQ(ref_of(origin_, "refs/tags/v3"), first_);
}

TEST_F(TagPush, WithoutLocalTagsNothingIsPushed) {
  repo_.git({"tag", "-d", "v1"});
  // An empty list would make libgit2 push the configured refspecs: it is never sent.
  repo_.git({"config", "remote.origin.push", "refs/heads/main:refs/heads/fallback"});
  EXPECT_EQ(project_.outcome("push_tags"), "ok");
  // The branch "fallback" would appear on the remote if the refspec configured above had been
  // used. ref_of gives an empty string for a ref that is absent.
  EXPECT_EQ(ref_of(origin_, "refs/heads/fallback"), "");
}

// The cases fix this precedence: the remoteName argument, the branch's pushRemote,
// remote.pushDefault, the remote of the branch's upstream, then origin. Without a current branch
// that has commits, the branch settings drop out but remote.pushDefault still counts.
TEST_F(TagPush, RemoteChoice) {
  std::map<std::string, fs::path> bares{{"origin", origin_}};
  for (const char* name : {"backup", "up", "pr"}) {
    bares[name] = make_bare(servers_, name);
    repo_.git({"remote", "add", name, bares[name].string()});
  }
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> config;
    // Null means that remoteName is left out of the call.
    Json remote;
    const char* receiver;
    const char* head;  // "branch", "detached" or "unborn"
  };
  // In the local upstream case the remote "." means this same repository, which is no place to
  // push to, so origin is taken.
  const Case cases[] = {
      {"nothing configured", {}, nullptr, "origin", "branch"},
      {"the upstream's remote", {{"branch.main.remote", "up"}, {"branch.main.merge", "refs/heads/main"}}, nullptr, "up", "branch"},
      {"a local upstream", {{"branch.main.remote", "."}, {"branch.main.merge", "refs/heads/main"}}, nullptr, "origin", "branch"},
      {"remote.pushDefault", {{"branch.main.remote", "up"}, {"branch.main.merge", "refs/heads/main"}, {"remote.pushDefault", "backup"}},
       nullptr, "backup", "branch"},
      {"branch.main.pushRemote", {{"remote.pushDefault", "backup"}, {"branch.main.pushRemote", "pr"}}, nullptr, "pr", "branch"},
      {"the argument", {{"branch.main.pushRemote", "pr"}}, "up", "up", "branch"},
      {"detached HEAD", {{"branch.main.pushRemote", "pr"}, {"branch.main.remote", "up"}}, nullptr, "origin", "detached"},
      {"detached HEAD, remote.pushDefault", {{"remote.pushDefault", "backup"}}, nullptr, "backup", "detached"},
      {"unborn HEAD", {{"branch.main.pushRemote", "pr"}}, nullptr, "origin", "unborn"},
  };
  for (const auto& c : cases) {
    // Settings of the previous case must not leak into the next one, so a key used by a new case
    // has to be added to this list. try_git is used because git fails when asked to unset a key
    // that is not set.
    for (const char* key : {"branch.main.remote", "branch.main.merge", "remote.pushDefault", "branch.main.pushRemote"}) {
      repo_.try_git({"config", "--unset", key});
    }
    for (const auto& [key, value] : c.config) repo_.git({"config", key, value});
    if (std::string_view(c.head) == "detached") repo_.git({"checkout", "-q", "--detach"});
    // HEAD now names a branch without commits. The tag v1 does not depend on HEAD, so the push
    // still has something to send.
    if (std::string_view(c.head) == "unborn") repo_.git({"symbolic-ref", "HEAD", "refs/heads/unborn"});
    Json args{{"name", "v1"}};
    if (!c.remote.is_null()) args["remoteName"] = c.remote;
    EXPECT_EQ(project_.outcome("push_tag", args), "ok") << c.name;
    for (const auto& [name, bare] : bares) {
      // All four remotes are inspected, so a push that reached a second remote would fail here
      // too. The tag is then removed from each, or the next case would find it already there.
      EXPECT_EQ(ref_of(bare, "refs/tags/v1"), name == c.receiver ? first_ : "") << c.name << ": " << name;
      set_ref(bare, "refs/tags/v1", "");
    }
    repo_.git({"checkout", "-q", "main"});
  }
  EXPECT_TRUE(project_.outcome("push_tag", {{"name", "v1"}, {"remoteName", "nope"}})
              .starts_with("remote 'nope' does not exist"));
}

// A git daemon accepting pushes whose update hook declines refs/tags/v1.
class TagPushToDaemon : public TagPush {
 protected:
  // The base fixture registers origin by path; the last step points it at the daemon, so these
  // tests look at served_ and not at origin_. When a skip is raised here, the test body does not
  // run.
  void SetUp() override {
    TagPush::SetUp();
    served_ = make_bare(servers_, "srv/project");
    decline_on_server(served_, {"refs/tags/v1"});
    daemon_.emplace(servers_.path(), true);
    if (!daemon_->skip_reason().empty()) GTEST_SKIP() << daemon_->skip_reason();
    repo_.git({"remote", "set-url", "origin", daemon_->url("project")});
  }
  fs::path served_;
  std::optional<GitDaemon> daemon_;
};

TEST_F(TagPushToDaemon, ServerRefusalsAreNamedWithTheirLabel) {
  // The remote holds no v1, so nothing on the client side objects and the refusal is the server's.
  // An update hook is run once per ref, which is why v2 and v3 get through further down.
  EXPECT_EQ(project_.outcome("push_tag", {{"name", "v1"}}), "Tag push rejected: refs/tags/v1: hook declined");
  EXPECT_EQ(ref_of(served_, "refs/tags/v1"), "");

  repo_.git({"tag", "v2"});
  repo_.git({"tag", "v3"});
  EXPECT_EQ(project_.outcome("push_tags"), "Tag push rejected: refs/tags/v1: hook declined");
  EXPECT_EQ(ref_of(served_, "refs/tags/v2"), first_);
  EXPECT_EQ(ref_of(served_, "refs/tags/v3"), first_);

  // The tag is put on the server past the hook, so that there is something whose deletion the hook
  // can decline.
  set_ref(served_, "refs/tags/v1", first_);
  EXPECT_EQ(project_.outcome("delete_remote_tag", {{"name", "v1"}}),
            "Tag deletion rejected: refs/tags/v1: hook declined");
  EXPECT_EQ(ref_of(served_, "refs/tags/v1"), first_);
  EXPECT_EQ(project_.outcome("delete_remote_tag", {{"name", "v2"}}), "ok");
  EXPECT_EQ(ref_of(served_, "refs/tags/v2"), "");
}

class TagPushWithHook : public TagPush {
 protected:
  HookRunningGit git_;
};

TEST_F(TagPushWithHook, TheHookSeesTagPushesAndDeletions) {
  install_pre_push_hook(repo_, "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(project_.outcome("push_tag", {{"name", "v1"}}), "ok");
  // The hook reads local ref, local id, remote ref and remote id. For a deletion the local ref is
  // the word "(delete)" with zeros, and the remote id is the value about to be lost.
  EXPECT_EQ(git_.input(), "refs/tags/v1 " + first_ + " refs/tags/v1 " + kZeros + "\n");
  EXPECT_EQ(project_.outcome("delete_remote_tag", {{"name", "v1"}}), "ok");
  EXPECT_EQ(git_.input(), "(delete) " + kZeros + " refs/tags/v1 " + first_ + "\n");
  EXPECT_EQ(git_.hook_args(), (std::vector<std::string>{"origin", origin_.string()}));

  // The deletion above removed v1, and the cases below need it on the remote again.
  set_ref(origin_, "refs/tags/v1", first_);
  struct Case {
    std::string hook;
    std::string outcome;
  };
  // What the hook writes to stderr becomes the error text; a hook that fails silently gives the
  // fixed sentence.
  const Case cases[] = {
      {"#!/bin/sh\necho 'no tags today' >&2\nexit 1\n", "no tags today"},
      {"#!/bin/sh\nexit 1\n", git::kPrePushHookRejected},
  };
  for (const auto& c : cases) {
    install_pre_push_hook(repo_, c.hook);
    EXPECT_EQ(project_.outcome("delete_remote_tag", {{"name", "v1"}}), c.outcome);
    EXPECT_EQ(project_.outcome("push_tags"), "ok") << "v1 is on the remote at the same id: nothing to send, no hook";
    // A tag the remote lacks gives push_tags something to send, so the hook runs and refuses. It
    // is deleted again so that the second case starts from the same state.
    repo_.git({"tag", "v9"});
    EXPECT_EQ(project_.outcome("push_tags"), c.outcome);
    repo_.git({"tag", "-d", "v9"});
  }
  EXPECT_EQ(ref_of(origin_, "refs/tags/v1"), first_);
  EXPECT_EQ(ref_of(origin_, "refs/tags/v9"), "");
}

TEST_F(TagPush, HttpsForbiddenAsksForASignIn) {
  make_served_repository(servers_.path(), "private");
  HttpsGitServer server(servers_.path(), "alice", "s3cret");
  if (!server.skip_reason().empty()) GTEST_SKIP() << server.skip_reason();
  git::ensure_libgit2_initialised();
  // The setting is global to the process and needs the library initialised first. It makes libgit2
  // accept the test server's certificate; without it the connection would fail in TLS before the
  // server could answer that access is forbidden.
  ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, server.ca_file().c_str(), nullptr), 0);
  repo_.git({"remote", "set-url", "origin", server.forbidden_url("private")});
  const std::string sign_in =
      "Authentication failed. Configure a Git credential helper or SSH agent, or sign in via Settings > Authentication.";
  EXPECT_EQ(project_.outcome("push_tag", {{"name", "v1"}}), sign_in);
  EXPECT_EQ(project_.outcome("push_tags"), sign_in);
  EXPECT_EQ(project_.outcome("delete_remote_tag", {{"name", "v1"}}), sign_in);
}

}  // namespace
}  // namespace ruvo::testing
