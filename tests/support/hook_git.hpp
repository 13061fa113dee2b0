#pragma once
// A `git` put first on PATH that claims a chosen version (2.43.0 unless told otherwise) and runs
// `hook run --ignore-missing --to-stdin=F pre-push -- R U` as Git 2.43 does: the hook that
// `rev-parse --git-path hooks/pre-push` names, run in the work tree with F as its input and R U as its arguments, and
// success when there is none. It keeps a copy of F, F's permission bits and the hook's arguments for the test. Every
// other call goes to the real git.
#include <optional>
#include <string>
#include <vector>

#include "support/fake_git.hpp"
#include "support/test_env.hpp"

namespace ruvo::testing {

class HookRunningGit {
 public:
  HookRunningGit();
  HookRunningGit(const HookRunningGit&) = delete;
  HookRunningGit& operator=(const HookRunningGit&) = delete;

  // What `git --version` prints and its exit status.
  void set_version(const std::string& output, int status = 0) const;
  // The last hook run's input (empty when no hook run was asked for since the last forget()).
  std::string input() const;
  std::string input_mode() const;  // permission bits in octal, e.g. "600"
  std::string input_path() const;
  std::vector<std::string> hook_args() const;  // R and U
  bool hook_run_asked() const;
  void forget() const;

 private:
  TempDir dir_;
  std::optional<PathPrefix> path_;
};

// Writes `script` as the repository's executable pre-push hook (under .git/hooks).
void install_pre_push_hook(const TestRepo& repo, const std::string& script);

}  // namespace ruvo::testing
