#pragma once
// The one place where the `git` program is started: "-C <work tree>", a scrubbed environment (no variable can point
// git at another repository), stdin from /dev/null, both output streams captured completely.
//
// Language: text that is shown to the user as git wrote it (error messages) keeps the user's locale; output that the
// program reads (GitText::parsed) is produced with LC_ALL=C and without LANGUAGE, so a translated git can never
// change what is parsed.
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git/git_error.hpp"
#include "git/handles.hpp"

namespace ruvo::git {

struct GitOutput {
  int exit_code = -1;  // -1 when git ended by a signal
  std::string out;
  std::string err;
  bool success() const { return exit_code == 0; }
};

using EnvVar = std::pair<std::string, std::string>;

// The variables every git child loses: they could point it at another repository, object store or ref namespace.
const std::vector<std::string>& git_location_variables();

// What the output is for: shown as it is (the user's language) or read by the program (the C locale).
enum class GitText { shown, parsed };

// The answer of a git run that the application's shutdown ended (with the hooks and helpers git had started).
inline constexpr const char* kGitStoppedSentence = "Git was stopped because the application is shutting down";

// Fails only when git cannot be started ("Could not start Git: {}") or the application's shutdown ended it.
GitResult<GitOutput> git_command_output(const std::string& workdir, const std::vector<std::string>& args,
                                        const std::optional<EnvVar>& extra_env = std::nullopt,
                                        GitText text = GitText::shown);

// The same with any number of variables set for the child.
GitResult<GitOutput> git_command_output_with_env(const std::string& workdir, const std::vector<std::string>& args,
                                                 const std::vector<EnvVar>& extra_env, GitText text = GitText::shown);

// Starts git in a session of its own that neither the command nor the application's end touches, as git starts its
// own background maintenance; its output is dropped and a detached thread reaps it. Fails only when git cannot be
// started.
GitResult<void> start_detached_git(const std::string& workdir, const std::vector<std::string>& args);
// Waits until every git start_detached_git started, and every check start_auto_maintenance began, has ended (for
// tests).
void wait_for_detached_git();

// `args` after "-c maintenance.auto=false", which keeps git's automatic maintenance out of a command that would run
// it inside itself (a commit, a rebase, the continue of a rebase, merge, cherry-pick or revert, a rebase's abort):
// a kill of the program would cut it short there. The caller starts it afterwards (start_auto_maintenance).
std::vector<std::string> without_auto_maintenance(std::initializer_list<std::string> args);

// The automatic maintenance that `git commit` would have run: unless the configuration turns it off
// ("maintenance.auto" false, as git itself reads it), starts `git maintenance run --auto --quiet` in the work tree,
// detached (start_detached_git): the command answers without waiting for it, and neither its end nor a kill of the
// program cuts the maintenance short. The setting is read on a thread of its own, after the call has returned: in
// process, or by `git config` where git may read configuration libgit2 does not (settings handed down through the
// environment, "hasconfig:" includes). Failures are only logged, as `git commit` ignores them too: the work it
// follows is complete either way.
void start_auto_maintenance(const std::string& worktree);

// Trimmed stdout on success; otherwise trimmed stderr, else trimmed stdout, else "Git command failed".
GitResult<std::string> run_git(const std::string& workdir, const std::vector<std::string>& args,
                               GitText text = GitText::shown);
// run_git with variables set for the child (e.g. editors switched off for a command that could start one).
GitResult<std::string> run_git_with_env(const std::string& workdir, const std::vector<std::string>& args,
                                        const std::vector<EnvVar>& extra_env, GitText text = GitText::shown);

// "rev-parse --verify --end-of-options <rev>^{commit}"; a revision starting with "-" is still a revision.
GitResult<std::string> resolve_commit_with_git(const std::string& workdir, const std::string& revision);

// Parent ids as 40 lowercase hex digits, first parent first; empty for a root commit.
std::vector<std::string> commit_parent_ids(const git_commit* commit);

}  // namespace ruvo::git
