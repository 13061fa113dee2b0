#pragma once
// One shell command line run to its end: `sh -c <line>` in a given folder, both output streams captured (bounded),
// a time limit, and the outcome as text for the terminal panel and the assistant's command tool.
//
// Every call is a fresh `sh`; nothing carries over between calls. The shell runs contained
// (platform::ProcessOptions::contain_descendants): when the call returns, every process the command started has
// ended, whatever it did to its group, session or environment (background jobs, setsid, a double fork, env -i). A
// time-out or a stop ends them at once; background jobs still holding the output pipes after the shell has exited
// get the drain grace first. Standard input is /dev/null: a command must not read the application's own input (the
// command-line chat reads its lines there) or wait on a terminal.
//
// Blocking: the caller's thread serves the command for its whole life (at most the limit plus the drain grace).
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace ruvo::terminal {

inline constexpr std::chrono::milliseconds kCommandTimeLimit{30'000};
// Bytes kept of each stream; the rest is read and dropped, so the command still runs to its end.
inline constexpr std::size_t kCaptureLimit = 4 * 1024 * 1024;
// How long the pipes are still read after the shell has exited while a process it started holds them.
inline constexpr std::chrono::milliseconds kDrainGrace{500};

// Whether the command runs as the user with the application's whole environment (what the user types in the
// terminal panel) or inside the assistant's sandbox (terminal/command_sandbox.hpp: what the model chose to run).
enum class Confinement { none, sandboxed };

// What one command gave back. The text is the captured bytes as UTF-8 (invalid sequences as U+FFFD) with the notes
// that say where capture was cut.
struct CommandOutput {
  std::string out;
  std::string err;
  int code = -1;    // exit status; -1 when ended by a signal or killed on time-out
  std::string cwd;  // the folder as it was passed in
};

// The limit the terminal panel and the assistant's command tool use: kCommandTimeLimit unless a test set another.
std::chrono::milliseconds command_time_limit();
// Test code only (no setting or variable reaches it): replaces the limit for commands that start afterwards; none
// restores the default.
void set_test_command_time_limit(std::optional<std::chrono::milliseconds> limit);

// The page's record: keys `stdout`, `stderr`, `code`, `cwd` in that order.
Json to_json(const CommandOutput& output);

// Runs `command` verbatim with `sh -c` in `cwd` (used as given: not checked, not made absolute). Fails only when the
// shell cannot be started ("Failed to spawn command: {}"; sandboxed: the sandbox's sentences, which say what to
// install) or served ("Failed to wait on command: {}"); a non-zero status, a time-out or a stop is an outcome. In
// the sandbox a command ended by a signal answers 128 plus its number, as the shell tells it. `time_limit` is exposed for tests; callers keep the default. `stop`
// (the page that asked went away, the application shuts down) kills the command as a time-out does, and its text
// ends with "[command was stopped and killed]".
ruvo::Result<CommandOutput, std::string> run_shell_command(const std::string& command, const std::string& cwd,
                                                            std::chrono::milliseconds time_limit = kCommandTimeLimit,
                                                            Confinement confinement = Confinement::none,
                                                            std::stop_token stop = {});

}  // namespace ruvo::terminal
