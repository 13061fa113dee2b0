// Ruvo Vevudo: a desktop Git client with an AI assistant. "ruvo-vevudo cli" runs the text chat instead of the window.
#include <string>
#include <vector>

#include "app/mode.hpp"
#include "platform/process.hpp"
#include "platform/search_path.hpp"
#include "runtime/allocator.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
  // Commands and tool servers we start run as the same user: they must not read our environment or memory.
  // Neither our lookups nor anything we start may find a program in whatever folder they work in.
  ruvo::platform::keep_absolute_search_path();
  ruvo::platform::keep_process_private();
  ruvo::runtime::set_allocator_limits();
  ruvo::runtime::build_or_exit();
  const std::vector<std::string> args(argv, argv + argc);
  if (ruvo::app::select_mode(args) == ruvo::app::Mode::cli) return ruvo::app::run_cli();
  return ruvo::app::load_and_run_desktop(argc, argv);
}
