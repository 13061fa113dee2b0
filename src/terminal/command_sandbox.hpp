#pragma once
// The sandbox of the assistant's commands: bubblewrap (`bwrap`) runs `sh -c <line>` with the whole file system
// read-only but for the open repository (with its git folders) and a private /tmp, with the home folder's secrets
// masked, no network, no session or system bus, its own /proc and process namespace, and an environment built from
// an allow-list. The terminal panel's commands never go through here: the user typed them.
//
// There is no way around it: where bwrap is missing or cannot start (user namespaces switched off), the command
// fails with a sentence that says so, and nothing runs unconfined.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ruvo::terminal {

// The program, found on the application's PATH.
inline constexpr const char* kSandboxProgram = "bwrap";

// What a command in the sandbox can touch beyond reading the rest of the system. Paths are canonical.
struct SandboxPlan {
  std::vector<std::string> writable;        // the repository and its git folders
  std::vector<std::string> kept_read_only;  // inside the writable ones: what git runs code from (hooks, config)
  std::vector<std::string> masked_folders;  // replaced by an empty folder
  std::vector<std::string> masked_files;    // replaced by an empty file
};

// The plan for a command run in `repository` (the folder the command starts in), read from this process's HOME and
// XDG_* variables and from the file system: only secrets that exist are masked.
SandboxPlan plan_sandbox(const std::string& repository);

// The variables the sandboxed command starts with: PATH, HOME, LANG, LC_*, TERM, TZ, USER and SHELL as this process
// has them, and TMPDIR pointing at the private /tmp. Nothing else passes, whatever its name or value.
std::vector<std::pair<std::string, std::string>> sandbox_environment();

// bwrap's arguments that run `sh -c command` in `cwd` under `plan`.
std::vector<std::string> sandbox_arguments(const SandboxPlan& plan, const std::string& command, const std::string& cwd,
                                           const std::vector<std::pair<std::string, std::string>>& environment);

// The sentence for bwrap that could not be started at all (`os_error`: the system's text for why).
std::string sandbox_missing_sentence(bool not_found, const std::string& os_error);

// bwrap's own failure to set the sandbox up (it then writes "bwrap: ..." first on standard error and exits with 1,
// before the command ever ran): the sentence for it, or none when the run looks like the command's own.
std::optional<std::string> sandbox_start_failure(int code, std::string_view err);

// Whether a failed command's output reads like a failed name lookup or connection, which without network access in
// the sandbox is the likely reason.
bool looks_like_network_failure(std::string_view out, std::string_view err);

// What the assistant's command tool adds to such a result, so that the model can tell the user.
inline constexpr const char* kNoNetworkNote =
    "Commands run in a sandbox without network access, which is the likely reason this one failed. Tell the user; "
    "they can run it themselves in the terminal panel.";

}  // namespace ruvo::terminal
