#pragma once
// The sandbox of the assistant's commands: bubblewrap (`bwrap`) runs `sh -c <line>` so that a command may change the
// repository's files and read the system's, and nothing else that the program, git or the user's shell will later
// read as instructions, follow as a path, or run:
// - the whole file system is read-only but for the work tree, a private /tmp and /run, and a private empty home
//   folder into which only what builds need is shown (terminal/home_view.hpp);
// - inside the work tree, git's data (terminal/git_data_guard.hpp) and what the shell or this program read or run
//   later (terminal/startup_places.hpp) stay read-only, through terminal/kept_paths.hpp; a work tree that is or holds
//   the home folder or another place of start-up files refuses commands;
// - the home folder's keys and the program's secrets and settings are masked wherever they would still show;
// - no network, no session or system bus, its own /proc and process namespace, no capability, a session of its own,
//   and an environment built from an allow-list;
// - caps on processes, memory and the private folders' sizes (terminal/command_limits.hpp).
// The terminal panel's commands never go through here: the user typed them.
//
// There is no way around it: where bwrap is missing or cannot start (user namespaces switched off), or the
// repository cannot be read, the command fails with a sentence that says so, and nothing runs unconfined.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "terminal/command_limits.hpp"
#include "terminal/home_view.hpp"
#include "terminal/kept_paths.hpp"
#include "terminal/sandbox_lock.hpp"

namespace ruvo::terminal {

// The program, found on the application's PATH.
inline constexpr const char* kSandboxProgram = "bwrap";

// What a command in the sandbox can touch beyond reading the rest of the system. Paths are canonical.
struct SandboxPlan {
  std::string work_tree;                    // writable
  KeptPaths kept;                           // read-only inside it (and git folders outside it), pinned, to make
  std::optional<HomeView> home;             // none: no home folder to hide
  std::vector<std::string> masked_folders;  // replaced by an empty folder
  std::vector<std::string> masked_files;    // replaced by an empty file
  CommandLimits limits;
};

// The plan for a command run in `repository` (the work tree the command starts in), read from this process's HOME,
// XDG_*, PATH and other variables and from the file system. Fails with the sentence that refuses the command.
ruvo::Result<SandboxPlan, std::string> plan_sandbox(const std::string& repository);

// Whether a command under `plan` finds `place` masked: it lies in a masked folder or is a masked file. A mask that
// holds the work tree hides nothing of it, as the work tree is shown over it.
bool plan_masks(const SandboxPlan& plan, const std::string& place);

// The variables the sandboxed command starts with: PATH, HOME, LANG, LC_*, TERM, TZ, USER and SHELL as this process
// has them, and TMPDIR pointing at the private /tmp. Nothing else passes, whatever its name or value.
std::vector<std::pair<std::string, std::string>> sandbox_environment();

// What bwrap is given besides the plan: the copy of the git configuration to show as ~/.gitconfig (a file of ours)
// and the words that start the shell (the caps no control group keeps, terminal/command_limits.hpp).
struct SandboxStart {
  std::optional<std::string> git_config_file;
  std::vector<std::string> limit_words;
};

// bwrap's arguments that run `sh -c command` in `cwd` under `plan`.
std::vector<std::string> sandbox_arguments(const SandboxPlan& plan, const SandboxStart& start,
                                           const std::string& command, const std::string& cwd,
                                           const std::vector<std::pair<std::string, std::string>>& environment);

// One sandboxed command at a time, from its plan to the undoing of what was made for it, within this process and
// across the program's processes (terminal/sandbox_lock.hpp): removing a folder made as one command's mount point,
// or a link swapped in by one command while another is planned, would undo the other's keeping (a mount point
// removed in one namespace is unmounted in all).
class SandboxTurn {
 public:
  // Waits until no other sandboxed command holds the turn; none when `stop` is requested first. Fails with the
  // sentence of terminal/sandbox_lock.hpp.
  static ruvo::Result<std::optional<SandboxTurn>, std::string> take(std::stop_token stop);

  SandboxTurn(SandboxTurn&& other) noexcept
      : held_(std::exchange(other.held_, false)), lock_(std::exchange(other.lock_, std::nullopt)) {}
  SandboxTurn& operator=(SandboxTurn&&) = delete;
  SandboxTurn(const SandboxTurn&) = delete;
  SandboxTurn& operator=(const SandboxTurn&) = delete;
  // Removes what was made for the command, then hands the turn on.
  ~SandboxTurn();

  const SandboxLock& lock() const { return *lock_; }

 private:
  SandboxTurn() = default;
  bool held_ = false;
  std::optional<SandboxLock> lock_;
};

// One command's sandbox, ready to start: the program to run with its arguments and environment, and what exists
// outside the sandbox only while the command runs (the folders made as mount points and the copy of the git
// configuration, made through the turn's lock and removed with it; the control group, removed when this object
// goes). Prepared and run while holding `turn`.
class PreparedSandbox {
 public:
  static ruvo::Result<PreparedSandbox, std::string> prepare(const SandboxTurn& turn, const std::string& command,
                                                            const std::string& cwd);

  PreparedSandbox(PreparedSandbox&& other) noexcept = default;
  PreparedSandbox& operator=(PreparedSandbox&&) = delete;
  PreparedSandbox(const PreparedSandbox&) = delete;
  PreparedSandbox& operator=(const PreparedSandbox&) = delete;
  ~PreparedSandbox() = default;

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  const std::vector<std::pair<std::string, std::string>>& environment() const { return environment_; }

 private:
  PreparedSandbox() = default;

  std::string program_;
  std::vector<std::string> arguments_;
  std::vector<std::pair<std::string, std::string>> environment_;
  std::optional<CommandCgroup> cgroup_;
};

// The sentence for bwrap that could not be started at all (`os_error`: the system's text for why).
std::string sandbox_missing_sentence(bool not_found, const std::string& os_error);

// bwrap's own failure to set the sandbox up (it then writes "bwrap: ..." first on standard error and exits with 1,
// before the command ever ran), or the command's failure to enter its control group: the sentence for it, or none
// when the run looks like the command's own.
std::optional<std::string> sandbox_start_failure(int code, std::string_view err);

// Whether a failed command's output reads like a failed name lookup or connection, which without network access in
// the sandbox is the likely reason.
bool looks_like_network_failure(std::string_view out, std::string_view err);

// What the assistant's command tool adds to such a result, so that the model can tell the user.
inline constexpr const char* kNoNetworkNote =
    "Commands run in a sandbox without network access, which is the likely reason this one failed. Tell the user; "
    "they can run it themselves in the terminal panel.";

// Whether a failed command's output reads like git refused to write its own data, which is read-only in the sandbox.
bool looks_like_git_data_write(std::string_view out, std::string_view err);

inline constexpr const char* kGitDataReadOnlyNote =
    "Commands can read git's data (git status, log, diff and show work) but not change it: staging, committing, "
    "switching branches, stashing and changing git's configuration fail in the sandbox. Tell the user to stage and "
    "commit from the window.";

}  // namespace ruvo::terminal
