// The desktop shell (window, page, status-bar menu) is built on GTK and WebKit in this folder.
#include <cstdio>

#include "app_state.hpp"
#include "runtime/mode.hpp"

namespace ruvo::runtime {

int run_desktop(int, char**) {
  auto state = start_desktop_backend();
  std::fprintf(stderr, "Error: the desktop shell is not available yet\n");
  return 1;
}

}  // namespace ruvo::runtime
