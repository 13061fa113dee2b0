// Every test runs with an isolated home: git and libgit2 never see the user's or the system's configuration.
#include <git2.h>
#include <signal.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "git/git_error.hpp"
#include "git/libgit2_setup.hpp"
#include "platform/http_test_settings.hpp"
#include "support/helper_process.hpp"
#include "support/loopback_port.hpp"
#include "support/test_env.hpp"

namespace {

// libgit2 reads no configuration outside the isolated home.
void isolate_libgit2(const std::filesystem::path& home) {
  ruvo::git::ensure_libgit2_initialised();
  for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_PROGRAMDATA}) {
    const std::string path = level == GIT_CONFIG_LEVEL_XDG ? (home / ".config/git").string() : home.string();
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, level == GIT_CONFIG_LEVEL_SYSTEM || level == GIT_CONFIG_LEVEL_PROGRAMDATA
                                                         ? (home / "no-system").c_str()
                                                         : path.c_str());
  }
}

// The network guard: no test request leaves the loopback interface unless a test routes it to a loopback peer, and
// the built-in tool server is looked for on a port of this process's own, where nothing answers (never on the fixed
// port, where a running program of the developer's may listen).
void install_network_guard() {
  ruvo::platform::HttpTestSettings guard;
  guard.builtin_tool_server_port = static_cast<std::uint16_t>(ruvo::testing::closed_loopback_port());
  ruvo::platform::install_http_test_settings(std::move(guard));
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // A helper process inherits the isolated environment of the test program that started it.
  if (const char* helper_home = std::getenv("HOME"); std::getenv("RUVO_TEST_HELPER") != nullptr) {
    isolate_libgit2(helper_home != nullptr ? fs::path(helper_home) : fs::path("/nonexistent"));
    install_network_guard();
    return ruvo::testing::run_helper_if_requested().value_or(2);
  }

  const auto& home = ruvo::testing::test_home();
  fs::create_directories(home / ".config");
  fs::create_directories(home / ".local/share");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  setenv("GIT_AUTHOR_DATE", "2024-01-02T03:04:05Z", 1);
  setenv("GIT_COMMITTER_DATE", "2024-01-02T03:04:05Z", 1);
  setenv("GIT_TERMINAL_PROMPT", "0", 1);
  // No .env from the build folder or the developer's configuration leaks into tests.
  setenv("RUVO_CONFIG_FILE", (home / "no-such.env").c_str(), 1);
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "RUVO_LOG",
                           "RUVO_AI_URL", "GITHUB_CLIENT_ID", "GITLAB_CLIENT_ID", "BITBUCKET_CLIENT_ID"}) {
    unsetenv(name);
  }
  signal(SIGPIPE, SIG_IGN);

  isolate_libgit2(home);
  install_network_guard();

  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::error_code ec;
  fs::remove_all(home, ec);
  return result;
}
