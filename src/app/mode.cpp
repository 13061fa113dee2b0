/*
 * Picks the text chat or the window from the arguments, sets up logging and account access before
 * the desktop state is built, and runs the desktop itself from a shared module loaded at run time.
 */
#include "app/mode.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>

#include "app/app_state.hpp"
#include "auth/account_session.hpp"
#include "log/logging.hpp"

namespace ruvo::app {

Mode select_mode(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[1] == "cli" ? Mode::cli : Mode::desktop;
}

std::shared_ptr<AppState> start_desktop_backend() {
  const char* filter = std::getenv("RUVO_LOG");
  const char* no_color = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset, so NO_COLOR= keeps the colours while NO_COLOR=0 turns them
  // off.
  const bool color = no_color == nullptr || *no_color == '\0';
  if (auto installed = log::install(filter != nullptr ? filter : "", color); !installed) {
    std::fprintf(stderr, "Unable to install global subscriber: %s\n", installed.error().c_str());
    std::exit(101);
  }
  log::info("ruvo_vevudo", "Starting Ruvo Desktop Application");
  // The AI client takes its gateway tokens from the account session.
  auth::install_account_session_access();
  return AppState::create();
}

int load_and_run_desktop(int argc, char** argv) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto module = (ec ? std::filesystem::path(".") : exe.parent_path()) / "libruvo-desktop.so";
  // RTLD_NOW resolves the module's functions during the load, so a missing one is reported here
  // with status 1 instead of ending the program later, when it is first called.
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "Error: %s\n", dlerror());
    return 1;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(dlsym(handle, kDesktopEntryPoint));
  if (entry == nullptr) {
    std::fprintf(stderr, "Error: %s\n", dlerror());
    return 1;
  }
  return entry(argc, argv);  // the module stays loaded until the process ends
}

}  // namespace ruvo::app
