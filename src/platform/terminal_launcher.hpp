#pragma once
// Opens the user's terminal emulator on a folder: the first available of $TERMINAL, x-terminal-emulator (Debian's
// choice of the system's default), gnome-terminal, konsole, xfce4-terminal and xterm, started with the folder as its
// working directory and no arguments.
//
// The emulator runs in a session of its own (it outlives the application and a Ctrl-C in the terminal the application
// was started from never reaches it), with standard input on /dev/null and the application's output streams. It is
// not waited for: a detached thread waits for that one pid and reaps it when the user closes it, so no zombie is left
// and nothing ever waits for any other child.
#include <sys/types.h>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include "base/result.hpp"

namespace ruvo::platform {

inline constexpr std::array<const char*, 5> kTerminalEmulators = {"x-terminal-emulator", "gnome-terminal", "konsole",
                                                                   "xfce4-terminal", "xterm"};

// Where emulators are looked for: the user's own choice (the TERMINAL variable; unset or empty is none) and the
// folders of the search path (PATH).
struct TerminalSearch {
  std::optional<std::string> preferred;
  std::string path;

  // TERMINAL and PATH as they are now (PATH unset: "/bin:/usr/bin", as the C library's exec functions use).
  static TerminalSearch from_environment();
};

// The program file of the first available emulator: a name holding "/" is taken as a path, any other is searched on
// the path's folders in order (an empty entry is the current folder). Available: an executable file (links followed).
std::optional<std::string> find_terminal_emulator(const TerminalSearch& search);

// Why no terminal was opened: none was found (no error), or the one found could not be started (its error).
struct TerminalLaunchFailure {
  std::error_code start_error;
  bool none_found() const { return !start_error; }
};

// Starts the first available emulator in `directory` and returns its pid without waiting for it.
ruvo::Result<pid_t, TerminalLaunchFailure> open_terminal(const std::string& directory,
                                                          const TerminalSearch& search = TerminalSearch::from_environment());

}  // namespace ruvo::platform
