#pragma once
// Start-up: which of the two modes the command line selects, and the desktop prelude shared by both shells.
#include <memory>
#include <string>
#include <vector>

namespace ruvo::app {

struct AppState;

enum class Mode { desktop, cli };

// Only an exact first argument "cli" selects the command-line chat; later arguments are ignored.
Mode select_mode(const std::vector<std::string>& args);

// Desktop start-up before the window exists: installs logging (filter from RUVO_LOG, colours unless NO_COLOR is
// non-empty), logs the start line and builds the application state. Exits with status 101 when logging cannot be
// installed.
std::shared_ptr<AppState> start_desktop_backend();

// Runs the command-line chat on standard input and output; always returns 0.
int run_cli();

// Loads the desktop module from the program's folder and runs its desktop mode. A module that cannot be loaded means
// the shell application cannot be built: "Error: {}" on standard error and status 1.
int load_and_run_desktop(int argc, char** argv);

// The module's entry point, looked up by this name.
inline constexpr const char* kDesktopEntryPoint = "ruvo_run_desktop";

}  // namespace ruvo::app
