#include "desktop/gtk_event_sink.hpp"

#include "desktop/main_thread.hpp"
#include "desktop/shell_app.hpp"

namespace ruvo::desktop {

void GtkEventSink::emit(std::string_view event, const Json& payload) {
  // Text is built here, on the emitting thread; the page call itself must happen on the main thread.
  run_on_main([name = std::string(event), text = page_json_text(payload)] {
    if (auto* app = ShellApp::current()) app->deliver_event(name, text);
  });
}

}  // namespace ruvo::desktop
