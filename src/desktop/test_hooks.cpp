/*
 * Lets an outside process steer and watch the running shell through environment variables,
 * standard input and standard output. A detached reader thread parses each input line, emits
 * events itself and hands the remaining actions to the main thread. Reports leave as single
 * prefixed lines. Only the functions that read the settings and choose the page loader check the
 * switch; the ones that install hooks act whenever they are called, so their caller has to check
 * it.
 */
#include "desktop/test_hooks.hpp"

#include <gdk/gdkx.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "desktop/main_thread.hpp"
#include "desktop/shell_app.hpp"
#include "platform/page_files.hpp"
#include "base/result.hpp"

namespace ruvo::desktop {
namespace {

bool hooks_enabled() {
  const char* flag = std::getenv("RUVO_TEST_HOOKS");
  // Only the exact text "1" counts; "true" or "01" leaves the hooks off.
  return flag != nullptr && std::string_view(flag) == "1";
}

gboolean on_test_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_json(message, 0);
  // A message that cannot be turned into JSON still prints a line, with a default Json value.
  print_test_report(text != nullptr ? parse_outside_json(text, "").value_or(Json()) : Json());
  g_free(text);
  // The page's postMessage promise stays pending until a reply arrives; the null value settles it.
  JSCValue* done = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, done);
  g_object_unref(done);
  return TRUE;
}

void handle_control_line(ShellApp& app, const Json& line) {
  if (auto emit = line.find("emit"); emit != line.end() && emit->is_string()) {
    // Deliberately on this reader thread: events come from worker threads in real use too.
    app.event_sink()->emit(emit->get<std::string>(), line.value("payload", Json()));
  }
  // The line is captured by value because the reader's variable ends with its loop pass. The shell
  // is looked up on the main thread, where it may already be gone.
  run_on_main([line] {
    auto* current = ShellApp::current();
    if (current == nullptr) return;
    if (auto menu = line.find("menu"); menu != line.end() && menu->is_string()) {
      on_tray_menu_event(*current, menu->get<std::string>());
    }
    if (auto tray = line.find("tray"); tray != line.end() && tray->is_string()) {
      static const std::pair<const char*, TrayIconEvent> events[] = {{"click", TrayIconEvent::click},
                                                                     {"double_click", TrayIconEvent::double_click},
                                                                     {"enter", TrayIconEvent::enter},
                                                                     {"move", TrayIconEvent::move},
                                                                     {"leave", TrayIconEvent::leave}};
      // An unknown name matches no entry, so nothing happens, yet the line's "id" is still
      // acknowledged.
      for (const auto& [name, event] : events) {
        if (*tray == name) on_tray_icon_event(*current, event);
      }
    }
    if (line.value("hide", false)) {
      if (GtkWindow* window = current->get_main_window()) gtk_widget_hide(GTK_WIDGET(window));
    }
    // This comes last so that the ack follows the line's other actions: {"menu": "show", "id": 7}
    // shows the window, syncs, then reports {"ack": 7}.
    if (auto id = line.find("id"); id != line.end()) {
      // A round trip first: by the ack, the display server has carried out what the line asked of it.
      if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
      print_test_report(Json{{"ack", *id}});
    }
  });
}

}  // namespace

TestHooks read_test_hooks() {
  TestHooks hooks;
  hooks.enabled = hooks_enabled();
  if (!hooks.enabled) return hooks;
  if (const char* error = std::getenv("RUVO_TEST_WATCHER_STOP_ERROR"); error != nullptr && *error != '\0') {
    // The text is copied into the closure, which runs at shutdown, long after the environment was
    // read.
    hooks.watcher_stop = [text = std::string(error)](fs_watcher::FileWatcher&) -> ruvo::Result<void, std::string> {
      return std::unexpected(text);
    };
  }
  return hooks;
}

std::optional<platform::AssetLoader> test_page_loader() {
  // The switch is checked here too, so the folder variable alone has no effect.
  if (!hooks_enabled()) return std::nullopt;
  const char* dir = std::getenv("RUVO_TEST_PAGE_DIR");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return platform::AssetLoader([root = std::filesystem::path(dir)](std::string_view path) {
    return platform::load_page_file(root, path);
  });
}

void install_test_page_hooks(ShellApp&, WebKitUserContentManager* content) {
  // Connected before the name is registered, so no message can arrive without a listener. The
  // signal detail must equal the registered name.
  g_signal_connect(content, "script-message-with-reply-received::ruvoTest", G_CALLBACK(on_test_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ruvoTest", nullptr);
}

void keep_off_the_network(WebKitWebContext* context) {
  // The null second argument lists no hosts that bypass the proxy.
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new("http://127.0.0.1:9", nullptr);
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                         WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  webkit_network_proxy_settings_free(proxy);
}

void report_page_loads(WebKitWebView* view) {
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                     // WebKit also signals this state after a failed load, so the report means
                     // that loading ended, not that it succeeded.
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     const char* uri = webkit_web_view_get_uri(v);
                     print_test_report(Json{{"loaded", uri != nullptr ? uri : ""}});
                   }),
                   nullptr);
}

void start_test_control(ShellApp& app) {
  if (GtkWindow* window = app.get_main_window()) {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    // A window that is not realised yet has no native window, and one on another backend has no X
    // id; neither is reported.
    if (native != nullptr && GDK_IS_X11_WINDOW(native)) {
      print_test_report(Json{{"window", static_cast<std::uint64_t>(gdk_x11_window_get_xid(native))}});
    }
  }
  // getline blocks until input arrives or closes, so joining this thread could hold up the exit.
  std::thread([&app] {
    std::string text;
    while (std::getline(std::cin, text)) {
      Json line = parse_outside_json(text, "").value_or(Json());
      // Unparsable text and JSON that is not an object, such as [1], are skipped without an ack,
      // and reading goes on.
      if (line.is_object()) handle_control_line(app, line);
    }
  }).detach();
}

void print_test_report(const Json& report) {
  const std::string line = "RUVO-TEST " + page_json_text(report) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Standard output is fully buffered when it is a pipe; without the flush a waiting reader would
  // not see the report.
  std::fflush(stdout);
}

}  // namespace ruvo::desktop
