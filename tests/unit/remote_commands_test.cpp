// The remote commands through the real dispatcher, with a repository opened as the project.
#include <gtest/gtest.h>

#include "git/git_manager.hpp"
#include "open_project_fixture.hpp"

namespace ruvo::testing {
namespace {

constexpr const char* kEmpty = "Remote URL must not be empty";
constexpr const char* kControl = "Remote URL must not contain control characters";
constexpr const char* kCredentials =
    "Remote URLs must not contain embedded credentials; use a Git credential helper, SSH agent, or Ruvo sign-in "
    "instead";

class RemoteCommands : public ::testing::Test {
 protected:
  RemoteCommands() {
    repo_.write("a.txt", "one\n");
    repo_.commit_all("one");
  }
  // git's output without the final line feed.
  std::string git_out(std::initializer_list<std::string> args) const { return trimmed(repo_.git(args)); }
  std::string remotes() const { return project_.outcome("list_remotes", Json::object()); }
  std::string config() const { return read_file(repo_.path() / ".git/config"); }
  // What git itself reads from the remote settings.
  std::string git_remote_config() const {
    auto out = repo_.try_git({"config", "--get-regexp", "^remote\\."});
    return trimmed(out.out);
  }

  TestRepo repo_;
  OpenProject project_{repo_};
};

TEST_F(RemoteCommands, UrlRuleRefusesBeforeAnythingIsWritten) {
  git_out({"remote", "add", "origin", "https://example.com/o.git"});
  struct Case {
    std::string url;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {" \t ", kEmpty},
      {"https://example.com/x.git\n", kControl},
      {"https://example.com/x\u0085y", kControl},
      {"https://example.com/x\u009fy", kControl},
      {"https://example.com/x\u00a0y", nullptr},
      {"https://user@host/x", kCredentials},
      {"u:p@h:x", kCredentials},
      {"https://h/x?access_token=1", kCredentials},
      {"https://h/x#token", kCredentials},
      {"git@h:o/r.git", nullptr},
      {"ssh://git@h/x", nullptr},
      {"https://host/path/a@b", nullptr},
  };
  for (const auto& c : cases) {
    const struct {
      const char* command;
      Json args;
    } calls[] = {
        {"add_remote", {{"name", "added"}, {"url", c.url}}},
        {"set_remote_url", {{"name", "origin"}, {"url", c.url}}},
        {"set_remote_push_url", {{"name", "origin"}, {"url", c.url}}},
    };
    for (const auto& command : calls) {
      const std::string before = config();
      const std::string answer = project_.outcome(command.command, command.args);
      if (c.error != nullptr) {
        EXPECT_EQ(answer, c.error) << command.command << " " << c.url;
        EXPECT_EQ(config(), before) << command.command << " " << c.url;
      } else {
        EXPECT_EQ(answer, "ok") << command.command << " " << c.url;
      }
    }
    repo_.try_git({"remote", "remove", "added"});
  }
  // The accepted URLs were stored as sent.
  EXPECT_EQ(git_out({"config", "remote.origin.url"}), "https://host/path/a@b");
}

TEST_F(RemoteCommands, ArgumentsReachLibgit2Unchanged) {
  EXPECT_EQ(project_.outcome("add_remote", {{"name", "spaced"}, {"url", " https://h/x"}}), "ok");
  EXPECT_EQ(git_out({"config", "remote.spaced.url"}), " https://h/x");
  EXPECT_EQ(git_out({"config", "remote.spaced.fetch"}), "+refs/heads/*:refs/remotes/spaced/*");

  const std::string nul_name("a\0b", 3);
  const std::string nul = "data contained a nul byte that could not be represented as a string";
  const std::string before = config();
  EXPECT_EQ(project_.outcome("add_remote", {{"name", nul_name}, {"url", "https://h/x"}}), nul);
  EXPECT_EQ(project_.outcome("set_remote_url", {{"name", nul_name}, {"url", "https://h/x"}}), nul);
  EXPECT_EQ(project_.outcome("set_remote_push_url", {{"name", nul_name}, {"url", nullptr}}), nul);
  EXPECT_EQ(project_.outcome("remove_remote", {{"name", nul_name}}), nul);
  EXPECT_EQ(project_.outcome("rename_remote", {{"oldName", "spaced"}, {"newName", nul_name}}), nul);
  EXPECT_EQ(config(), before);

  EXPECT_EQ(project_.outcome("add_remote", {{"name", "bad name"}, {"url", "https://h/x"}}),
            "'bad name' is not a valid remote name.; class=Config (7); code=InvalidSpec (-12)");
  EXPECT_EQ(project_.outcome("add_remote", {{"name", "x"}}),
            "invalid args `url` for command `add_remote`: command add_remote missing required key url");
}

TEST_F(RemoteCommands, AddingATakenNameChangesNothing) {
  EXPECT_EQ(project_.outcome("add_remote", {{"name", "origin"}, {"url", "https://h/first.git"}}), "ok");
  const std::string before = config();
  EXPECT_EQ(project_.outcome("add_remote", {{"name", "origin"}, {"url", "https://h/second.git"}}),
            "remote 'origin' already exists; class=Config (7); code=Exists (-4)");
  EXPECT_EQ(config(), before);
  EXPECT_EQ(remotes(), R"([{"name":"origin","url":"https://h/first.git","push_url":null}])");
}

TEST_F(RemoteCommands, PushUrlIsSetAndClearedWithNull) {
  git_out({"remote", "add", "origin", "https://h/o.git"});
  EXPECT_EQ(project_.outcome("set_remote_push_url", {{"name", "origin"}, {"url", "ssh://git@h/o.git"}}), "ok");
  EXPECT_EQ(remotes(), R"([{"name":"origin","url":"https://h/o.git","push_url":"ssh://***@h/o.git"}])");
  EXPECT_EQ(project_.outcome("set_remote_push_url", {{"name", "origin"}, {"url", ""}}), kEmpty);
  EXPECT_EQ(project_.outcome("set_remote_push_url", {{"name", "origin"}, {"url", nullptr}}), "ok");
  EXPECT_EQ(remotes(), R"([{"name":"origin","url":"https://h/o.git","push_url":null}])");
  // Absent is the same as null; clearing what is not set is libgit2's error for a missing setting.
  EXPECT_EQ(project_.outcome("set_remote_push_url", {{"name", "origin"}}),
            "could not find key 'remote.origin.pushurl' to delete; class=Config (7); code=NotFound (-3)");
}

TEST_F(RemoteCommands, SetUrlWritesANameThatIsNotConfigured) {
  EXPECT_EQ(project_.outcome("set_remote_url", {{"name", "fresh"}, {"url", "https://h/f.git?ref=1"}}), "ok");
  EXPECT_EQ(git_remote_config(), "remote.fresh.url https://h/f.git?ref=1");
  EXPECT_EQ(remotes(), R"([{"name":"fresh","url":"https://h/f.git?***","push_url":null}])");
}

TEST_F(RemoteCommands, RenameMovesTrackingBranchesAndBranchSettings) {
  git_out({"remote", "add", "origin", "https://h/o.git"});
  git_out({"update-ref", "refs/remotes/origin/main", "HEAD"});
  git_out({"config", "branch.main.remote", "origin"});
  git_out({"config", "branch.main.merge", "refs/heads/main"});
  EXPECT_EQ(project_.outcome("rename_remote", {{"oldName", "origin"}, {"newName", "upstream"}}), "[]");
  EXPECT_EQ(git_out({"for-each-ref", "--format=%(refname)", "refs/remotes"}), "refs/remotes/upstream/main");
  EXPECT_EQ(git_out({"config", "branch.main.remote"}), "upstream");
  EXPECT_EQ(git_remote_config(),
            "remote.upstream.url https://h/o.git\nremote.upstream.fetch +refs/heads/*:refs/remotes/upstream/*");

  // A hand-written refspec cannot be rewritten: it comes back.
  git_out({"config", "--add", "remote.upstream.fetch", "+refs/tags/*:refs/tags/*"});
  EXPECT_EQ(project_.outcome("rename_remote", {{"oldName", "upstream"}, {"newName", "mirror"}}),
            R"(["+refs/tags/*:refs/tags/*"])");
  EXPECT_EQ(git_out({"config", "--get-all", "remote.mirror.fetch"}),
            "+refs/heads/*:refs/remotes/mirror/*\n+refs/tags/*:refs/tags/*");

  // A taken new name renames nothing.
  git_out({"remote", "add", "other", "https://h/other.git"});
  const std::string before = config();
  EXPECT_EQ(project_.outcome("rename_remote", {{"oldName", "mirror"}, {"newName", "other"}}),
            "remote 'other' already exists; class=Config (7); code=Exists (-4)");
  EXPECT_EQ(config(), before);
  EXPECT_EQ(git_out({"for-each-ref", "--format=%(refname)", "refs/remotes"}), "refs/remotes/mirror/main");
}

// Settings with several values (extra fetch refspecs, several push URLs) move or go with the rest of the remote,
// never leaving half a remote behind.
TEST_F(RemoteCommands, SettingsWithSeveralValuesMoveAndGoWhole) {
  struct Case {
    std::vector<std::vector<std::string>> setup;  // git config arguments after "remote add r https://h/r.git"
    std::string problems;                         // rename_remote's answer
    std::string renamed;                          // the remote settings afterwards
    std::string left;  // tracking branches left by remove_remote (only those its fetch refspecs name go)
  };
  const Case cases[] = {
      {{{"--add", "remote.r.fetch", "+refs/tags/*:refs/tags/*"}},
       R"(["+refs/tags/*:refs/tags/*"])",
       "remote.s.url https://h/r.git\nremote.s.fetch +refs/heads/*:refs/remotes/s/*\n"
       "remote.s.fetch +refs/tags/*:refs/tags/*",
       ""},
      {{{"--replace-all", "remote.r.fetch", "+refs/heads/main:refs/remotes/r/main"},
        {"--add", "remote.r.fetch", "+refs/heads/dev:refs/remotes/r/dev"}},
       R"(["+refs/heads/main:refs/remotes/r/main","+refs/heads/dev:refs/remotes/r/dev"])",
       "remote.s.url https://h/r.git\nremote.s.fetch +refs/heads/main:refs/remotes/r/main\n"
       "remote.s.fetch +refs/heads/dev:refs/remotes/r/dev",
       "refs/remotes/s/main"},
      {{{"--add", "remote.r.pushurl", "https://h/one.git"}, {"--add", "remote.r.pushurl", "https://h/two.git"}},
       "[]",
       "remote.s.url https://h/r.git\nremote.s.fetch +refs/heads/*:refs/remotes/s/*\n"
       "remote.s.pushurl https://h/one.git\nremote.s.pushurl https://h/two.git",
       ""},
  };
  for (const auto& c : cases) {
    git_out({"remote", "add", "r", "https://h/r.git"});
    for (const auto& args : c.setup) {
      std::vector<std::string> command = {"config"};
      command.insert(command.end(), args.begin(), args.end());
      repo_.git(command);
    }
    git_out({"update-ref", "refs/remotes/r/main", "HEAD"});
    EXPECT_EQ(project_.outcome("rename_remote", {{"oldName", "r"}, {"newName", "s"}}), c.problems);
    std::string renamed = git_remote_config();
    for (size_t at = renamed.find('\n'); at != std::string::npos; at = renamed.find('\n', at + 2)) {
      renamed.replace(at, 1, "\n");
    }
    EXPECT_EQ(renamed, c.renamed);
    EXPECT_EQ(git_out({"for-each-ref", "--format=%(refname)", "refs/remotes"}), "refs/remotes/s/main");

    EXPECT_EQ(project_.outcome("remove_remote", {{"name", "s"}}), "ok");
    EXPECT_EQ(git_remote_config(), "");
    EXPECT_EQ(git_out({"for-each-ref", "--format=%(refname)", "refs/remotes"}), c.left);
    repo_.try_git({"update-ref", "-d", "refs/remotes/s/main"});
  }
}

TEST_F(RemoteCommands, RemoveTakesTrackingBranchesAndBranchSettings) {
  git_out({"remote", "add", "origin", "https://h/o.git"});
  git_out({"remote", "add", "keep", "https://h/k.git"});
  git_out({"update-ref", "refs/remotes/origin/main", "HEAD"});
  git_out({"update-ref", "refs/remotes/keep/main", "HEAD"});
  git_out({"config", "branch.main.remote", "origin"});
  git_out({"config", "branch.main.merge", "refs/heads/main"});
  EXPECT_EQ(project_.outcome("remove_remote", {{"name", "origin"}}), "ok");
  EXPECT_EQ(git_out({"for-each-ref", "--format=%(refname)", "refs/remotes"}), "refs/remotes/keep/main");
  EXPECT_EQ(repo_.try_git({"config", "branch.main.remote"}).status, 1);
  EXPECT_EQ(remotes(), R"([{"name":"keep","url":"https://h/k.git","push_url":null}])");
  EXPECT_EQ(project_.outcome("remove_remote", {{"name", "origin"}}),
            "remote 'origin' does not exist; class=Config (7); code=NotFound (-3)");
}

TEST_F(RemoteCommands, AllWorkDuringAConflictedMerge) {
  git_out({"checkout", "-q", "-b", "side"});
  repo_.write("a.txt", "side\n");
  repo_.commit_all("side");
  git_out({"checkout", "-q", "main"});
  repo_.write("a.txt", "main\n");
  repo_.commit_all("main");
  ASSERT_NE(repo_.try_git({"merge", "side"}).status, 0);
  ASSERT_TRUE(std::filesystem::exists(repo_.path() / ".git/MERGE_HEAD"));

  EXPECT_EQ(project_.outcome("add_remote", {{"name", "origin"}, {"url", "https://h/o.git"}}), "ok");
  EXPECT_EQ(project_.outcome("set_remote_url", {{"name", "origin"}, {"url", "https://h/n.git"}}), "ok");
  EXPECT_EQ(project_.outcome("set_remote_push_url", {{"name", "origin"}, {"url", "https://h/p.git"}}), "ok");
  EXPECT_EQ(project_.outcome("rename_remote", {{"oldName", "origin"}, {"newName", "up"}}), "[]");
  EXPECT_EQ(remotes(), R"([{"name":"up","url":"https://h/n.git","push_url":"https://h/p.git"}])");
  EXPECT_EQ(project_.outcome("remove_remote", {{"name", "up"}}), "ok");
  EXPECT_EQ(remotes(), "[]");
}

TEST_F(RemoteCommands, GuardComesFirstAndListingTakesNoOpenLock) {
  TestRepo other;
  const std::string moved = "Operation cancelled because the active repository changed";
  const Json elsewhere = {{"expectedRepo", other.path().string()}};
  for (const char* command : {"list_remotes", "add_remote", "remove_remote", "rename_remote", "set_remote_url",
                              "set_remote_push_url"}) {
    Json args = {{"name", "n"}, {"url", " "}, {"oldName", "a"}, {"newName", "b"}, {"expectedRepo", other.path().string()}};
    auto answer = commands::Dispatcher(shared_app_state()).invoke(command, args);
    EXPECT_EQ(outcome(answer), moved) << command;  // the guard before the URL rule
  }

  // The listing only reads: it answers while a change holds the open lock.
  auto& manager = shared_app_state()->git_manager->value;
  std::lock_guard held(manager.open_lock());
  EXPECT_EQ(remotes(), "[]");
}

}  // namespace
}  // namespace ruvo::testing
