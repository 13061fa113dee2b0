/*
 * Checks which start-up mode a command line selects, and what a newly created application state
 * logs, holds and connects to. The log tests start capturing before they create the state, because
 * the messages they look for are written during creation. Creating a state also starts a
 * tool-server start-up in the background, so the state tests stop it through a shared helper
 * before they finish.
 */
#include "auth/auth_manager.hpp"
#include "app/app_state.hpp"
#include "git/git_manager.hpp"
#include "files/file_service.hpp"
#include "fs_watcher/file_watcher.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include "platform/config.hpp"
#include "app/mode.hpp"
#include "mcp/mcp_manager.hpp"
#include "platform/http_test_settings.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_test_routes.hpp"
#include "support/log_capture.hpp"
#include "unit/open_project_fixture.hpp"

namespace ruvo {
namespace {

TEST(StartUpMode, OnlyAnExactFirstArgumentSelectsTheChat) {
  using app::Mode;
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  };
  // Only the argument right after the program name counts, compared exactly: a different case,
  // leading dashes or a trailing space gives desktop. In the last row "cli" comes second, after
  // "x", so it selects nothing.
  const Case cases[] = {
      {{"ruvo"}, Mode::desktop},           {{"ruvo", "cli"}, Mode::cli},
      {{"ruvo", "cli", "extra"}, Mode::cli}, {{"ruvo", "CLI"}, Mode::desktop},
      {{"ruvo", "--cli"}, Mode::desktop},  {{"ruvo", "cli "}, Mode::desktop},
      {{"ruvo", "x", "cli"}, Mode::desktop},
  };
  for (const auto& c : cases) EXPECT_EQ(app::select_mode(c.args), c.mode) << ::testing::PrintToString(c.args);
}

TEST(AppStateCreate, WarnsForEveryMissingClientIdInProviderOrder) {
  testing::LogCapture captured("ruvo_vevudo=info");
  platform::config::reset_for_tests();
  auto state = app::AppState::create();

  const std::string out = captured.text();
  const auto github = out.find("GITHUB_CLIENT_ID not set - GitHub OAuth will not be available");
  const auto gitlab = out.find("GITLAB_CLIENT_ID not set - GitLab OAuth will not be available");
  const auto bitbucket = out.find("BITBUCKET_CLIENT_ID not set - Bitbucket OAuth will not be available");
  const auto watcher = out.find("ruvo_vevudo::fs_watcher: Creating new FileWatcher");
  // These checks must come before the order checks: npos is the largest size_t, so a missing
  // watcher line would otherwise pass as coming after Bitbucket.
  ASSERT_NE(github, std::string::npos);
  ASSERT_NE(gitlab, std::string::npos);
  ASSERT_NE(bitbucket, std::string::npos);
  ASSERT_NE(watcher, std::string::npos);
  EXPECT_LT(github, gitlab);
  EXPECT_LT(gitlab, bitbucket);
  EXPECT_LT(bitbucket, watcher);
  EXPECT_EQ(out.find("Git auth token loaded"), std::string::npos);

  // The tool-server start-up runs in the background; its handle is kept, not waited for.
  {
    // The background start-up may still be running, so the handle is read under its mutex; the
    // block releases the lock before the start-up is stopped below.
    std::lock_guard lock(state->mcp_init_task->mutex);
    EXPECT_TRUE(state->mcp_init_task->value.has_value());
  }
  EXPECT_FALSE(state->git_manager->value.current_repo_path().has_value());
  EXPECT_FALSE(state->file_service->project_root().has_value());
  EXPECT_EQ(state->switch_generation->load(), 0u);
  testing::stop_tool_server_start_up(*state);
}

TEST(AppStateCreate, ConfiguredProviderIsLoggedAndEmptyIdCounts) {
  testing::LogCapture captured("ruvo_vevudo=info");
  // Set but empty differs from unset: the provider is still configured, with "" as its client id.
  setenv("GITLAB_CLIENT_ID", "", 1);
  platform::config::reset_for_tests();
  auto state = app::AppState::create();
  // Removed before the first assertion, so that a failing ASSERT, which returns early, can't leave
  // the variable set for later tests.
  unsetenv("GITLAB_CLIENT_ID");
  testing::stop_tool_server_start_up(*state);
  EXPECT_NE(captured.text().find("Configuring GitLab OAuth"), std::string::npos);
  auto gitlab = state->auth_manager->provider_config(auth::ProviderKind::gitlab);
  ASSERT_TRUE(gitlab.has_value());
  EXPECT_EQ(gitlab->client_id, "");
  EXPECT_FALSE(gitlab->client_secret.has_value());
  EXPECT_EQ(gitlab->redirect_uri, "http://localhost:9845/auth/callback");
}

// Whatever listens on the local AI backend's fixed port takes no part in a test: the state built under the test
// settings looks for the built-in tool server on the test's own port, and keeps that port when a test installs
// settings of its own (routes) without one.
TEST(AppStateCreate, TheBuiltInToolServerIsSoughtOnlyOnTheTestsPort) {
  for (const bool own_settings : {false, true}) {
    testing::FakeHttpServer server;
    testing::ScopedHttpTestSettings port_of_server([&] {
      platform::HttpTestSettings settings;
      settings.builtin_tool_server_port = static_cast<std::uint16_t>(server.port());
      return settings;
    }());
    // Declared after the server's settings, so it is installed on top of them and destroyed first.
    // It stays empty in the first pass.
    std::optional<testing::ScopedHttpTestSettings> routes;
    if (own_settings) routes.emplace(platform::HttpTestSettings{});
    auto state = app::AppState::create();
    EXPECT_TRUE(server.wait_for_requests(1, std::chrono::minutes(4))) << "the start-up reaches the test's server";
    testing::stop_tool_server_start_up(*state);
    const auto servers = state->mcp_manager->connection_info();
    // Stops the test here if the list is empty, since the next line reads element 0.
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].url, server.url()) << own_settings;
  }
}

}  // namespace
}  // namespace ruvo
