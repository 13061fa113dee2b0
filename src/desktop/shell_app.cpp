#include "base/text.hpp"
#include "desktop/shell_app.hpp"

#include <glib-unix.h>
#include <libsoup/soup.h>

#include <csignal>
#include <future>
#include <iterator>
#include <string>
#include <utility>

#include "desktop/gtk_event_sink.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/test_hooks.hpp"
#include "desktop/tray_menu.hpp"
#include "platform/page_bridge.hpp"
#include "platform/url_policy.hpp"
#include "log/logging.hpp"
#include "log/targets.hpp"
#include "runtime/allocator.hpp"
#include "runtime/runtime.hpp"
#include "updates/verified_download.hpp"
#include "base/result.hpp"

namespace ruvo::desktop {
namespace {

ShellApp* g_current = nullptr;

// A signal to end (a logout, `kill`, Ctrl+C in a terminal) ends the program as closing its window does: the shutdown
// sequence ends the children it started. The first one also gives the signals back to their default, so another ends
// the program at once.
constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};
guint g_end_signal_sources[std::size(kEndSignals)] = {};

gboolean on_end_signal(gpointer) {
  for (guint& source : g_end_signal_sources) {
    if (source != 0) g_source_remove(std::exchange(source, 0));
  }
  if (ShellApp* app = ShellApp::current()) app->request_exit(0);
  return G_SOURCE_REMOVE;
}

template <typename T>
struct GFree {
  void operator()(T* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree<char>>;

// A reply the page waits for, answered later on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // The text is freed as soon as the page's value holds its own copy, before that value is copied again to be sent:
  // a large diff's answer (tens of MB) would otherwise be held once more meanwhile.
  void resolve(std::string json_text) {
    JSCValue* value = jsc_value_new_string(context, json_text.c_str());
    std::string().swap(json_text);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    (void)runtime::give_back_memory_after_command();
  }
  // The answer went to the page in `parts` parts (see ShellApp::deliver_answer_part).
  void resolve_parts(std::size_t parts, std::size_t bytes) {
    log::debug(log::targets::desktop, "Answered the page in {} parts ({} bytes)", parts, bytes);
    JSCValue* value = jsc_value_new_number(context, static_cast<double>(parts));
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    (void)runtime::give_back_memory_after_command();
  }
  // Sentences may quote bytes from the repository that are not UTF-8; the page gets replacement characters.
  void reject(const std::string& sentence) {
    webkit_script_message_reply_return_error_message(reply, text::to_utf8_lossy(sentence).c_str());
    (void)runtime::give_back_memory_after_command();
  }
};

// Hands `uri` to the desktop's default application for it and answers the page when that has started (or failed).
void launch_default_for_uri(const std::string& uri, const std::shared_ptr<PendingReply>& pending) {
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<PendingReply>> held(static_cast<std::shared_ptr<PendingReply>*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          (*held)->resolve("null");
        } else {
          (*held)->reject(fmt::format("Could not open the address: {}", error != nullptr ? error->message : "unknown error"));
          if (error != nullptr) g_error_free(error);
        }
      },
      new std::shared_ptr<PendingReply>(pending));
}

std::string data_folder(const char* base) { return std::string(base) + "/" + std::string(platform::app_identity().identifier); }

}  // namespace

ShellApp::ShellApp(std::shared_ptr<app::AppState> state, ShellContext context, TestHooks hooks)
    : state_(state),
      dispatcher_(std::move(state)),
      context_(std::move(context)),
      hooks_(std::move(hooks)),
      sink_(std::make_shared<GtkEventSink>()) {}

ShellApp::~ShellApp() {
  if (g_current == this) g_current = nullptr;
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

ShellApp* ShellApp::current() { return g_current; }

ruvo::Result<void, std::string> ShellApp::build() {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = gdk_get_display_arg_name();
    return std::unexpected(fmt::format("Failed to initialize GTK: cannot open display: {}",
                                       display != nullptr ? display : ""));
  }
  g_current = this;
  for (std::size_t at = 0; at < std::size(kEndSignals); ++at) {
    g_end_signal_sources[at] = g_unix_signal_add(kEndSignals[at], &on_end_signal, nullptr);
  }
  g_set_application_name(std::string(context_.identity.product_name).c_str());

  // A persistent data store, so that the page's local storage survives restarts.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_folder(g_get_user_data_dir()).c_str(), "base-cache-directory",
      data_folder(g_get_user_cache_dir()).c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (hooks_.enabled) keep_off_the_network(web_context_);
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &ShellApp::on_app_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge =
      webkit_user_script_new(context_.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  const std::string handler(platform::kBridgeHandlerName);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(&ShellApp::on_bridge_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
  if (hooks_.enabled) install_test_page_hooks(*this, content);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (hooks_.enabled) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&ShellApp::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&ShellApp::on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&ShellApp::on_web_process_terminated), this);
  if (hooks_.enabled) report_page_loads(view_);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string label(context_.window.label);
  gtk_widget_set_name(window_, label.c_str());
  gtk_window_set_role(GTK_WINDOW(window_), label.c_str());
  gtk_window_set_title(GTK_WINDOW(window_), std::string(context_.window.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), context_.window.width, context_.window.height);
  GdkGeometry geometry{};
  geometry.min_width = context_.window.min_width;
  geometry.min_height = context_.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(&ShellApp::on_window_destroyed), this);
  gtk_widget_show(GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, app_url("/index.html").c_str());

  setup_app(*this, tray_);
  return {};
}

GtkWindow* ShellApp::get_main_window() const { return window_ != nullptr ? GTK_WINDOW(window_) : nullptr; }

void ShellApp::request_exit(int code) {
  if (exit_code_) return;
  exit_code_ = code;
  if (loop_running_) gtk_main_quit();
}

int ShellApp::run() {
  if (!exit_code_) {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  on_exit_event();
  // Tear the page down so that WebKit's helper processes end with us.
  tray_.reset();
  if (window_ != nullptr) gtk_widget_destroy(window_);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return exit_code_.value_or(0);
}

void ShellApp::on_exit_event() {
  // The sequence runs on the runtime while the main thread waits for it.
  auto handles = app::shutdown_handles(*state_);
  std::promise<void> done;
  auto finished = done.get_future();
  runtime::get().blocking().post([&handles, &done, stop = hooks_.watcher_stop] {
    app::shutdown_app(handles, stop);
    done.set_value();
  });
  finished.wait();
}

void ShellApp::on_window_destroyed(GtkWidget*, gpointer self) {
  auto* app = static_cast<ShellApp*>(self);
  app->window_ = nullptr;
  app->view_ = nullptr;
  app->page_life_.end();  // what the page started and must not outlive it ends now
  // The last window is gone: the application ends with 0.
  app->request_exit(0);
}

void ShellApp::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new load (the first one, a reload, a navigation) replaces the page: the calls of the one before lose their page.
  if (event == WEBKIT_LOAD_STARTED) static_cast<ShellApp*>(self)->page_life_.end();
}

void ShellApp::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
  static_cast<ShellApp*>(self)->page_life_.end();
}

void ShellApp::deliver_answer_part(const std::string& call, const std::string& text) {
  call_page_function(platform::answer_part_body(), {{"call", call}, {"text", text}});
}

void ShellApp::deliver_event(const std::string& name, const std::string& payload_json) {
  call_page_function(platform::event_delivery_body(), {{"name", name}, {"payload", payload_json}});
}

void ShellApp::call_page_function(const std::string& body,
                                  std::initializer_list<std::pair<const char*, const std::string&>> arguments) {
  if (view_ == nullptr || !view_shows_app_origin()) return;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  for (const auto& [key, text] : arguments) g_variant_dict_insert(&dict, key, "s", text.c_str());
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, g_variant_dict_end(&dict), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

bool ShellApp::view_shows_app_origin() const {
  if (view_ == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && is_app_url(uri);
}

void ShellApp::on_app_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<ShellApp*>(self);
  std::optional<platform::LoadedAsset> asset;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  if (uri != nullptr && raw_path != nullptr && is_app_url(uri)) {
    GCharPtr path(g_uri_unescape_string(raw_path, nullptr));
    if (path) asset = app->context_.assets(path.get());
  }
  auto answer = app_response(std::move(asset), app->context_.content_security_policy);

  // The stream keeps the bytes alive until WebKit has read them.
  auto* body = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), answer.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean ShellApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  // Only the app's own pages are shown; links elsewhere, dropped files and new windows are refused.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_app_url(uri)) {
    return FALSE;
  }
  log::debug(log::targets::desktop, "Refused navigation to {}", uri != nullptr ? uri : "(none)");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean ShellApp::on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                     gpointer self) {
  static_cast<ShellApp*>(self)->handle_bridge_message(message, reply);
  return TRUE;
}

void ShellApp::handle_bridge_message(JSCValue* message, WebKitScriptMessageReply* reply) {
  if (!view_shows_app_origin()) {
    webkit_script_message_reply_return_error_message(reply, "This page may not call the application");
    return;
  }
  GCharPtr text(jsc_value_to_json(message, 0));
  auto read = text ? platform::parse_bridge_request(text.get())
                   : std::unexpected(std::string(platform::kRequestNotUnderstood));
  if (!read) {
    webkit_script_message_reply_return_error_message(reply, read.error().c_str());
    return;
  }
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));

  if (auto* invoke = std::get_if<platform::InvokeRequest>(&*read)) {
    const std::string name = invoke->cmd;
    // A large answer goes to the page part by part as it is written, each part queued behind the events before it;
    // the reply then says how many there were. Counted on the command's thread, which also sends the reply.
    auto sent = std::make_shared<std::pair<std::size_t, std::size_t>>(0, 0);  // parts, bytes
    commands::AnswerParts parts;
    if (!invoke->call.empty()) {
      parts = [sent, call = invoke->call](std::string_view part) {
        ++sent->first;
        sent->second += part.size();
        run_on_main([call, text = std::string(part)] {
          if (auto* app = ShellApp::current()) app->deliver_answer_part(call, text);
        });
      };
    }
    const bool known = dispatcher_.invoke_async(name, std::move(invoke->args), sink_, [pending, sent](commands::CommandResult result) {
      if (result && result->was_sent()) {
        run_on_main([pending, sent] { pending->resolve_parts(sent->first, sent->second); });
        return;
      }
      // Serialise on the worker (finished text passes as it is); only the hand-over to the page happens on the main
      // thread.
      auto answer = result ? ruvo::Result<std::string, std::string>(std::move(*result).page_text())
                           : ruvo::Result<std::string, std::string>(std::unexpected(std::move(result.error())));
      run_on_main([pending, answer = std::move(answer)]() mutable {
        if (answer) {
          pending->resolve(std::move(*answer));
        } else {
          pending->reject(answer.error());
        }
      });
    }, page_life_.token(), std::move(parts));
    if (!known) pending->reject(commands::not_found_message(name));
    return;
  }

  if (auto* open = std::get_if<platform::OpenUrlRequest>(&*read)) {
    if (auto allowed = platform::check_url_may_be_opened(open->url); !allowed) {
      pending->reject(allowed.error());
      return;
    }
    launch_default_for_uri(open->url, pending);
    return;
  }

  if (std::holds_alternative<platform::ShowSavedDownloadRequest>(*read)) {
    // The folder comes from the download's own record; the page names nothing.
    auto folder = updates::saved_download_folder();
    if (!folder) {
      pending->reject(folder.error());
      return;
    }
    GCharPtr uri(g_filename_to_uri(folder->c_str(), nullptr, nullptr));
    if (!uri) {
      pending->reject(fmt::format("Could not open the folder {}", folder->string()));
      return;
    }
    launch_default_for_uri(uri.get(), pending);
    return;
  }

  // A close request: the reader knows no other kind.
  pending->resolve("null");
  if (window_ != nullptr) gtk_window_close(GTK_WINDOW(window_));
}

}  // namespace ruvo::desktop
