#pragma once
// A recording `git` put first on PATH: tests see exactly which command lines the program handed to git, and can make
// git fail in chosen words or pass each call on to the real git.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace ruvo::testing {

// Puts a folder first on PATH for the lifetime of the object; the previous value comes back afterwards.
class PathPrefix {
 public:
  explicit PathPrefix(const fs::path& folder);
  ~PathPrefix();
  PathPrefix(const PathPrefix&) = delete;
  PathPrefix& operator=(const PathPrefix&) = delete;

 private:
  std::optional<std::string> saved_;
};

// A `git` program that records each call's arguments. By default it then succeeds with no output.
class RecordingGit {
 public:
  struct Behaviour {
    bool pass_through = false;  // run the real git (found on PATH at construction) after recording
    int exit_code = 0;          // when not passing through (and for answered_by_fake)
    std::string stderr_text;    // written to standard error with that answer
    std::vector<std::string> recorded_env;  // environment variables whose values each call records
    // Calls whose arguments hold one of these runs of words (e.g. "bisect log") are answered by the fake with
    // exit_code and stderr_text even when passing through: a state the real git cannot reach in one repository.
    std::vector<std::string> answered_by_fake;
  };

  RecordingGit();
  explicit RecordingGit(const Behaviour& behaviour);

  const fs::path& folder() const { return dir_.path(); }
  // Every recorded call, oldest first.
  std::vector<std::vector<std::string>> calls() const;
  // The arguments of the latest call (empty when none was made).
  std::vector<std::string> last_args() const;
  // The value a recorded variable had in the latest call; none when it was not set (or no call was made).
  std::optional<std::string> last_env(const std::string& name) const;
  // The path of the latest "-F" message file handed to the fake.
  std::string message_path() const;
  void forget() const;

 private:
  TempDir dir_;
};

// Installs a RecordingGit first on PATH for the lifetime of the object.
class FakeGitOnPath {
 public:
  FakeGitOnPath() : path_(git_.folder()) {}
  explicit FakeGitOnPath(const RecordingGit::Behaviour& behaviour) : git_(behaviour), path_(git_.folder()) {}
  const RecordingGit& git() const { return git_; }
  std::vector<std::vector<std::string>> calls() const { return git_.calls(); }

 private:
  RecordingGit git_;
  PathPrefix path_;
};

// The real git on PATH, looked up before any fake is put first on it.
std::string real_git_on_path();

// Text single-quoted for sh.
std::string shell_quoted(const std::string& text);

}  // namespace ruvo::testing
