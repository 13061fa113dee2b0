// Desktop mode: the backend prelude, the shell context built on its own thread, the window and the event loop.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/app_state.hpp"
#include "desktop/gtk_folder_picker.hpp"
#include "desktop/gtk_save_panel.hpp"
#include "desktop/shell_app.hpp"
#include "desktop/test_hooks.hpp"
#include "platform/page_bridge.hpp"
#include "app/mode.hpp"

namespace ruvo::desktop {

ShellContext build_shell_context() {
  ShellContext context{platform::app_identity(), main_window_settings(),
                       std::string(platform::content_security_policy()), platform::webkit_bridge_script(),
                       [](std::string_view path) { return platform::load_embedded_asset(path); }};
  if (auto page = test_page_loader()) context.assets = std::move(*page);
  return context;
}

namespace {

// The context is assembled on a thread with an 8 MiB stack; every failure around it ends the process with 101.
ShellContext build_context_on_large_stack() {
  struct Job {
    std::optional<ShellContext> context;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        try {
          static_cast<Job*>(data)->context = build_shell_context();
        } catch (...) {
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s (os error %d)\n", std::strerror(rc), rc);
    std::exit(101);
  }
  if ((rc = pthread_join(thread, nullptr)) != 0) {
    std::fprintf(stderr, "failed to join thread: %s (os error %d)\n", std::strerror(rc), rc);
    std::exit(101);
  }
  if (!job.context) {
    std::fprintf(stderr, "the generated shell context panicked during creation\n");
    std::exit(101);
  }
  return std::move(*job.context);
}

// The desktop mode's window and event loop; returns the process exit status.
int run_desktop(int, char**) {
  auto state = app::start_desktop_backend();
  // The folder dialog is created on the main thread on behalf of pick_folder.
  platform::install_folder_picker(std::make_shared<GtkFolderPicker>());
  // The save panel likewise, for the verified update download.
  platform::install_save_panel(std::make_shared<GtkSavePanel>());
  auto hooks = read_test_hooks();
  auto context = build_context_on_large_stack();

  ShellApp app(std::move(state), std::move(context), hooks);
  if (auto built = app.build(); !built) {
    std::fprintf(stderr, "Error: %s\n", built.error().c_str());
    return 1;
  }
  if (hooks.enabled) start_test_control(app);
  const int code = app.run();
  // Threads of the runtime may still run commands that nobody waits for: end here, as the event loop would.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace
}  // namespace ruvo::desktop

// The entry point the program looks up after loading this module.
extern "C" __attribute__((visibility("default"))) int ruvo_run_desktop(int argc, char** argv) {
  return ruvo::desktop::run_desktop(argc, argv);
}
