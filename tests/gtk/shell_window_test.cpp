// The real program under a virtual display: window, page, bridge, policy, storage, menu handlers and shutdown.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "app_process.hpp"
#include "app/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/shell_settings.hpp"
#include "git/diff/diff.hpp"
#include "support/test_env.hpp"
#include "support/update_peers.hpp"
#include "x_view.hpp"

namespace ruvo::testing {
namespace {

class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run through tests/gtk/with_display.sh)";
  }

  // Starts the program and waits until the test page is up; returns the window's X id.
  XWindow start(AppProcess& app) {
    auto window = app.wait_report([](const Json& r) { return r.contains("window"); });
    auto ready = app.wait_report([](const Json& r) { return r.contains("ready"); });
    if (!window || !ready) {
      ADD_FAILURE() << "the page did not come up; stderr:\n" << app.error_output();
      return 0;
    }
    EXPECT_EQ((*ready)["ready"], desktop::app_url("/index.html"));
    EXPECT_EQ((*ready)["bridge"], "object");
    return static_cast<XWindow>((*window)["window"].get<std::uint64_t>());
  }

  // Waits for a shown top-level window that `match` accepts and gives it the keyboard focus, as a click would
  // (there is no window manager); 0 when none comes up.
  static XWindow focus_shown(XView& x, const std::function<bool(XWindow)>& match) {
    XWindow found = 0;
    x.eventually([&] {
      for (XWindow w : x.top_levels()) {
        if (match(w)) found = w;
      }
      return found != 0;
    });
    if (found != 0 && !x.eventually([&] { return x.focus(found); })) return 0;
    return found;
  }

  // Presses keys (xdotool key syntax) or types text into whatever window has the keyboard focus.
  static void key(const std::string& keys) { run_command({"xdotool", "key", keys}); }
  static void type(const std::string& text) { run_command({"xdotool", "type", "--delay", "5", text}); }

  // Types `text` into the focused text field and waits until the program has taken every key: selecting the whole
  // field then puts exactly `text` in the PRIMARY selection, which the program hands out only after the keys before.
  // A chooser's name field can open its completion list mid-word, and the list swallows keys while it is open; a
  // field that settles on other text is selected whole and typed over again.
  static bool typed_into_field(XView& x, const std::string& text) {
    std::string held;
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (attempt > 0) key("ctrl+a");
      type(text);
      key("ctrl+a");
      const bool last = attempt == 3;
      if (x.eventually([&] {
            held = x.primary_selection().value_or("(no selection)");
            return held == text;
          }, last ? std::chrono::seconds(120) : std::chrono::seconds(20))) {
        return true;
      }
    }
    ADD_FAILURE() << "the field holds \"" << held << "\" instead of \"" << text << "\"";
    return false;
  }

  // Confirms a file chooser from its name field with `confirm` (a mnemonic) until `done` holds. The field's
  // completion list opens and closes on its own schedule and swallows keys while it is open, so each attempt first
  // closes it with Right, which does nothing else at the end of the text; a confirmation that comes to nothing is
  // harmless to repeat, and one that lands on a later window finds no such mnemonic there.
  static bool confirm_until(XView& x, const std::string& confirm, const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 60; ++attempt) {
      key("Right");
      key(confirm);
      if (x.eventually(done, std::chrono::seconds(2))) return true;
    }
    return false;
  }

  static int line_of(const std::vector<std::string>& lines, std::string_view text) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }

  // The shutdown lines, each after the one before.
  static void expect_full_shutdown(const std::vector<std::string>& lines, bool watcher_fails) {
    std::vector<std::string> order;
    order.push_back(watcher_fails ? "warning ruvo_vevudo::runtime::desktop: Could not stop filesystem watcher during "
                                    "shutdown: Failed to acquire write lock on watcher"
                                  : "File watcher stopped");
    for (const char* text : {"OAuth callback server stopped", "MCP initialization task ended",
                             "Shutting down MCP Manager", "MCP Manager shutdown complete", "AI backend client released"}) {
      order.emplace_back(text);
    }
    int previous = -1;
    for (const auto& text : order) {
      const int at = line_of(lines, text);
      EXPECT_GT(at, previous) << "missing or out of order: " << text;
      previous = std::max(previous, at);
    }
  }

  TempDir home_;
};

TEST(ShellWithoutDisplay, FailsBuildingTheShellWithStatusOne) {
  TempDir home;
  AppProcess app(home.path(), {}, /*with_display=*/false);
  EXPECT_EQ(app.wait_exit(std::chrono::seconds(60)), 1);
  EXPECT_EQ(app.error_output().rfind("Error: ", 0), 0u) << app.error_output();
}

TEST_F(ShellWindow, ShowsThePageAndCarriesCommandsEventsAndPolicy) {
  // A browser stand-in for https addresses, so that opening one is observable and leaves the machine alone.
  const auto marker = home_ / "opened.txt";
  write_file(home_ / "data/applications/ruvo-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Test browser\nExec=/bin/sh -c 'printf %%s \"$1\" > " +
                 marker.string() + "' sh %u\nMimeType=x-scheme-handler/https;\n");
  write_file(home_ / "config/mimeapps.list", "[Default Applications]\nx-scheme-handler/https=ruvo-test-browser.desktop\n");

  AppProcess app(home_.path());
  const XWindow window = start(app);
  ASSERT_NE(window, 0u);
  XView x;
  ASSERT_TRUE(x.ok());
  auto info = x.info(window);
  EXPECT_EQ(info.title, "Ruvo - Git Client");
  EXPECT_EQ(std::pair(info.width, info.height), std::pair(1400, 900));
  EXPECT_EQ(std::pair(info.min_width, info.min_height), std::pair(1000, 700));
  EXPECT_TRUE(info.viewable);

  // The same sentences as the dispatcher gives in-process.
  commands::Dispatcher local(app::AppState::create());
  const Json failing_args{{"path", "README.md"}};
  auto expected_failure = local.invoke("read_file", failing_args);
  ASSERT_FALSE(expected_failure) << "pick a command that fails without an open project";
  struct InvokeCase {
    std::string cmd;
    Json args;
    std::string sentence;
  };
  const InvokeCase failures[] = {
      {"read_file", Json::object(), "invalid args `path` for command `read_file`: command read_file missing required key path"},
      {"read_file", failing_args, expected_failure.error()},
      {"no_such_command", Json::object(), "Command no_such_command not found"},
  };
  for (const auto& c : failures) {
    auto answer = app.step({{"action", "invoke"}, {"cmd", c.cmd}, {"args", c.args}});
    EXPECT_EQ(answer.value("error", ""), c.sentence) << answer.dump();
    EXPECT_EQ(answer.value("is_error", false), true) << "rejections are Error objects";
  }

  // A large diff reaches the page part by part as it is written; the page's value is the whole answer.
  TestRepo repo;
  for (int i = 0; i < 200; ++i) repo.write("d" + std::to_string(i % 5) + "/f" + std::to_string(i), "one\n");
  repo.commit_all("base");
  for (int i = 0; i < 200; ++i) repo.write("d" + std::to_string(i % 5) + "/f" + std::to_string(i), "one\ntwo ü\n");
  const auto project = app.step({{"action", "invoke"}, {"cmd", "initialize_project"}, {"args", {{"path", repo.workdir()}}}});
  ASSERT_TRUE(project.contains("ok")) << project.dump();
  const auto diff = app.step({{"action", "invoke"},
                              {"cmd", "get_working_diff"},
                              {"args", {{"staged", false}, {"expectedRepo", repo.workdir()}}}});
  auto expected = git::get_working_diff_text(repo.workdir(), std::nullopt, false);
  ASSERT_TRUE(expected);
  // Keys compared whatever their order: the page's value comes back through WebKit's own serialisation.
  EXPECT_TRUE(nlohmann::json::parse(diff.value("ok", Json()).dump()) == nlohmann::json::parse(*expected))
      << diff.dump().substr(0, 2000);
  EXPECT_TRUE(app.wait_output("Answered the page in ")) << "the diff did not come in parts";

  // Events from a non-main thread reach the page's listener with their payload intact.
  const Json data{{"nested", Json::array({1, "ü \"quoted\" </script>", nullptr, true})}, {"n", 1.5}};
  EXPECT_EQ(app.step({{"action", "echo"}, {"data", data}})["ok"], data);
  EXPECT_EQ(app.step({{"action", "unlisten_twice"}})["ok"], 0);

  auto index = app.step({{"action", "fetch"}, {"url", "/index.html"}})["ok"];
  EXPECT_EQ(index["status"], 200);
  EXPECT_EQ(index["csp"], std::string(platform::content_security_policy()));
  EXPECT_EQ(index["type"], "text/html; charset=utf-8");
  auto missing = app.step({{"action", "fetch"}, {"url", "/no/such/file.js"}})["ok"];
  EXPECT_EQ(missing.value("status", 0), 404) << missing.dump();

  // The page's own policy blocks the AI backend's port; a listener there must see nothing.
  httplib::Server backend;
  std::atomic<int> hits{0};
  backend.Get("/health", [&](const httplib::Request&, httplib::Response& r) {
    ++hits;
    r.set_content("ok", "text/plain");
  });
  const bool listening = backend.bind_to_port("127.0.0.1", 9846);
  std::thread serving;
  if (listening) {
    serving = std::thread([&] { backend.listen_after_bind(); });
    // stop() before the server runs would leave listen_after_bind() running forever and the join below hanging.
    while (!backend.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto blocked = app.step({{"action", "fetch"}, {"url", "http://127.0.0.1:9846/health"}})["ok"];
  EXPECT_TRUE(blocked.contains("failed")) << blocked.dump();
  auto violations = app.step({{"action", "violations"}})["ok"];
  bool reported = false;
  for (const auto& v : violations) reported = reported || (v["blocked"] == "http://127.0.0.1:9846/health" && v["directive"] == "connect-src");
  EXPECT_TRUE(reported) << violations.dump();
  if (listening) {
    backend.stop();
    serving.join();
    EXPECT_EQ(hits.load(), 0);
  }

  // Navigation away from the app origin is refused: the same page instance stays. Each refusal leaves a line, the
  // shell's own or the engine's (which stops some addresses before asking the shell).
  const auto before = app.step({{"action", "location"}})["ok"];
  struct Away {
    const char* url;
    const char* refusal;
    bool engine;
  };
  const Away aways[] = {
      {"http://127.0.0.1:9/", "Not allowed to use restricted network port 9: http://127.0.0.1:9/", true},
      {"http://127.0.0.1:8/", "Refused navigation to http://127.0.0.1:8/", false},
      {"file:///etc/hostname", "Not allowed to load local resource: file:///etc/hostname", true},
      {"data:text/html,hi", "Refused navigation to data:text/html,hi", false},
  };
  for (const auto& [away, refusal, engine] : aways) {
    app.step({{"action", "navigate"}, {"url", away}});
    EXPECT_TRUE(engine ? app.wait_error_output(refusal) : app.wait_output(refusal)) << away;
    const auto after = app.step({{"action", "location"}})["ok"];
    EXPECT_EQ(after.value("page", ""), before.value("page", "-")) << away;
    EXPECT_EQ(after.value("href", ""), desktop::app_url("/index.html")) << away;
  }

  // Only allowed addresses are opened, in the system's browser.
  for (const char* refused : {"javascript:alert(1)", "file:///etc/passwd", "https://a"}) {
    EXPECT_EQ(app.step({{"action", "open_url"}, {"url", refused}}).value("error", ""),
              "Not allowed to open this address: only http, https, mailto and tel addresses can be opened")
        << refused;
  }
  auto opened = app.step({{"action", "open_url"}, {"url", "https://docs.example/docs/vevudo/"}});
  EXPECT_TRUE(opened.contains("ok")) << opened.dump();
  EXPECT_TRUE(x.eventually([&] { return std::filesystem::exists(marker) && read_file(marker).size() > 0; }));
  if (std::filesystem::exists(marker)) {
    EXPECT_EQ(read_file(marker), "https://docs.example/docs/vevudo/");
  }

  // A screenshot of the window is not blank.
  const auto shot = home_ / "window.png";
  // Under load the compositor may not have painted yet: take shots until one shows the page.
  int colours = 0;
  x.eventually([&] {
    if (run_command({"import", "-window", std::to_string(window), shot.string()}).status != 0) return false;
    colours = std::atoi(run_command({"convert", shot.string(), "-format", "%k", "info:"}).out.c_str());
    return colours > 3;
  });
  EXPECT_GT(colours, 3) << "window looks blank";
  if (const char* keep = std::getenv("RUVO_TEST_SCREENSHOT")) std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);

  // The header alone (a page without its own policy) forbids inline scripts.
  app.step({{"action", "navigate"}, {"url", desktop::app_url("/bare.html")}});
  auto bare = app.wait_report(
      [](const Json& r) { return r.contains("ready") && r["ready"] == desktop::app_url("/bare.html"); });
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)["inline_ran"], false);

  // The page closes its own window: the application shuts down and ends with 0, leaving no process behind.
  const auto helpers = app.children();
  EXPECT_FALSE(helpers.empty());
  app.send({{"emit", "ruvo-test"}, {"payload", {{"id", 0}, {"action", "close_window"}}}});
  EXPECT_EQ(app.wait_exit(std::chrono::seconds(60)), 0);
  expect_full_shutdown(app.output_lines(), false);
  EXPECT_TRUE(all_ended(helpers, std::chrono::seconds(30)));
}

TEST_F(ShellWindow, ShowsTheEmbeddedPage) {
  AppProcess app(home_.path(), {{"RUVO_TEST_PAGE_DIR", ""}});
  auto window = app.wait_report([](const Json& r) { return r.contains("window"); });
  ASSERT_TRUE(window) << app.error_output();
  auto loaded = app.wait_report([](const Json& r) { return r.contains("loaded"); });
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["loaded"], desktop::app_url("/index.html"));
  XView x;
  XView::Info info;
  ASSERT_TRUE(x.eventually([&] { return (info = x.info((*window)["window"].get<XWindow>())).viewable; }));
  EXPECT_EQ(info.title, "Ruvo - Git Client");
  // The page draws its first frame a little after loading.
  const auto shot = home_ / "embedded.png";
  EXPECT_TRUE(x.eventually([&] {
    if (run_command({"import", "-window", std::to_string((*window)["window"].get<XWindow>()), shot.string()}).status != 0) {
      return false;
    }
    return std::atoi(run_command({"convert", shot.string(), "-format", "%k", "info:"}).out.c_str()) > 3;
  })) << "window looks blank";
  if (const char* keep = std::getenv("RUVO_TEST_EMBEDDED_SCREENSHOT")) {
    std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
  }
  app.send({{"menu", "quit"}});
  EXPECT_EQ(app.wait_exit(std::chrono::seconds(60)), 0);
}

TEST_F(ShellWindow, LocalStorageSurvivesARestart) {
  const std::string value = "kept-" + std::to_string(::getpid());
  {
    AppProcess first(home_.path());
    ASSERT_NE(start(first), 0u);
    EXPECT_TRUE(first.step({{"action", "storage_set"}, {"key", "ruvo-settings"}, {"value", value}}).contains("ok"));
    first.send({{"menu", "quit"}});
    EXPECT_EQ(first.wait_exit(std::chrono::seconds(60)), 0);
  }
  AppProcess second(home_.path());
  ASSERT_NE(start(second), 0u);
  EXPECT_EQ(second.step({{"action", "storage_get"}, {"key", "ruvo-settings"}})["ok"], value);
  EXPECT_TRUE(std::filesystem::exists(home_ / "data/com.ruvo.vevudo"));
  second.send({{"menu", "quit"}});
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(60)), 0);
}

TEST_F(ShellWindow, MenuAndStatusBarHandlers) {
  AppProcess app(home_.path());
  const XWindow window = start(app);
  ASSERT_NE(window, 0u);
  XView x;
  int ack = 0;
  auto control = [&](Json line) {
    line["id"] = ++ack;
    app.send(line);
    ASSERT_TRUE(app.wait_report([id = ack](const Json& r) { return r.value("ack", -1) == id; }));
  };

  // An ack comes once the X server has done what the line asked; a later line's ack also covers work the program
  // put off until after the line.
  control({{"hide", true}});
  ASSERT_FALSE(x.info(window).viewable);
  control({{"menu", "show"}});
  control({{"menu", "no-such-item"}});
  EXPECT_TRUE(x.info(window).viewable);
  EXPECT_FALSE(x.has_focus(window)) << "\"show\" must not take the focus";

  control({{"hide", true}});
  ASSERT_FALSE(x.info(window).viewable);
  for (const char* ignored : {"double_click", "enter", "move", "leave"}) control({{"tray", ignored}});
  control(Json::object());
  EXPECT_FALSE(x.info(window).viewable) << "pointer events other than a click change nothing";

  control({{"tray", "click"}});
  EXPECT_TRUE(x.eventually([&] { return x.info(window).viewable && x.has_focus(window); }));

  const auto helpers = app.children();
  app.send({{"menu", "quit"}});
  EXPECT_EQ(app.wait_exit(std::chrono::seconds(60)), 0);
  expect_full_shutdown(app.output_lines(), false);
  EXPECT_TRUE(all_ended(helpers, std::chrono::seconds(30)));
}

TEST_F(ShellWindow, ClosingTheLastWindowShutsDownEvenWhenTheWatcherFails) {
  AppProcess app(home_.path(), {{"RUVO_TEST_WATCHER_STOP_ERROR", "Failed to acquire write lock on watcher"}});
  const XWindow window = start(app);
  ASSERT_NE(window, 0u);
  const auto helpers = app.children();
  XView x;
  x.request_close(window);
  EXPECT_EQ(app.wait_exit(std::chrono::seconds(60)), 0);
  const auto lines = app.output_lines();
  expect_full_shutdown(lines, true);
  EXPECT_EQ(line_of(lines, "File watcher stopped"), -1);
  EXPECT_TRUE(all_ended(helpers, std::chrono::seconds(30)));
}

// Ended while commands are stuck (a working diff in a filter driver that never ends, and a commit sent meanwhile in
// a hook that never ends), by its menu or by a signal, the program ends, and no process it started is left: not even
// when it is killed and runs no shutdown at all.
TEST_F(ShellWindow, ClosingWhileCommandsAreStuckLeavesNoProcessBehind) {
  struct End {
    const char* how;
    int signal;  // none: the menu's Quit
    int exit_status;  // -1: killed
  };
  for (const End& end : {End{"the menu's Quit", 0, 0}, End{"SIGTERM", SIGTERM, 0}, End{"SIGKILL", SIGKILL, -1}}) {
    SCOPED_TRACE(end.how);
    StuckCommandsRepo stuck;
    const std::string repo = stuck.repo().workdir();
    AppProcess app(home_.path());
    ASSERT_NE(start(app), 0u);
    const auto project = app.step({{"action", "invoke"}, {"cmd", "initialize_project"}, {"args", {{"path", repo}}}});
    ASSERT_TRUE(project.contains("ok")) << project.dump();
    auto invoke = [&](int id, const char* cmd, Json args) {
      args["expectedRepo"] = repo;
      app.send({{"emit", "ruvo-test"}, {"payload", {{"id", id}, {"action", "invoke"}, {"cmd", cmd}, {"args", args}}}});
    };
    invoke(2001, "get_working_diff", {{"staged", false}});
    const auto driver = stuck.driver();
    ASSERT_TRUE(driver);
    invoke(2002, "commit", {{"message", "two"}});
    const auto hook = stuck.hook();
    ASSERT_TRUE(hook);

    if (end.signal != 0) {
      app.signal(end.signal);
    } else {
      app.send({{"menu", "quit"}});
    }
    EXPECT_EQ(app.wait_exit(std::chrono::seconds(60)), end.exit_status);
    const bool ended = all_ended({*driver, *hook}, std::chrono::seconds(30));
    EXPECT_TRUE(ended);
    if (!ended) {
      for (const pid_t pid : {*driver, *hook}) ::kill(pid, SIGKILL);  // a failed run leaves nothing behind either
    }
  }
}

TEST_F(ShellWindow, FolderPickerAnswersWhileOtherCommandsRun) {
  // The chooser opens on the working folder's listing rather than on "Recent", where nothing can be chosen.
  write_file(home_ / "config/glib-2.0/settings/keyfile", "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n");
  AppProcess app(home_.path(), {{"GSETTINGS_BACKEND", "keyfile"}});
  ASSERT_NE(start(app), 0u);
  XView x;
  const auto chosen = home_ / "chosen folder";
  std::filesystem::create_directories(chosen);

  auto open_dialog = [&](int id) {
    app.send({{"emit", "ruvo-test"}, {"payload", {{"id", id}, {"action", "invoke"}, {"cmd", "pick_folder"}}}});
    return focus_shown(x, [&](XWindow w) { return x.info(w).title == "Select a folder"; });
  };
  auto answer_of = [&](int id) { return app.wait_report([id](const Json& r) { return r.value("step", -1) == id; }); };

  // Cancel answers null; meanwhile another command is answered.
  const XWindow first = open_dialog(1001);
  ASSERT_NE(first, 0u) << "no folder dialog";
  auto other = app.step({{"action", "invoke"}, {"cmd", "read_file"}, {"args", Json::object()}});
  EXPECT_TRUE(other.contains("error")) << other.dump();
  key("Escape");
  auto cancelled = answer_of(1001);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, (Json{{"step", 1001}, {"ok", nullptr}}));
  ASSERT_TRUE(x.eventually([&] { return !x.info(first).viewable; }));

  // Typing a folder's path and confirming answers its absolute path. A "/" in the listing opens the location field
  // with it; a path ending in "/" names its folder by the text alone, whatever the chooser has listed so far.
  ASSERT_NE(open_dialog(1002), 0u);
  ASSERT_TRUE(typed_into_field(x, chosen.string() + "/"));
  std::optional<Json> picked;
  ASSERT_TRUE(confirm_until(x, "alt+s", [&] {
    picked = app.wait_report([](const Json& r) { return r.value("step", -1) == 1002; }, std::chrono::seconds(0));
    return picked.has_value();
  }));
  EXPECT_EQ((*picked)["ok"], chosen.string()) << picked->dump();

  app.send({{"menu", "quit"}});
  EXPECT_EQ(app.wait_exit(std::chrono::seconds(60)), 0);
}

TEST_F(ShellWindow, SavePanelCancelsOrReplacesAfterAsking) {
  LoopbackDistributor distributor;
  const auto existing = home_ / "existing.bin";
  write_file(existing, "an older download");
  AppProcess app(home_.path(), {{"RUVO_DISTRIBUTOR_URL", distributor.base_url()},
                                {"RUVO_RELEASE_PUBLIC_KEY", distributor.key().public_key_hex()}});
  ASSERT_NE(start(app), 0u);
  XView x;

  auto open_panel = [&](int id) {
    app.send({{"emit", "ruvo-test"}, {"payload", {{"id", id}, {"action", "invoke"}, {"cmd", "download_release_update"}}}});
    return focus_shown(x, [&](XWindow w) { return x.info(w).title == "Save verified RUVO update"; });
  };
  auto answer_of = [&](int id) { return app.wait_report([id](const Json& r) { return r.value("step", -1) == id; }); };

  // Escape cancels: no file, no artifact request.
  const XWindow first = open_panel(2001);
  ASSERT_NE(first, 0u) << "no save panel";
  key("Escape");
  auto cancelled = answer_of(2001);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["error"], "Download cancelled") << cancelled->dump();
  EXPECT_TRUE(distributor.server().requests_to("GET", "/v1/download/42").empty());
  ASSERT_TRUE(x.eventually([&] { return !x.info(first).viewable; }));

  // Naming an existing file asks before replacing it; "Replace" saves the verified artifact there. The name field
  // has the focus from the start.
  const XWindow panel = open_panel(2002);
  ASSERT_NE(panel, 0u);
  key("ctrl+a");
  ASSERT_TRUE(typed_into_field(x, existing.string()));
  // The chooser asks first ("A file named … already exists. Do you want to replace it?"): nothing is answered until
  // the user presses _Replace.
  auto question_window = [&] {
    for (XWindow w : x.top_levels()) {
      if (x.transient_for(w) == panel && !x.info(w).popup) return w;
    }
    return XWindow{0};
  };
  ASSERT_TRUE(confirm_until(x, "alt+s", [&] { return question_window() != 0; })) << "no question before replacing";
  ASSERT_TRUE(x.eventually([&] { return x.focus(question_window()); }));
  EXPECT_FALSE(app.wait_report([](const Json& r) { return r.value("step", -1) == 2002; }, std::chrono::seconds(0)));
  key("alt+r");
  auto saved = answer_of(2002);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["ok"], "Verified download saved to " + existing.string()) << saved->dump();
  EXPECT_EQ(read_file(existing), (TestArtifact{4096, 7}.bytes()));

  app.send({{"menu", "quit"}});
  EXPECT_EQ(app.wait_exit(std::chrono::seconds(60)), 0);
}

}  // namespace
}  // namespace ruvo::testing
