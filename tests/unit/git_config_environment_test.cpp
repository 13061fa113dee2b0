// libgit2 reads the same configuration files as the git program the backend also runs: GIT_CONFIG_NOSYSTEM keeps
// the system file out of both.
#include <git2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "git/git_error.hpp"
#include "git/handles.hpp"
#include "support/test_env.hpp"

namespace ruvo::testing {
namespace {

std::string system_search_path() {
  git::Buf path;
  git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, &path);
  return std::string(path.view());
}

// The value libgit2 reads for `key` in a fresh configuration of the repository.
std::optional<std::string> libgit2_value(const TestRepo& repo, const char* key) {
  git_repository* raw_repo = nullptr;
  if (git_repository_open(&raw_repo, repo.path().c_str()) != 0) return std::nullopt;
  const git::RepositoryPtr handle(raw_repo);
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, handle.get()) != 0) return std::nullopt;
  const git::ConfigPtr config(raw);
  git::Buf value;
  if (git_config_get_string_buf(&value, config.get(), key) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  return std::string(value.view());
}

TEST(GitConfigEnvironment, NoSystemVariableEmptiesTheSystemSearchPathAsGitDoes) {
  TempDir system;
  write_file(system / "gitconfig", "[ruvo]\n\tprobe = system\n");
  TestRepo repo;
  const std::string saved = system_search_path();
  const char* saved_env = std::getenv("GIT_CONFIG_NOSYSTEM");
  const std::string saved_value = saved_env != nullptr ? saved_env : "";

  struct Case {
    const char* value;  // nullptr: unset
    bool system_read;
  };
  for (const Case c : {Case{nullptr, true}, Case{"0", true}, Case{"false", true}, Case{"", true}, Case{"1", false},
                       Case{"true", false}, Case{"YES", false}}) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, system.path().c_str());
    c.value != nullptr ? setenv("GIT_CONFIG_NOSYSTEM", c.value, 1) : unsetenv("GIT_CONFIG_NOSYSTEM");
    git::honour_git_config_environment();
    EXPECT_EQ(libgit2_value(repo, "ruvo.probe"), c.system_read ? std::optional<std::string>("system") : std::nullopt);
    // git itself agrees.
    const std::string from_git =
        trimmed(run_command({"env", "GIT_CONFIG_SYSTEM=" + (system / "gitconfig").string(), "git", "-C",
                             repo.path().string(), "config", "--get", "ruvo.probe"})
                    .out);
    EXPECT_EQ(from_git, c.system_read ? "system" : "");
  }

  setenv("GIT_CONFIG_NOSYSTEM", saved_value.c_str(), 1);
  git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, saved.c_str());
}

}  // namespace
}  // namespace ruvo::testing
