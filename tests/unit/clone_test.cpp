#include "auth/auth_manager.hpp"
#include <git2.h>

#include <git2/sys/credential.h>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "app/app_state.hpp"
#include "git/git_manager.hpp"
#include "commands/dispatcher.hpp"
#include "commands/network_auth.hpp"
#include "git/transfer/clone.hpp"
#include "git/transfer/credentials.hpp"
#include "runtime/shutdown_signal.hpp"
#include "support/eventually.hpp"
#include "support/git_servers.hpp"
#include "support/test_env.hpp"
#include "base/result.hpp"

namespace ruvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(CloneFolderName, DerivesASafeNameFromTheUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://host/org/repo.git", "repo"},     {"https://host/org/repo.git/", "repo"},
      {"https://host/org/repo.git.git", "repo"}, {"git@host:org/repo.git", "repo"},
      {"git@host:repo", "repo"},                 {"https://host:8080", "8080"},
      {"https://host/org/my*repo.git", "my_repo"}, {"https://host/org/con.git", "_con"},
      {"https://host/org/Aux.js", "_Aux.js"},    {"https://host/org/lpt0", "lpt0"},
      {"https://host/org/LPT1", "_LPT1"},        {"https://host/org/com0", "com0"},
      {"https://host/org/.git", "cloned-repo"},  {"https://host/org/...", "cloned-repo"},
      {"https://host/org/. . .", "cloned-repo"}, {"https://host/org/a\tb|c", "a_b_c"},
      {"https://host/org/na\xC2\x85me", "na_me"}, {"https://host/org/caf\xC3\xA9 ", "caf\xC3\xA9"},
      {"https://host/org/.hidden", ".hidden"},   {"", "cloned-repo"},
      // A query or fragment (often a key) never reaches the folder name.
      {"https://host/x.git?key=SECRET", "x"},    {"https://host/x.git#SECRET", "x"},
      {"https://host/org/x/?a=b#c", "x"},        {"ssh://git@host/org/x.git?token=T", "x"},
      {"https://host/x?#", "x"},                 {"https://host/?key=SECRET", "host"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(git::clone_folder_name(url), name) << url;
}

TEST(CloneReservation, TakenNamesMoveToTheNextSuffix) {
  TempDir dir;
  fs::create_directory(dir / "repo");
  testing::write_file(dir / "repo-2", "a file takes the name too");
  auto reserved = git::reserve_clone_folder(dir.path(), "repo");
  ASSERT_TRUE(reserved.has_value());
  EXPECT_EQ(*reserved, dir / "repo-3");

  // Concurrent reservations of one name never share a folder.
  std::vector<std::future<ruvo::Result<fs::path, std::string>>> racers;
  for (int i = 0; i < 8; ++i) {
    racers.push_back(std::async(std::launch::async, [&] { return git::reserve_clone_folder(dir.path(), "same"); }));
  }
  std::set<fs::path> folders;
  for (auto& racer : racers) folders.insert(*racer.get());
  EXPECT_EQ(folders.size(), 8u);
}

TEST(CloneProgressThrottle, SendsTheFirstOnePerIntervalAndTheHeldBackLast) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::vector<int> report_at_ms;     // report i carries the counts {i + 1, 10}
    std::vector<int> sent;             // the received counts passed on, the finish() included
  };
  const Case cases[] = {
      {"one report goes out at once", {0}, {1}},
      {"a burst sends the first and, on finish, the last", {0, 1, 2, 3, 49}, {1, 5}},
      {"a report an interval after the last sent goes out", {0, 10, 50, 60, 99, 100}, {1, 3, 6}},
      {"nothing held back, nothing more on finish", {0, 50, 100}, {1, 2, 3}},
      {"the interval counts from the last sent, not the last seen", {0, 40, 80, 90}, {1, 3, 4}},
  };
  for (const auto& c : cases) {
    std::vector<Json> events;
    git::ProgressThrottle throttle([&events](const Json& payload) { events.push_back(payload); }, 50ms);
    const git::ProgressThrottle::Clock::time_point start{};
    for (size_t i = 0; i < c.report_at_ms.size(); ++i) {
      throttle.report(i + 1, 10, start + std::chrono::milliseconds(c.report_at_ms[i]));
    }
    throttle.finish();
    throttle.finish();  // a second finish sends nothing again
    std::vector<int> sent;
    for (const auto& event : events) {
      EXPECT_EQ(event["total"], 10) << c.name;
      sent.push_back(event["received"].get<int>());
    }
    EXPECT_EQ(sent, c.sent) << c.name;
  }
}

class CloneCommand : public ::testing::Test {
 protected:
  commands::JsonResult clone(const std::string& url, const fs::path& destination) {
    return dispatcher_.invoke("clone_repository", Json{{"url", url}, {"destination", destination.string()}}, sink_);
  }
  std::vector<Json> progress_events() const {
    std::vector<Json> out;
    for (const auto& [name, payload] : sink_->events()) {
      if (name == "clone-progress") out.push_back(payload);
    }
    return out;
  }

  std::shared_ptr<app::AppState> state_ = app::AppState::create();
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<platform::RecordingEventSink> sink_ = std::make_shared<platform::RecordingEventSink>();
  TempDir servers_;
  TempDir destination_;
};

TEST_F(CloneCommand, RefusesBadDestinationsWithoutCreatingAnything) {
  auto missing = clone("git://127.0.0.1:1/x.git", destination_ / "missing");
  EXPECT_EQ(missing.error(), "Invalid clone destination: No such file or directory (os error 2)");
  testing::write_file(destination_ / "file", "x");
  auto file = clone("git://127.0.0.1:1/x.git", destination_ / "file");
  EXPECT_EQ(file.error(), "Clone destination must be an existing directory");
  auto credentials = clone("https://user:pw@host/x.git", destination_.path());
  EXPECT_EQ(credentials.error(),
            "Remote URLs must not contain embedded credentials; use a Git credential helper, SSH agent, or Ruvo sign-in "
            "instead");
  EXPECT_EQ(std::distance(fs::directory_iterator(destination_.path()), fs::directory_iterator()), 1);
}

TEST_F(CloneCommand, AMissingLocalSourceIsNeverClonedIntoItself) {
  // The source's own name is what the new folder would be called: without a check the empty folder would be cloned
  // into itself and reported as a success.
  const auto source = destination_ / "ghost";
  for (const std::string& url : {source.string(), "file://" + source.string()}) {
    auto result = clone(url, destination_.path());
    ASSERT_FALSE(result.has_value()) << url;
    EXPECT_TRUE(result.error().starts_with("Clone failed: could not find repository at '" + url + "'")) << result.error();
    EXPECT_FALSE(fs::exists(destination_ / "ghost/.git"));
    fs::remove(destination_ / "ghost");
  }
}

TEST_F(CloneCommand, ClonesFromGitDaemonWithProgress) {
  testing::make_served_repository(servers_.path(), "project");
  testing::GitDaemon daemon(servers_.path());
  if (!daemon.skip_reason().empty()) GTEST_SKIP() << daemon.skip_reason();
  TempDir links;
  fs::create_directory_symlink(destination_.path(), links / "dest");

  auto result = clone(daemon.url("project"), links / "dest");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, Json((fs::canonical(destination_.path()) / "project").string()));
  EXPECT_EQ(testing::read_file(destination_ / "project/README"), "hello\n");
  auto events = progress_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().dump(), Json({{"received", 3}, {"total", 3}}).dump());

  // The same name again goes into "-2".
  auto again = clone(daemon.url("project"), destination_.path());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(fs::path(again->get<std::string>()).filename(), "project-2");
}

TEST_F(CloneCommand, ThinnedProgressEndsWithTheFinalCounts) {
  const fs::path bare = testing::make_served_repository(servers_.path(), "many");
  const fs::path work = servers_ / "work-many";
  for (int i = 0; i < 3000; ++i) testing::write_file(work / fmt::format("f{:04}.txt", i), fmt::format("file {}\n", i));
  testing::run_command({"git", "-C", work.string(), "add", "-A"});
  testing::run_command({"git", "-C", work.string(), "-c", "user.name=T", "-c", "user.email=t@example.com", "commit",
                        "-q", "-m", "many"});
  testing::run_command({"git", "-C", work.string(), "push", "-q", bare.string(), "main"});
  const auto objects = testing::run_command({"git", "-C", bare.string(), "rev-list", "--objects", "--all"});
  const auto count = static_cast<int>(std::count(objects.out.begin(), objects.out.end(), '\n'));
  testing::GitDaemon daemon(servers_.path());
  if (!daemon.skip_reason().empty()) GTEST_SKIP() << daemon.skip_reason();

  const auto start = std::chrono::steady_clock::now();
  auto result = clone(daemon.url("many"), destination_.path());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.has_value()) << result.error();
  auto events = progress_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().dump(), Json({{"received", count}, {"total", count}}).dump());
  // One event per 50 ms at most, besides the first and the last (libgit2 reports every object).
  EXPECT_LE(events.size(), static_cast<size_t>(took / std::chrono::milliseconds(50)) + 2);
  for (const auto& event : events) EXPECT_FALSE(event.contains("error"));
}

TEST_F(CloneCommand, HttpUsesTheCredentialHelperAndReportsAWrongPasswordOnce) {
  testing::make_served_repository(servers_.path(), "private");
  testing::HttpGitServer server(servers_.path(), "alice", "s3cret");
  if (!server.skip_reason().empty()) GTEST_SKIP() << server.skip_reason();

  const fs::path store = servers_ / "credentials";
  const std::string host = server.url("private").substr(7, server.url("private").find("/git") - 7);
  testing::write_file(store, "http://alice:s3cret@" + host + "\n");
  testing::run_command({"git", "config", "--global", "credential.helper", "store --file=" + store.string()});
  auto ok = clone(server.url("private"), destination_.path());
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(testing::read_file(fs::path(ok->get<std::string>()) / "README"), "hello\n");

  testing::write_file(store, "http://alice:wrong@" + host + "\n");
  sink_->clear();
  const std::string url = server.url("private") + "?ref=abc";
  auto denied = clone(url, destination_.path());
  testing::run_command({"git", "config", "--global", "--unset", "credential.helper"});
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(denied.error().starts_with("Clone failed: ")) << denied.error();
  // The query is no part of the folder name: "private" is taken by the first clone.
  const std::string tail = ". A partial clone may remain at " +
                           (fs::canonical(destination_.path()) / "private-2").string();
  ASSERT_TRUE(denied.error().ends_with(tail)) << denied.error();
  const std::string message = denied.error().substr(0, denied.error().size() - tail.size());
  EXPECT_EQ(message.find("ref=abc"), std::string::npos) << denied.error();
  int errors = 0;
  for (const auto& event : progress_events()) errors += event.contains("error");
  EXPECT_EQ(errors, 1);
}

TEST_F(CloneCommand, FailureMessagesShowTheUrlRedacted) {
  // libgit2 quotes a URL it cannot parse; the query and fragment must not reach the page.
  const std::string url = "git://127.0.0.1:99999/x?ref=abc#frag";
  auto failed = clone(url, destination_.path());
  ASSERT_FALSE(failed.has_value());
  const std::string message = "malformed URL 'git://127.0.0.1:99999/x?***'; class=Net (12); code=InvalidSpec (-12)";
  EXPECT_EQ(failed.error(), "Clone failed: " + message + ". A partial clone may remain at " +
                                (fs::canonical(destination_.path()) / "x").string());
  ASSERT_EQ(progress_events().size(), 1u);
  EXPECT_EQ(progress_events()[0].dump(), Json({{"error", message}}).dump());
  EXPECT_TRUE(fs::is_directory(destination_ / git::clone_folder_name(url))) << "the reserved folder stays";
}

TEST_F(CloneCommand, FailureMessagesHideTheQueryWherePeersQuoteOnlyThePath) {
  // git daemon echoes the requested path with its query; libgit2 quotes a file:// remote as the path it resolved.
  // Neither quote holds the whole URL, so the query must be masked on its own.
  testing::make_served_repository(servers_.path(), "project");
  testing::GitDaemon daemon(servers_.path());
  if (!daemon.skip_reason().empty()) GTEST_SKIP() << daemon.skip_reason();
  struct Case {
    std::string url;
    std::string quoted;  // how the failure quotes the remote, masked
  };
  const Case cases[] = {
      {daemon.url("missing") + "?x=secret", "/missing.git?***"},
      {"file://" + (servers_ / "ghost.git").string() + "?x=secret", (servers_ / "ghost.git").string() + "?***"},
  };
  for (const auto& c : cases) {
    auto failed = clone(c.url, destination_.path());
    ASSERT_FALSE(failed.has_value()) << c.url;
    const std::string tail = ". A partial clone may remain at ";
    const std::string message = failed.error().substr(0, failed.error().find(tail));
    EXPECT_NE(message.find(c.quoted), std::string::npos) << failed.error();
    EXPECT_EQ(message.find("secret"), std::string::npos) << failed.error();
  }
}

TEST_F(CloneCommand, SshUsesTheAgentAndGivesUpWithoutAnAcceptedKey) {
  testing::make_served_repository(servers_.path(), "viassh");
  testing::SshGitServer server(servers_.path());
  if (!server.skip_reason().empty()) GTEST_SKIP() << server.skip_reason();
  ASSERT_TRUE(server.start_agent(true));
  auto ok = clone(server.url("viassh"), destination_.path());
  ASSERT_TRUE(ok.has_value()) << ok.error();

  // Without a user name in the address, the local login name is used.
  auto no_user = clone("ssh://127.0.0.1:" + std::to_string(server.port()) + (servers_ / "srv/viassh.git").string(),
                       destination_.path());
  ASSERT_TRUE(no_user.has_value()) << no_user.error();
}

TEST_F(CloneCommand, SshAgentWithoutAnAcceptedKeyFailsWithTheFinalSentence) {
  testing::make_served_repository(servers_.path(), "locked");
  testing::SshGitServer server(servers_.path());
  if (!server.skip_reason().empty()) GTEST_SKIP() << server.skip_reason();
  ASSERT_TRUE(server.start_agent(false));
  auto denied = clone(server.url("locked"), destination_.path());
  ASSERT_FALSE(denied.has_value());
  EXPECT_NE(denied.error().find(git::kAuthenticationFailed), std::string::npos) << denied.error();
}

TEST(NetworkAuthSync, EngineTokenFollowsTheSignIn) {
  struct Case {
    const char* name;
    bool signed_in;
    bool configured;
    std::optional<std::string> engine_token;  // after the synchronisation
    bool expired = false;
  };
  const Case cases[] = {
      {"no sign-in clears a stale token", false, true, std::nullopt},
      // A login that is not due for renewal needs no configuration.
      {"a valid sign-in of an unconfigured provider is installed", true, false, "fresh"},
      {"a usable sign-in is installed", true, true, "fresh"},
      {"an expired sign-in clears it", true, true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    app::AppState state;
    state.git_manager = std::make_shared<runtime::RwLocked<git::GitManager>>();
    state.auth_manager = std::make_shared<auth::AuthManager>();
    state.git_manager->value.set_auth_token(git::ProviderKind::gitlab, "stale");
    if (c.configured) {
      state.auth_manager->configure_provider({git::ProviderKind::github, "id", std::nullopt, "http://localhost/cb"});
    }
    if (c.signed_in) {
      auth::AuthToken login{git::ProviderKind::github, "fresh", {}, {}, {}};
      if (c.expired) login.expires_at = auth::current_time() - std::chrono::seconds(1);
      state.auth_manager->set_current_session(login);
    }
    commands::sync_network_auth_token(state);
    const auto token = state.git_manager->value.auth_token();
    EXPECT_EQ(token ? std::optional<std::string>(token->access_token) : std::nullopt, c.engine_token) << c.name;
    if (token) {
      EXPECT_EQ(token->provider, git::ProviderKind::github) << c.name;
    }
  }
}

// The credential order, through the callback itself.
class Credentials : public ::testing::Test {
 protected:
  struct Answer {
    int rc;
    git_credential_t type = GIT_CREDENTIAL_DEFAULT;
    std::string user;
    std::string password;
  };
  Answer ask(git::CredentialContext& context, const char* url, const char* user, unsigned allowed) {
    git_credential* credential = nullptr;
    Answer answer{git::provide_git_credentials(&credential, url, user, allowed, &context)};
    if (answer.rc == 0) {
      answer.type = credential->credtype;
      if (credential->credtype == GIT_CREDENTIAL_USERPASS_PLAINTEXT) {
        auto* userpass = reinterpret_cast<git_credential_userpass_plaintext*>(credential);
        answer.user = userpass->username;
        answer.password = userpass->password;
      }
      git_credential_free(credential);
    }
    return answer;
  }
  git::ConfigPtr config() {
    git_config* raw = nullptr;
    git_config_new(&raw);
    git::ConfigPtr config(raw);
    git_config_add_file_ondisk(raw, (dir_ / "config").c_str(), GIT_CONFIG_LEVEL_LOCAL, nullptr, 1);
    return config;
  }
  void set(const char* key, const std::string& value) {
    testing::run_command({"git", "config", "--file", (dir_ / "config").string(), key, value});
  }
  TempDir dir_;
};

// A helper that never answers is stopped at its limit (five minutes in use) or at the application's shutdown; the
// transfer then ends with the sentence instead of waiting.
TEST_F(Credentials, AHelperThatNeverAnswersIsStoppedWithASentence) {
  EXPECT_EQ(git::credential_helper_timeout_sentence(git::kCredentialHelperLimit),
            "A credential helper did not answer within 5 minutes and was stopped");
  set("credential.helper", "!f() { exec sleep 1000; }; f");
  auto limited = git::credentials_from_helpers(config().get(), "https://host/o/r.git", std::nullopt,
                                               std::chrono::seconds(1));
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error(), "A credential helper did not answer within 1 second and was stopped");

  // Shutdown comes while the helper runs: it says so by a file before it stops answering.
  const auto running = dir_ / "helper-running";
  set("credential.helper", "!f() { : > '" + running.string() + "'; exec sleep 1000; }; f");
  std::thread shutdown([running] {
    (void)testing::eventually([&] { return fs::exists(running); });
    runtime::request_shutdown();
  });
  git::CredentialContext context(config(), std::nullopt);
  auto answer = ask(context, "https://host/o/r.git", nullptr, GIT_CREDENTIAL_USERPASS_PLAINTEXT);
  shutdown.join();
  runtime::rearm_shutdown();
  EXPECT_EQ(answer.rc, GIT_EUSER);
  ASSERT_NE(git_error_last(), nullptr);
  EXPECT_STREQ(git_error_last()->message, git::kCredentialHelperStoppedSentence);
}

TEST_F(Credentials, HelperComesBeforeTheToken) {
  const auto input = dir_ / "input";
  set("credential.helper", "!f() { cat > " + input.string() + "; echo username=helper; echo password=pw; }; f");
  git::CredentialContext context(config(), git::ProviderToken{git::ProviderKind::github, "tok"});
  auto answer = ask(context, "https://github.com/o/r.git", nullptr, GIT_CREDENTIAL_USERPASS_PLAINTEXT);
  ASSERT_EQ(answer.rc, 0);
  EXPECT_EQ(answer.user, "helper");
  EXPECT_EQ(answer.password, "pw");
  EXPECT_EQ(testing::read_file(input), "protocol=https\nhost=github.com\n");

  set("credential.useHttpPath", "true");
  set("credential.username", "bob");
  answer = ask(context, "https://github.com:8443/o/r.git", nullptr, GIT_CREDENTIAL_USERPASS_PLAINTEXT);
  EXPECT_EQ(testing::read_file(input), "protocol=https\nhost=github.com:8443\npath=o/r.git\nusername=bob\n");
  EXPECT_EQ(answer.user, "bob");
}

TEST_F(Credentials, HelperValuesWithANulAreNoValues) {
  set("credential.https://host.helper", "!printf 'username=u\\npassword=cut\\0short\\n' #");
  set("credential.helper", "!printf 'password=whole\\n' #");
  git::CredentialContext context(config(), std::nullopt);
  auto answer = ask(context, "https://host/r.git", nullptr, GIT_CREDENTIAL_USERPASS_PLAINTEXT);
  ASSERT_EQ(answer.rc, 0);
  EXPECT_EQ(answer.user, "u");
  EXPECT_EQ(answer.password, "whole");
}

TEST_F(Credentials, RemoteCallbacksCarryOnlyWhatWasAskedFor) {
  auto remote = git::make_remote_callbacks(nullptr, std::nullopt);
  const git_remote_callbacks& callbacks = remote.callbacks();
  EXPECT_NE(callbacks.credentials, nullptr);
  EXPECT_EQ(callbacks.transfer_progress, nullptr);
  EXPECT_EQ(callbacks.certificate_check, nullptr);
  EXPECT_EQ(callbacks.push_negotiation, nullptr);
  EXPECT_EQ(callbacks.update_tips, nullptr);
  EXPECT_EQ(callbacks.sideband_progress, nullptr);

  // The callbacks keep working after the object has moved.
  auto moved = std::move(remote);
  git_credential* credential = nullptr;
  const int rc = moved.callbacks().credentials(&credential, "https://host/r.git", nullptr, GIT_CREDENTIAL_USERPASS_PLAINTEXT,
                                               moved.callbacks().payload);
  EXPECT_EQ(rc, GIT_ERROR);
  EXPECT_EQ(moved.credentials().take_error(rc).display(), git::kAuthenticationFailed);

  // A progress observer that fails never cancels the transfer.
  int seen = 0;
  moved.observe_transfer_progress([&seen](const git_indexer_progress& stats) {
    seen = static_cast<int>(stats.received_objects);
    throw std::runtime_error("page gone");
  });
  git_indexer_progress stats{};
  stats.received_objects = 7;
  EXPECT_EQ(moved.callbacks().transfer_progress(&stats, moved.callbacks().payload), 0);
  EXPECT_EQ(seen, 7);
}

TEST_F(Credentials, TokenGoesOnlyToItsOwnProvidersHttpsHost) {
  git::CredentialContext github(nullptr, git::ProviderToken{git::ProviderKind::github, "tok"});
  auto answer = ask(github, "https://someone@GitHub.com:443/o/r.git", "someone", GIT_CREDENTIAL_USERPASS_PLAINTEXT);
  ASSERT_EQ(answer.rc, 0);
  EXPECT_EQ(answer.user, "someone");
  EXPECT_EQ(answer.password, "tok");
  EXPECT_EQ(ask(github, "https://github.com/o/r.git", nullptr, GIT_CREDENTIAL_USERPASS_PLAINTEXT).user, "x-access-token");

  for (const char* url : {"http://github.com/o/r.git", "https://gitlab.com/o/r.git", "https://github.com.evil/o",
                          "https://evil?@github.com/", "https://evil#@github.com/o",
                          "https://evil/@github.com/o", "https://github.com@evil/o", "github.com/o/r.git", ""}) {
    auto refused = ask(github, url, nullptr, GIT_CREDENTIAL_USERPASS_PLAINTEXT);
    EXPECT_EQ(refused.rc, GIT_ERROR) << url;
    EXPECT_EQ(github.take_error(refused.rc).display(), git::kAuthenticationFailed);
  }
  git::CredentialContext gitlab(nullptr, git::ProviderToken{git::ProviderKind::gitlab, "gl"});
  EXPECT_EQ(ask(gitlab, "https://gitlab.com/o/r.git", nullptr, GIT_CREDENTIAL_USERPASS_PLAINTEXT).user, "oauth2");
}

TEST_F(Credentials, HelperIsNotRunWithLineBreaksInItsInput) {
  EXPECT_FALSE(git::credential_helper_input("https://host/a%0Ab", std::nullopt, true).has_value());
  EXPECT_FALSE(git::credential_helper_input("https://ho%0dst/x", std::nullopt, false).has_value());
  EXPECT_FALSE(git::credential_helper_input("https://host/x", std::string("bob\nprotocol=evil"), false).has_value());
  EXPECT_TRUE(git::credential_helper_input("https://host/x", std::string("bob"), true).has_value());
}

TEST_F(Credentials, AgentIsOfferedOncePerTransfer) {
  setenv("SSH_AUTH_SOCK", (dir_ / "no-agent.sock").c_str(), 1);
  git::CredentialContext context(nullptr, std::nullopt);
  auto first = ask(context, "ssh://git@host/r.git", "git", GIT_CREDENTIAL_SSH_KEY);
  EXPECT_EQ(first.rc, 0) << "the agent credential is made lazily by libgit2";
  auto second = ask(context, "ssh://git@host/r.git", "git", GIT_CREDENTIAL_SSH_KEY);
  EXPECT_EQ(second.rc, GIT_ERROR);
  EXPECT_EQ(ask(context, "x", nullptr, 0).rc, GIT_ERROR);
}

}  // namespace
}  // namespace ruvo
