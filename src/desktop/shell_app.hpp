#pragma once
// The desktop shell: the one window labelled "main" with its WebKit view showing the page from the app origin, the
// page bridge, the status-bar menu and the exit handling. Lives on the GTK main thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/event_sink.hpp"
#include "platform/page_lifetime.hpp"
#include "desktop/shell_settings.hpp"
#include "app/shutdown.hpp"
#include "base/result.hpp"

namespace ruvo::desktop {

// Everything the shell is built from; assembled once at start-up.
struct ShellContext {
  platform::AppIdentity identity;
  WindowSettings window;
  std::string content_security_policy;
  std::string bridge_script;
  platform::AssetLoader assets;
};

ShellContext build_shell_context();

// Test-only behaviour, switched on by RUVO_TEST_HOOKS=1 (see test_hooks.cpp).
struct TestHooks {
  bool enabled = false;
  app::WatcherStop watcher_stop;  // empty: the watcher's own stop
};

class TrayMenu;

class ShellApp {
 public:
  ShellApp(std::shared_ptr<app::AppState> state, ShellContext context, TestHooks hooks);
  ~ShellApp();
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  // The running shell, or none (main thread only).
  static ShellApp* current();

  // Opens the display, creates the window and runs the setup hook; the error says why the shell cannot be built.
  ruvo::Result<void, std::string> build();
  // Runs the event loop until an exit is requested, then the exit handling; returns the exit code.
  int run();

  // The window labelled "main", or none once it is gone.
  GtkWindow* get_main_window() const;
  WebKitWebView* main_view() const { return view_; }
  // Asks the event loop to end with `code`; the first request wins.
  void request_exit(int code);

  // Calls the page's event function (main thread).
  void deliver_event(const std::string& name, const std::string& payload_json);
  // One part of a large answer to the page's call `call` (see platform/page_bridge.hpp); main thread only.
  void deliver_answer_part(const std::string& call, const std::string& text);

  const std::shared_ptr<platform::EventSink>& event_sink() const { return sink_; }
  const ShellContext& context() const { return context_; }
  const TestHooks& hooks() const { return hooks_; }

 private:
  // Calls a function of the page's bridge (`body`, see platform/page_bridge.hpp) with text arguments, unless the view
  // has left the app's page.
  void call_page_function(const std::string& body,
                          std::initializer_list<std::pair<const char*, const std::string&>> arguments);
  static void on_app_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_window_destroyed(GtkWidget*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  void handle_bridge_message(JSCValue* message, WebKitScriptMessageReply* reply);
  bool view_shows_app_origin() const;
  void on_exit_event();

  std::shared_ptr<app::AppState> state_;
  commands::Dispatcher dispatcher_;
  ShellContext context_;
  TestHooks hooks_;
  std::shared_ptr<platform::EventSink> sink_;
  // The page now shown; calls it makes get its token, and a reload or the window's end fires it.
  platform::PageLifetime page_life_;
  WebKitWebContext* web_context_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<TrayMenu> tray_;
  std::optional<int> exit_code_;
  bool loop_running_ = false;
};

// The setup hook: shows and focuses the main window, then installs the status-bar menu. Never fails.
void setup_app(ShellApp& app, std::unique_ptr<TrayMenu>& tray);

// Menu choices: "show" shows the main window without focusing it, "quit" ends the application with 0, anything else
// does nothing.
void on_tray_menu_event(ShellApp& app, std::string_view id);

enum class TrayIconEvent { click, double_click, enter, move, leave };
// A click on the status-bar item shows and focuses the main window; other pointer events do nothing.
void on_tray_icon_event(ShellApp& app, TrayIconEvent event);

}  // namespace ruvo::desktop
