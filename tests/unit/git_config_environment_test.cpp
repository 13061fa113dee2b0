// libgit2 reads the same configuration files as the git program the backend also runs: GIT_CONFIG_NOSYSTEM keeps
// the system file out of both.
#include <git2.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "git/buffers.hpp"
#include "git/git_error.hpp"
#include "git/handles.hpp"
#include "git/libgit2_setup.hpp"
#include "support/test_env.hpp"

namespace ruvo::testing {
namespace {

// Reads one of libgit2's process-wide search paths and returns it as a string of its own, which
// stays valid after the buffer is gone.
std::string search_path(int level = GIT_CONFIG_LEVEL_SYSTEM) {
  git::Buf path;
  git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &path);
  return std::string(path.view());
}

// Puts the variables and libgit2's search paths back as they were.
class SavedConfigEnvironment {
 public:
  // An unset variable is stored as nullopt, apart from one set to an empty string, because the two
  // select different configuration files.
  SavedConfigEnvironment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      values_.emplace_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    for (const int level : kLevels) paths_.push_back(search_path(level));
  }
  // Being a destructor, this also runs when a failed ASSERT leaves the test early. Entry i of
  // values_ belongs to kNames[i] and entry i of paths_ to kLevels[i], so the constructor has to
  // fill them in the order of these arrays.
  ~SavedConfigEnvironment() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      values_[i] ? setenv(kNames[i], values_[i]->c_str(), 1) : unsetenv(kNames[i]);
    }
    for (std::size_t i = 0; i < std::size(kLevels); ++i) {
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, kLevels[i], paths_[i].c_str());
    }
  }
  // A copy would put the environment back a second time, at a moment of its own.
  SavedConfigEnvironment(const SavedConfigEnvironment&) = delete;
  SavedConfigEnvironment& operator=(const SavedConfigEnvironment&) = delete;

 private:
  static constexpr const char* kNames[] = {"GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_GLOBAL"};
  static constexpr int kLevels[] = {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL};
  std::vector<std::optional<std::string>> values_;
  std::vector<std::string> paths_;
};

// The value libgit2 reads for `key` in a fresh configuration of the repository.
std::optional<std::string> libgit2_value(const TestRepo& repo, const char* key) {
  git_repository* raw_repo = nullptr;
  // The repository is opened anew on each call, so the files are looked up through the search
  // paths in force now. A failed open gives nullopt, just as a missing key does.
  if (git_repository_open(&raw_repo, repo.path().c_str()) != 0) return std::nullopt;
  const git::RepositoryPtr handle(raw_repo);
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, handle.get()) != 0) return std::nullopt;
  // Each raw pointer goes into its owning handle at once, so the early returns below free it.
  const git::ConfigPtr config(raw);
  git::Buf value;
  if (git_config_get_string_buf(&value, config.get(), key) != 0) {
    // A missing key is an expected answer here, so its message must not stay behind as the
    // thread's last error.
    git_error_clear();
    return std::nullopt;
  }
  return std::string(value.view());
}

TEST(GitConfigEnvironment, NoSystemVariableEmptiesTheSystemSearchPathAsGitDoes) {
  TempDir system;
  write_file(system / "gitconfig", "[ruvo]\n\tprobe = system\n");
  TestRepo repo;
  const std::string saved = search_path();
  const char* saved_env = std::getenv("GIT_CONFIG_NOSYSTEM");
  const std::string saved_value = saved_env != nullptr ? saved_env : "";

  struct Case {
    const char* value;  // nullptr: unset
    bool system_read;
  };
  // The value is read as a git boolean: unset, empty, "0" and "false" keep the system file, while
  // "1", "true" and "YES" drop it, whatever the letter case.
  for (const Case c : {Case{nullptr, true}, Case{"0", true}, Case{"false", true}, Case{"", true}, Case{"1", false},
                       Case{"true", false}, Case{"YES", false}}) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    // Set again in every round, because a round that drops the system file empties this path. It
    // has to come before the call that applies the variable.
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, system.path().c_str());
    c.value != nullptr ? setenv("GIT_CONFIG_NOSYSTEM", c.value, 1) : unsetenv("GIT_CONFIG_NOSYSTEM");
    git::honour_git_config_environment();
    EXPECT_EQ(libgit2_value(repo, "ruvo.probe"), c.system_read ? std::optional<std::string>("system") : std::nullopt);
    // git itself agrees.
    const std::string from_git =
        trimmed(run_command({"env", "GIT_CONFIG_SYSTEM=" + (system / "gitconfig").string(), "git", "-C",
                             repo.path().string(), "config", "--get", "ruvo.probe"})
                    .out);
    // git config --get prints nothing for a missing key, so an empty string here means that the
    // system file was not read.
    EXPECT_EQ(from_git, c.system_read ? "system" : "");
  }

  setenv("GIT_CONFIG_NOSYSTEM", saved_value.c_str(), 1);
  git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, saved.c_str());
}

// GIT_CONFIG_SYSTEM and GIT_CONFIG_GLOBAL name files of any name; the global one also hides the XDG file.
TEST(GitConfigEnvironment, NamedSystemAndGlobalFilesReplaceTheDefaultOnesAsInGit) {
  // The loop below changes variables and search paths of the whole process, which later tests in
  // the same program would otherwise inherit.
  const SavedConfigEnvironment saved;
  TempDir files;
  // Each level sets a key of its own, and the value names the file, so one lookup shows which file
  // was used at that level.
  write_file(files / "default-system" / "gitconfig", "[ruvo]\n\tsystem = default\n\tprobe = default-system\n");
  write_file(files / "home" / ".gitconfig", "[ruvo]\n\tglobal = default\n");
  write_file(files / "xdg" / "config", "[ruvo]\n\txdg = default\n");
  write_file(files / "named-system.cfg", "[ruvo]\n\tsystem = named\n");
  write_file(files / "named-global.cfg", "[ruvo]\n\tglobal = named\n");
  write_file(files / "other" / "gitconfig", "[ruvo]\n\tsystem = plain-name\n");
  TestRepo repo;

  struct Case {
    const char* label;
    std::optional<std::string> system, global;
    const char* want_system;  // nullptr: not set
    const char* want_global;
    const char* want_xdg;
  };
  const std::string none = "/dev/null";
  // Naming a global file hides the XDG one too, so "named files" expects no ruvo.xdg, while the
  // case that names just a system file still sees it. An empty name counts as set and, like
  // /dev/null, gives a level with no values.
  const Case cases[] = {
      {"defaults", std::nullopt, std::nullopt, "default", "default", "default"},
      {"named files", (files / "named-system.cfg").string(), (files / "named-global.cfg").string(), "named", "named",
       nullptr},
      {"file called gitconfig", (files / "other" / "gitconfig").string(), std::nullopt, "plain-name", "default",
       "default"},
      {"/dev/null", none, none, nullptr, nullptr, nullptr},
      {"empty", std::string(), std::string(), nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Left set to a true value, this variable would hide the system file in every case.
    unsetenv("GIT_CONFIG_NOSYSTEM");
    // All three defaults are laid down again in each round, since the call below may have replaced
    // them in the round before.
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, (files / "default-system").c_str());
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, (files / "home").c_str());
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG, (files / "xdg").c_str());
    c.system ? setenv("GIT_CONFIG_SYSTEM", c.system->c_str(), 1) : unsetenv("GIT_CONFIG_SYSTEM");
    c.global ? setenv("GIT_CONFIG_GLOBAL", c.global->c_str(), 1) : unsetenv("GIT_CONFIG_GLOBAL");
    git::honour_git_config_environment();
    const auto want = [](const char* value) { return value ? std::optional<std::string>(value) : std::nullopt; };
    EXPECT_EQ(libgit2_value(repo, "ruvo.system"), want(c.want_system));
    EXPECT_EQ(libgit2_value(repo, "ruvo.global"), want(c.want_global));
    EXPECT_EQ(libgit2_value(repo, "ruvo.xdg"), want(c.want_xdg));

    // git itself agrees, given the same defaults.
    std::vector<std::string> command = {"env", "-u", "GIT_CONFIG_NOSYSTEM",
                                        "HOME=" + (files / "home").string(),
                                        "XDG_CONFIG_HOME=" + files.path().string(),
                                        "GIT_CONFIG_SYSTEM=" + (c.system ? *c.system : (files / "default-system" / "gitconfig").string())};
    // Added only when the case names a file: an empty assignment would count as set and hide the
    // default global file.
    if (c.global) command.push_back("GIT_CONFIG_GLOBAL=" + *c.global);
    // ruvo.xdg is not asked of git: it would look for git/config below XDG_CONFIG_HOME, and the
    // test writes no such file there.
    for (const char* key : {"ruvo.system", "ruvo.global"}) {
      // A copy per key, because the words appended below would otherwise pile up and the second
      // command would contain the first.
      auto with_key = command;
      for (const char* word : {"git", "-C"}) with_key.emplace_back(word);
      with_key.push_back(repo.path().string());
      for (const char* word : {"config", "--get"}) with_key.emplace_back(word);
      with_key.emplace_back(key);
      EXPECT_EQ(trimmed(run_command(with_key).out),
                std::string(want(key == std::string("ruvo.system") ? c.want_system : c.want_global).value_or("")))
          << key;
    }
  }
}

}  // namespace
}  // namespace ruvo::testing
