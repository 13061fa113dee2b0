/*
 * Moves the callable to the heap so it outlives the caller's frame; GLib's destroy notifier frees
 * it afterwards.
 */
#include "desktop/main_thread.hpp"

#include <glib.h>

namespace ruvo::desktop {

void run_on_main(std::function<void()> work) {
  auto* job = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source keeps queued work from running again.
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace ruvo::desktop
