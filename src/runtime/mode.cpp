/*
 * Chooses between command-line and desktop start, and sets up logging before the desktop state is
 * created.
 */
#include "runtime/mode.hpp"

#include <cstdio>
#include <cstdlib>

#include "app_state.hpp"
#include "runtime/logging.hpp"

namespace ruvo::runtime {

Mode select_mode(const std::vector<std::string>& args) {
  // The first argument is skipped: {"x", "cli"} gives cli, while {"cli"} alone gives desktop.
  return args.size() >= 2 && args[1] == "cli" ? Mode::cli : Mode::desktop;
}

std::shared_ptr<AppState> start_desktop_backend() {
  const char* filter = std::getenv("RUVO_LOG");
  const char* no_color = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset, so colour stays on.
  const bool color = no_color == nullptr || *no_color == '\0';
  if (auto installed = log::install(filter != nullptr ? filter : "", color); !installed) {
    std::fprintf(stderr, "Unable to install global subscriber: %s\n", installed.error().c_str());
    std::exit(101);
  }
  log::info("ruvo_vevudo", "Starting Ruvo Desktop Application");
  return AppState::create();
}

}  // namespace ruvo::runtime
