// ruvo-testhost (tests only, never installed): serves the page exactly as the desktop shell does (same files, same
// security policy header) on 127.0.0.1, and carries the page's window.__RUVO__ calls to the real dispatcher over
// HTTP, so the page runs unchanged in a headless browser.
//
//   ruvo-testhost [--port N] [--page-dir DIR] [--pick-folder DIR] [--save-file PATH]
//                 [--route HOST=127.0.0.1:PORT]... [--ca-file PEM] [--provider-token PROVIDER=FILE]
// --pick-folder answers every pick_folder call with DIR, as if the user had chosen it in the folder dialog (and
// reports {"pick_folder": title}); without it pick_folder has no dialog, as in the command-line tools.
// --save-file answers the save panel with PATH the same way (as if the user had confirmed it, "Replace" included,
// and reports {"save_panel": title}).
// --route, --ca-file and --provider-token point the HTTP layer at loopback peers and sign in to a provider, as in
// ruvo-invoke (tests/tools/test_tool_options.hpp). A usable option value is required: the host refuses to start.
// Prints one line {"url": ..., "token": ..., "session": ...}. A browser opens the "session" address once (it sets a
// same-site cookie holding the token) and is sent on to the page. Endpoints, all requiring the token (cookie or
// X-Ruvo-Token header; a request from another origin is refused, and a POST with the cookie must name this origin): POST /__ruvo/call (the bridge's requests), GET /__ruvo/events (server-sent events),
// POST /__ruvo/emit {"event", "payload"} (emits an event from a server thread), POST /__ruvo/report (the test page
// prints a line "RUVO-TEST <body>").
// A page's calls carry its lifetime (platform::PageLifetime): a new load of the page, or the end of the event stream
// it opened, ends it, so work such as the agent's turn stops when the tab is reloaded or closed.
// SIGTERM or SIGINT ends the host as closing the window ends the program: the shutdown sequence, then the exit,
// without waiting for calls still running.
// POST /__ruvo/test/next-case {"pick_folder": DIR or null, "save_file": PATH or null} (X-Ruvo-Token header) lets
// the cases of one test file share the host: it ends the page's work, builds the backend state afresh (as a new
// process does at start, from the same options and files), drops the account session so that it is read again,
// and sets what the folder dialog and the save panel answer.
#include <signal.h>

#include <openssl/rand.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <httplib.h>

#include "platform/process.hpp"
#include "platform/search_path.hpp"
#include "app/app_state.hpp"
#include "app/shutdown.hpp"
#include "auth/account_session.hpp"
#include "platform/http_test_settings.hpp"
#include "commands/dispatcher.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/folder_picker.hpp"
#include "platform/save_panel.hpp"
#include "platform/page_bridge.hpp"
#include "platform/page_files.hpp"
#include "platform/page_lifetime.hpp"
#include "desktop/shell_settings.hpp"
#include "platform/url_policy.hpp"
#include "updates/verified_download.hpp"
#include "test_tool_options.hpp"

namespace {

using ruvo::Json;
using ruvo::page_json_text;

void print_line(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void report(const Json& value) { print_line("RUVO-TEST " + page_json_text(value)); }

std::string random_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  std::string token;
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

// Fans events out to every open event stream.
class EventHub final : public ruvo::platform::EventSink {
 public:
  struct Subscriber {
    std::deque<std::string> queue;
  };

  // Each event carries its number, so that the page can hand on an answer only after the events made before it.
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    const std::string data =
        page_json_text(Json{{"event", std::string(event)}, {"payload", payload}, {"seq", ++emitted_}});
    for (auto& subscriber : subscribers_) subscriber.queue.push_back(data);
    changed_.notify_all();
  }

  // How many events have been emitted so far (an answer's "X-Ruvo-Events").
  std::uint64_t emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }

  // A new stream starts with the number reached: the events before it are not its own to wait for.
  std::list<Subscriber>::iterator subscribe() {
    std::lock_guard lock(mutex_);
    auto it = subscribers_.emplace(subscribers_.end());
    it->queue.push_back(page_json_text(Json{{"seq", emitted_}}));
    return it;
  }
  void unsubscribe(std::list<Subscriber>::iterator it) {
    std::lock_guard lock(mutex_);
    subscribers_.erase(it);
  }
  // The next event for `it`, waiting a while; none on time-out or shutdown.
  std::optional<std::string> next(std::list<Subscriber>::iterator it) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_ || !it->queue.empty(); });
    if (it->queue.empty()) return std::nullopt;
    std::string data = std::move(it->queue.front());
    it->queue.pop_front();
    return data;
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Subscriber> subscribers_;
  bool stopping_ = false;
  std::uint64_t emitted_ = 0;
};

// The page's index.html loads the bridge before anything else.
std::string with_bridge(std::string html) {
  const std::string tag = "<script src=\"/__ruvo/bridge.js\"></script>";
  const auto head = html.find("<head");
  const auto close = head == std::string::npos ? std::string::npos : html.find('>', head);
  if (close == std::string::npos) return tag + html;
  html.insert(close + 1, tag);
  return html;
}

// The folder dialog of a test: always "chooses" the same folder.
class FixedFolderPicker final : public ruvo::platform::FolderPicker {
 public:
  explicit FixedFolderPicker(std::string folder) : folder_(std::move(folder)) {}
  std::optional<std::string> pick_folder(std::string_view title) override {
    report(Json{{"pick_folder", std::string(title)}});
    return folder_;
  }

 private:
  std::string folder_;
};

// The save panel of a test: always "confirms" the same file.
class FixedSavePanel final : public ruvo::platform::SavePanel {
 public:
  explicit FixedSavePanel(std::string file) : file_(std::move(file)) {}
  std::optional<std::string> choose_save_path(std::string_view title) override {
    report(Json{{"save_panel", std::string(title)}});
    return file_;
  }

 private:
  std::string file_;
};

}  // namespace

int main(int argc, char** argv) {
  ruvo::platform::keep_absolute_search_path();  // as the application does: no relative PATH entry
  ruvo::platform::keep_process_private();  // as the application does: children cannot read its memory
  int port = 0;
  // A test tool never reaches a service outside this machine: a request to anything but loopback fails before it
  // is sent (with no routes, a built-in host such as the update catalog is refused with a sentence).
  ruvo::test_tools::PeerOptions peers;
  std::string page_dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (ruvo::test_tools::read_peer_option(flag, argv[i + 1], peers) == ruvo::test_tools::OptionRead::unusable) {
      std::fprintf(stderr, "ruvo-testhost: unusable %s option\n", argv[i]);
      return 2;
    }
    if (flag == "--port") port = std::atoi(argv[i + 1]);
    if (flag == "--page-dir") page_dir = argv[i + 1];
    if (flag == "--pick-folder") {
      ruvo::platform::install_folder_picker(std::make_shared<FixedFolderPicker>(argv[i + 1]));
    }
    if (flag == "--save-file") {
      ruvo::platform::install_save_panel(std::make_shared<FixedSavePanel>(argv[i + 1]));
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const std::string token = random_token();
  const std::string cookie = "ruvo_testhost=" + token;
  ruvo::test_tools::install_peer_http_settings(peers);
  const auto login = peers.login;  // signed in again for each next case
  // As the desktop program does: the AI client takes its gateway tokens from the account session, so chat goes
  // through the account once it is signed in.
  ruvo::auth::install_account_session_access();
  auto state = ruvo::app::AppState::create();
  ruvo::test_tools::sign_in_peer_provider(*state, peers);
  // Replaced by each next case; a call keeps the one it started with.
  std::mutex dispatcher_mutex;
  auto dispatcher = std::make_shared<const ruvo::commands::Dispatcher>(state);
  state.reset();
  auto current_dispatcher = [&] {
    std::lock_guard lock(dispatcher_mutex);
    return dispatcher;
  };
  auto hub = std::make_shared<EventHub>();
  // The page now shown: a new load of index.html replaces it, and the end of its event stream (the tab closed)
  // ends it, as a reload or the window's end does in the desktop shell.
  auto page_life = std::make_shared<ruvo::platform::PageLifetime>();
  const std::string policy(ruvo::platform::content_security_policy());

  httplib::Server server;
  int bound = 0;
  // Another page on 127.0.0.1 (any port is the same site, so the cookie goes along) must not reach the bridge:
  // a request a browser sends from a page names that page's origin.
  auto own_origin = [&](const std::string& origin) {
    return origin == fmt::format("http://127.0.0.1:{}", bound) || origin == fmt::format("http://localhost:{}", bound);
  };
  auto authorised = [&](const httplib::Request& request) {
    if (request.has_header("Origin") && !own_origin(request.get_header_value("Origin"))) return false;
    if (request.get_header_value("X-Ruvo-Token") == token) return true;
    // The cookie alone is enough only for requests the page itself makes: its POSTs always carry its origin.
    if (request.method != "GET" && !request.has_header("Origin")) return false;
    const std::string cookies = request.get_header_value("Cookie");
    for (std::size_t at = cookies.find(cookie); at != std::string::npos; at = cookies.find(cookie, at + 1)) {
      const bool starts = at == 0 || cookies[at - 1] == ' ' || cookies[at - 1] == ';';
      const std::size_t end = at + cookie.size();
      if (starts && (end == cookies.size() || cookies[end] == ';')) return true;
    }
    return false;
  };

  server.set_pre_routing_handler([&](const httplib::Request& request, httplib::Response& response) {
    response.set_header("Content-Security-Policy", policy);
    // Only this loopback address by name: a page from elsewhere that rebinds a host name to 127.0.0.1 is refused.
    const std::string host = request.get_header_value("Host");
    if (host != fmt::format("127.0.0.1:{}", bound) && host != fmt::format("localhost:{}", bound)) {
      response.status = 403;
      response.set_content("Forbidden", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Get("/__ruvo/session", [&](const httplib::Request& request, httplib::Response& response) {
    if (request.get_param_value("token") != token) {
      response.status = 403;
      return;
    }
    response.set_header("Set-Cookie", cookie + "; HttpOnly; SameSite=Strict; Path=/");
    response.set_redirect("/index.html");
  });

  server.Get("/__ruvo/bridge.js", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(ruvo::platform::http_bridge_script(), "text/javascript; charset=utf-8");
  });

  server.Post("/__ruvo/call", [&](const httplib::Request& request, httplib::Response& response) {
    if (!authorised(request)) {
      response.status = 403;
      return;
    }
    auto read = ruvo::platform::parse_bridge_request(request.body);
    Json answer;
    std::string answer_text;  // set instead of `answer` for a command's answer, which may be finished text
    if (!read) {
      answer = Json{{"error", read.error()}};
    } else if (auto* invoke = std::get_if<ruvo::platform::InvokeRequest>(&*read)) {
      std::promise<ruvo::commands::CommandResult> done;
      auto result = done.get_future();
      if (current_dispatcher()->invoke_async(invoke->cmd, std::move(invoke->args), hub,
                                             [&done](ruvo::commands::CommandResult r) { done.set_value(std::move(r)); },
                                             page_life->token())) {
        auto value = result.get();
        if (value) {
          // As the window does: the answer's text goes to the page as it is.
          answer_text = "{\"ok\":" + std::move(*value).page_text() + "}";
        } else {
          answer = Json{{"error", value.error()}};
        }
      } else {
        answer = Json{{"error", ruvo::commands::not_found_message(invoke->cmd)}};
      }
    } else if (auto* open = std::get_if<ruvo::platform::OpenUrlRequest>(&*read)) {
      auto allowed = ruvo::platform::check_url_may_be_opened(open->url);
      // Nothing is launched here: the request is only recorded.
      if (allowed) report(Json{{"open_url", open->url}});
      answer = allowed ? Json{{"ok", nullptr}} : Json{{"error", allowed.error()}};
    } else if (std::holds_alternative<ruvo::platform::ShowSavedDownloadRequest>(*read)) {
      // As the window does, the folder comes from the download's own record; it is recorded, not opened.
      auto folder = ruvo::updates::saved_download_folder();
      if (folder) report(Json{{"show_folder", folder->string()}});
      answer = folder ? Json{{"ok", nullptr}} : Json{{"error", folder.error()}};
    } else {
      report(Json{{"close_window", true}});
      answer = Json{{"ok", nullptr}};
    }
    if (answer_text.empty()) answer_text = page_json_text(answer);
    response.set_header("X-Ruvo-Events", std::to_string(hub->emitted()));
    response.set_content(answer_text, "application/json");
  });

  server.Get("/__ruvo/events", [&](const httplib::Request& request, httplib::Response& response) {
    if (!authorised(request)) {
      response.status = 403;
      return;
    }
    auto subscriber = hub->subscribe();
    const auto page = page_life->generation();
    report(Json{{"events", "connected"}});
    response.set_header("Cache-Control", "no-store");
    response.set_chunked_content_provider(
        "text/event-stream",
        [hub, subscriber](std::size_t, httplib::DataSink& sink) {
          if (hub->stopping()) {
            sink.done();
            return true;
          }
          const std::string chunk = [&] {
            auto data = hub->next(subscriber);
            return data ? "data: " + *data + "\n\n" : std::string(": keep-alive\n\n");
          }();
          return sink.write(chunk.data(), chunk.size());
        },
        [hub, subscriber, page_life, page](bool) {
          hub->unsubscribe(subscriber);
          page_life->end(page);
        });
  });

  server.Post("/__ruvo/emit", [&](const httplib::Request& request, httplib::Response& response) {
    if (!authorised(request)) {
      response.status = 403;
      return;
    }
    Json body = ruvo::parse_outside_json(request.body, "").value_or(Json());
    if (!body.is_object() || !body.contains("event") || !body["event"].is_string()) {
      response.status = 400;
      return;
    }
    hub->emit(body["event"].get<std::string>(), body.value("payload", Json()));
    response.set_content("null", "application/json");
  });

  server.Post("/__ruvo/test/next-case", [&](const httplib::Request& request, httplib::Response& response) {
    if (request.get_header_value("X-Ruvo-Token") != token) {
      response.status = 403;
      return;
    }
    const Json body = ruvo::parse_outside_json(request.body, "").value_or(Json());
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
      return body[key].get<std::string>();
    };
    page_life->end();
    auto fresh = ruvo::app::AppState::create();
    peers.login = login;
    ruvo::test_tools::sign_in_peer_provider(*fresh, peers);
    auto next = std::make_shared<const ruvo::commands::Dispatcher>(std::move(fresh));
    ruvo::auth::set_account_session(nullptr);
    {
      std::lock_guard lock(dispatcher_mutex);
      dispatcher.swap(next);
    }
    next.reset();  // the previous state goes once the calls that still hold it have answered
    const auto folder = text("pick_folder");
    ruvo::platform::install_folder_picker(folder ? std::make_shared<FixedFolderPicker>(*folder) : nullptr);
    const auto file = text("save_file");
    ruvo::platform::install_save_panel(file ? std::make_shared<FixedSavePanel>(*file) : nullptr);
    response.set_content("null", "application/json");
  });

  server.Post("/__ruvo/report", [&](const httplib::Request& request, httplib::Response& response) {
    if (!authorised(request)) {
      response.status = 403;
      return;
    }
    report(ruvo::parse_outside_json(request.body, "").value_or(Json()));
    response.set_content("null", "application/json");
  });

  server.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
    auto asset = page_dir.empty() ? ruvo::platform::load_embedded_asset(request.path)
                                  : ruvo::platform::load_page_file(page_dir, request.path);
    const bool index = request.path == "/" || request.path == "/index.html";
    if (index) page_life->end();  // a new page: the one before it is gone
    auto answer = ruvo::desktop::app_response(std::move(asset), policy);
    response.status = answer.status;
    if (answer.status == 200 && index) answer.body = with_bridge(std::move(answer.body));
    response.set_content(answer.body, answer.content_type);
  });

  bound = port > 0 ? (server.bind_to_port("127.0.0.1", port) ? port : -1) : server.bind_to_any_port("127.0.0.1");
  if (bound <= 0) {
    std::fprintf(stderr, "ruvo-testhost: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::thread serving([&] { server.listen_after_bind(); });
  // The start line promises a running server; a stop() before it runs would also never return.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = fmt::format("http://127.0.0.1:{}/", bound);
  print_line(Json{{"url", url}, {"token", token}, {"session", url + "__ruvo/session?token=" + token}}.dump());

  int received = 0;
  sigwait(&signals, &received);
  // As the window ends: the shutdown sequence first, which kills the git children, hooks and helpers that calls still
  // wait for (and any started from now on), so those calls answer. The server is not waited for: a call stuck
  // elsewhere (a read that never returns) would keep the host, and whatever it started, alive for good.
  ruvo::app::shutdown_app(ruvo::app::shutdown_handles(*current_dispatcher()->state()));
  hub->stop();
  server.stop();
  serving.detach();
  std::fflush(stdout);
  std::_Exit(0);  // the tool-server start-up task is abandoned, as in ruvo-invoke
}
