#pragma once
// Shared test fixtures: an isolated home for git and libgit2, temporary folders, and repositories made with the real
// `git` (fixed identity and dates).
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace ruvo::testing {

namespace fs = std::filesystem;

// The isolated home every test runs in (HOME, XDG_CONFIG_HOME, XDG_DATA_HOME point below it).
const fs::path& test_home();

// A folder removed with everything in it when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  // A folder in `base` instead of /tmp (a home folder that a sandbox's private /tmp would not hide anyway).
  explicit TempDir(const fs::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

struct CommandOutput {
  int status = -1;  // exit code, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs a program (found on PATH) with arguments, no shell; stdin is /dev/null.
CommandOutput run_command(const std::vector<std::string>& argv, const fs::path& cwd = {});

void write_file(const fs::path& path, const std::string& content);
// Writes a script and makes it executable (a hook, a fake program).
void make_executable(const fs::path& path, const std::string& script);
// Drops trailing line feeds and carriage returns (command output).
std::string trimmed(std::string text);
std::string read_file(const fs::path& path);

// A repository made with `git init`, user.name/user.email set in its config.
class TestRepo {
 public:
  explicit TestRepo(const std::string& initial_branch = "main");
  const fs::path& path() const { return dir_.path(); }
  // The work tree with a trailing "/" as libgit2 reports it (symbolic links resolved).
  std::string workdir() const;
  // Runs git -C <repo> args...; fails the test when git fails.
  std::string git(std::initializer_list<std::string> args) const;
  std::string git(const std::vector<std::string>& args) const;
  CommandOutput try_git(const std::vector<std::string>& args) const;
  void write(const fs::path& rel, const std::string& content) const;
  std::string read(const fs::path& rel) const;
  // Stages everything and commits; returns the new HEAD id.
  std::string commit_all(const std::string& message) const;

 private:
  TempDir dir_;
};

}  // namespace ruvo::testing
