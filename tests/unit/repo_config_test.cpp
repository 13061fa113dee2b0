#include "git/repo_config.hpp"

#include <git2.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "open_project_fixture.hpp"
#include "support/test_env.hpp"

namespace ruvo::testing {
namespace {

TEST(SensitiveConfigKey, MasksSecretsOnly) {
  for (const char* key : {"credential.helper", "Credential.Helper", "credential.https://example.com.username",
                          "http.extraHeader", "http.https://example.com/.extraheader", "github.oauth_token",
                          "deploy.api_secret", "user.password", "a.PASSWD", "x.token", "x.cookie.y", "x.privatekey",
                          "x.clientsecret", "x.authorization", "x._password", "x.y._token",
                          // variable names: git allows "-" but no "_", and folds case (smtpPass -> smtppass)
                          "sendemail.smtppass", "sendemail.smtpPass", "github.oauth-token", "hub.oauthtoken",
                          "gitlab.accesstoken", "deploy.api-secret", "x.https://h/.my-password-file",
                          "x.y.db-passwd", "x.Pass"}) {
    EXPECT_TRUE(git::is_sensitive_config_key(key)) << key;
  }
  for (const char* key : {"credential", "user.tokens", "core.sshcommand", "user.name", "token_x.y", "x.secrets",
                          "credentialx.helper", "", "x.tokens-dir", "x.passes", "x.secret-y.path"}) {
    EXPECT_FALSE(git::is_sensitive_config_key(key)) << key;
  }
}

// Configuration tests write the global file: it must be the isolated test home's, never the user's.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    git_buf path = GIT_BUF_INIT;
    ASSERT_EQ(git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, &path), 0);
    const std::string search_path(path.ptr, path.size);
    git_buf_dispose(&path);
    ASSERT_EQ(search_path, test_home().string());
    ASSERT_EQ(std::string(getenv("HOME")), test_home().string());
    if (const passwd* user = getpwuid(getuid()); user != nullptr) real_global_ = fs::path(user->pw_dir) / ".gitconfig";
    real_before_ = read_file(real_global_);
    remove_user_files();
  }
  void TearDown() override {
    remove_user_files();
    EXPECT_TRUE(read_file(real_global_) == real_before_) << "the user's own global configuration changed";
  }
  static void remove_user_files() {
    fs::remove(global_file());
    fs::remove(xdg_file());
  }
  static fs::path global_file() { return test_home() / ".gitconfig"; }
  static fs::path xdg_file() { return test_home() / ".config/git/config"; }
  void append_local(const std::string& text) const {
    write_file(repo_.path() / ".git/config", read_file(repo_.path() / ".git/config") + text);
  }
  std::string get(const std::string& key) const { return outcome(project_.call("get_git_config", Json{{"key", key}})); }

  TestRepo repo_;
  OpenProject project_{repo_};
  fs::path real_global_;
  std::string real_before_;
};

TEST_F(ConfigTest, GetShowsTheEffectiveValueMasked) {
  write_file(global_file(), "[user]\n\tname = Global Name\n[core]\n\teditor = nano\n");
  repo_.git({"config", "credential.helper", "store"});
  repo_.git({"config", "http.extraHeader", "Authorization: Bearer abc"});
  repo_.git({"config", "user.password", "hunter2"});
  repo_.git({"config", "remote.origin.url", "https://alice@example.com/r.git"});
  repo_.git({"config", "remote.Origin.pushurl", "https://example.com/r.git?ref=main"});
  repo_.git({"config", "remote.scp.url", "git@example.com:team/r.git"});
  repo_.git({"config", "mirror.url", "https://example.com/r.git?private_token=abc"});
  repo_.git({"config", "hooks.spaced", "  two  words # not a comment"});
  append_local("[flags]\n\tbare\n\ttoken\n");

  struct Case {
    std::string key;
    std::string shown;
  };
  const Case cases[] = {
      {"user.name", "\"Test User\""},  // the repository beats the global file
      {"core.editor", "\"nano\""},
      {"user.nickname", "ok"},  // not set: null
      {"credential.helper", "\"[redacted]\""},
      {"http.extraHeader", "\"[redacted]\""},
      {"user.password", "\"[redacted]\""},
      {"remote.origin.url", "\"[redacted]\""},
      {"Remote.Origin.PushURL", "\"https://example.com/r.git?***\""},
      {"remote.scp.url", "\"***@example.com:team/r.git\""},
      {"mirror.url", "\"[redacted]\""},
      {"hooks.spaced", "\"  two  words # not a comment\""},
      {"flags.bare", "\"\""},
      {"flags.token", "\"[redacted]\""},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.key), c.shown) << c.key;
}

TEST_F(ConfigTest, ListShowsEveryOccurrenceInLevelOrder) {
  write_file(xdg_file(), "[core]\n\tpager = less\n");
  write_file(global_file(), "[user]\n\tname = Global Name\n");
  repo_.git({"config", "remote.origin.url", "https://example.com/r.git?ref=main"});
  append_local(
      "[multi]\n\tv = 1\n\tv = 2\n"
      "[url \"https://bob:secret@example.com/\"]\n\tinsteadOf = https://example.com/\n"
      "[http]\n\tcookieFile = /tmp/cookies\n"
      "[flags]\n\tbare\n"
      "[odd]\n\tvalue = \xff\xfe\n"
      "[odd \"\xff\"]\n\tname = x\n"
      "[github]\n\ttoken = abc\n");

  auto listed = project_.call("list_git_config", Json::object());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  Json shown = Json::array();
  for (const auto& entry : *listed) {
    if (entry["key"].get<std::string>().starts_with("core.") && entry["level"] == "local") continue;
    shown.push_back(entry);
  }
  const auto entry = [](std::string key, bool key_redacted, std::string value, bool value_redacted, std::string level) {
    return Json{{"key", key}, {"key_is_redacted", key_redacted}, {"value", value},
                {"value_is_redacted", value_redacted}, {"level", level}};
  };
  const Json expected = Json::array({
      entry("core.pager", false, "less", false, "other"),
      entry("user.name", false, "Global Name", false, "global"),
      entry("user.name", false, "Test User", false, "local"),
      entry("user.email", false, "test@example.com", false, "local"),
      entry("commit.gpgsign", false, "false", false, "local"),
      entry("remote.origin.url", false, "https://example.com/r.git?***", false, "local"),
      entry("multi.v", false, "1", false, "local"),
      entry("multi.v", false, "2", false, "local"),
      entry("url.https://***@example.com/.insteadof", true, "https://example.com/", false, "local"),
      entry("http.cookiefile", false, "/tmp/cookies", false, "local"),
      entry("flags.bare", false, "", false, "local"),
      entry("github.token", false, "[redacted]", true, "local"),
  });
  EXPECT_EQ(shown.dump(1), expected.dump(1));
}

TEST_F(ConfigTest, SetAndUnsetChooseTheFileByTheGlobalFlag) {
  const auto set = [&](const std::string& key, const std::string& value, Json global) {
    Json args{{"key", key}, {"value", value}};
    if (!global.is_discarded()) args["global"] = global;
    return outcome(project_.call("set_git_config", args));
  };
  const auto local_file = [&] { return read_file(repo_.path() / ".git/config"); };

  EXPECT_EQ(set("alpha.absent", "1", Json(Json::value_t::discarded)), "ok");
  EXPECT_EQ(set("alpha.null", "2", Json(nullptr)), "ok");
  EXPECT_EQ(set("alpha.local", "3", Json(false)), "ok");
  EXPECT_EQ(set("alpha.explicit", "4", Json(true)), "ok");
  EXPECT_EQ(read_file(global_file()), "[alpha]\n\tabsent = 1\n\tnull = 2\n\texplicit = 4\n");
  EXPECT_NE(local_file().find("[alpha]\n\tlocal = 3\n"), std::string::npos);
  EXPECT_EQ(local_file().find("absent"), std::string::npos);

  // Unsetting locally reveals the global value; unsetting what is not set is no error.
  write_file(global_file(), "[user]\n\tname = Global Name\n");
  EXPECT_EQ(outcome(project_.call("unset_git_config", Json{{"key", "user.name"}, {"global", false}})), "ok");
  EXPECT_EQ(get("user.name"), "\"Global Name\"");
  EXPECT_EQ(read_file(global_file()), "[user]\n\tname = Global Name\n");
  EXPECT_EQ(outcome(project_.call("unset_git_config", Json{{"key", "user.name"}, {"global", false}})), "ok");
  EXPECT_EQ(outcome(project_.call("unset_git_config", Json{{"key", "user.name"}})), "ok");
  EXPECT_EQ(get("user.name"), "ok");
  EXPECT_EQ(outcome(project_.call("unset_git_config", Json{{"key", "never.set"}, {"global", nullptr}})), "ok");
}

TEST_F(ConfigTest, RepositoryWritesLandInItsOwnFileAlsoWithPerWorktreeConfiguration) {
  repo_.git({"config", "core.repositoryformatversion", "1"});
  repo_.git({"config", "extensions.worktreeConfig", "true"});
  EXPECT_EQ(outcome(project_.call("set_git_config", Json{{"key", "beta.v", }, {"value", "x"}, {"global", false}})), "ok");
  EXPECT_EQ(repo_.git({"config", "--local", "beta.v"}), "x\n");
  EXPECT_FALSE(fs::exists(repo_.path() / ".git/config.worktree"));
}

TEST_F(ConfigTest, RefusedKeysAndValues) {
  const std::string nul_key("user.\0name", 10);
  const std::string nul = "data contained a nul byte that could not be represented as a string";
  EXPECT_EQ(get(nul_key), nul);
  EXPECT_EQ(outcome(project_.call("set_git_config", Json{{"key", nul_key}, {"value", "x"}, {"global", false}})), nul);
  EXPECT_EQ(outcome(project_.call("set_git_config", Json{{"key", "user.name"}, {"value", std::string("a\0b", 3)}})), nul);
  EXPECT_EQ(outcome(project_.call("unset_git_config", Json{{"key", nul_key}})), nul);
  EXPECT_FALSE(fs::exists(global_file()));

  EXPECT_EQ(outcome(project_.call("set_git_config", Json{{"key", "novalue"}, {"value", "x"}, {"global", false}})),
            "invalid config item name 'novalue'; class=Config (7); code=InvalidSpec (-12)");
  EXPECT_EQ(outcome(project_.call("set_git_config", Json{{"key", "a.b"}})),
            "invalid args `value` for command `set_git_config`: command set_git_config missing required key value");
  EXPECT_EQ(outcome(project_.call("unset_git_config", Json{{"key", "a.b"}, {"global", "no"}})),
            "invalid args `global` for command `unset_git_config`: invalid type: string \"no\", expected a boolean");
}

TEST_F(ConfigTest, EveryCommandNeedsAnOpenRepository) {
  project_.close();
  const std::pair<const char*, Json> calls[] = {
      {"get_git_config", Json{{"key", "user.name"}}},
      {"list_git_config", Json::object()},
      {"set_git_config", Json{{"key", "user.name"}, {"value", "x"}, {"global", true}}},
      {"unset_git_config", Json{{"key", "user.name"}}},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(outcome(project_.call(name, args)), "No repository is open") << name;
  EXPECT_FALSE(fs::exists(global_file()));
}

}  // namespace
}  // namespace ruvo::testing
