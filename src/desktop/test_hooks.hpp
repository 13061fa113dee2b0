#pragma once
// Test-only controls of the real program, inert unless RUVO_TEST_HOOKS=1 is set:
//   RUVO_TEST_PAGE_DIR=<folder>        serve the page from a folder instead of the built-in table
//   RUVO_TEST_WATCHER_STOP_ERROR=<text> the file watcher's stop fails with this text during shutdown
//   a page script may post to window.webkit.messageHandlers.ruvoTest; each message is printed on standard output
//   as "RUVO-TEST <json>"
//   standard input takes JSON lines: {"emit": name, "payload": value} emits an event from the reading (non-main)
//   thread; {"menu": id}, {"tray": "click"|"double_click"|"enter"|"move"|"leave"} and {"hide": true} act on the
//   main thread; a line's "id" comes back as {"ack": id} once it has been handled and the X server has
//   carried out its requests.
//   the network is out of reach (every request goes to a closed loopback proxy)
//   {"window": xid} and {"loaded": uri} are reported when the window is up and when a page has loaded.
#include <webkit2/webkit2.h>

#include <optional>

#include "base/json.hpp"
#include "platform/embedded_assets.hpp"

namespace ruvo::desktop {

class ShellApp;   // desktop/shell_app.hpp
struct TestHooks;  // desktop/shell_app.hpp

TestHooks read_test_hooks();
// The test page folder's loader, or none when the built-in table is served.
std::optional<platform::AssetLoader> test_page_loader();
void install_test_page_hooks(ShellApp& app, WebKitUserContentManager* content);
// Sends every network request to a closed loopback port, so that a page under test never reaches the network.
void keep_off_the_network(WebKitWebContext* context);
// Reports {"loaded": uri} each time the view finishes loading a page.
void report_page_loads(WebKitWebView* view);
// Starts the standard-input reader and reports the main window's X id.
void start_test_control(ShellApp& app);
void print_test_report(const Json& report);

}  // namespace ruvo::desktop
