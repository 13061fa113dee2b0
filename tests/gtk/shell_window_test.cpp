// The real program under a virtual display: window, page, bridge, policy, storage, menu handlers and shutdown.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>

#include "app_process.hpp"
#include "app_state.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/shell_settings.hpp"
#include "support/test_env.hpp"
#include "support/update_peers.hpp"
#include "x_view.hpp"

namespace ruvo::testing {
namespace {

using namespace std::chrono_literals;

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
    EXPECT_EQ((*ready)["ready"], platform::app_url("/index.html"));
    EXPECT_EQ((*ready)["bridge"], "object");
    return static_cast<XWindow>((*window)["window"].get<std::uint64_t>());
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
  EXPECT_EQ(app.wait_exit(60s), 1);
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
  commands::Dispatcher local(AppState::create());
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

  // Navigation away from the app origin is refused: the same page instance stays.
  const auto before = app.step({{"action", "location"}})["ok"];
  for (const char* away : {"http://127.0.0.1:9/", "file:///etc/hostname", "data:text/html,hi"}) {
    app.step({{"action", "navigate"}, {"url", away}});
    std::this_thread::sleep_for(500ms);
    const auto after = app.step({{"action", "location"}})["ok"];
    EXPECT_EQ(after.value("page", ""), before.value("page", "-")) << away;
    EXPECT_EQ(after.value("href", ""), platform::app_url("/index.html")) << away;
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
  app.step({{"action", "navigate"}, {"url", platform::app_url("/bare.html")}});
  auto bare = app.wait_report([](const Json& r) { return r.contains("ready") && r["ready"] == platform::app_url("/bare.html"); });
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)["inline_ran"], false);

  // The page closes its own window: the application shuts down and ends with 0, leaving no process behind.
  const auto helpers = app.children();
  EXPECT_FALSE(helpers.empty());
  app.send({{"emit", "ruvo-test"}, {"payload", {{"id", 0}, {"action", "close_window"}}}});
  EXPECT_EQ(app.wait_exit(60s), 0);
  expect_full_shutdown(app.output_lines(), false);
  EXPECT_TRUE(all_ended(helpers, 30s));
}

TEST_F(ShellWindow, ShowsTheEmbeddedPage) {
  AppProcess app(home_.path(), {{"RUVO_TEST_PAGE_DIR", ""}});
  auto window = app.wait_report([](const Json& r) { return r.contains("window"); });
  ASSERT_TRUE(window) << app.error_output();
  auto loaded = app.wait_report([](const Json& r) { return r.contains("loaded"); });
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["loaded"], platform::app_url("/index.html"));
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
  }, 30s)) << "window looks blank";
  if (const char* keep = std::getenv("RUVO_TEST_EMBEDDED_SCREENSHOT")) {
    std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
  }
  app.send({{"menu", "quit"}});
  EXPECT_EQ(app.wait_exit(60s), 0);
}

TEST_F(ShellWindow, LocalStorageSurvivesARestart) {
  const std::string value = "kept-" + std::to_string(::getpid());
  {
    AppProcess first(home_.path());
    ASSERT_NE(start(first), 0u);
    EXPECT_TRUE(first.step({{"action", "storage_set"}, {"key", "ruvo-settings"}, {"value", value}}).contains("ok"));
    first.send({{"menu", "quit"}});
    EXPECT_EQ(first.wait_exit(60s), 0);
  }
  AppProcess second(home_.path());
  ASSERT_NE(start(second), 0u);
  EXPECT_EQ(second.step({{"action", "storage_get"}, {"key", "ruvo-settings"}})["ok"], value);
  EXPECT_TRUE(std::filesystem::exists(home_ / "data/com.ruvo.vevudo"));
  second.send({{"menu", "quit"}});
  EXPECT_EQ(second.wait_exit(60s), 0);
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

  control({{"hide", true}});
  ASSERT_TRUE(x.eventually([&] { return !x.info(window).viewable; }));
  control({{"menu", "show"}});
  EXPECT_TRUE(x.eventually([&] { return x.info(window).viewable; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(x.has_focus(window)) << "\"show\" must not take the focus";

  control({{"menu", "no-such-item"}});
  control({{"hide", true}});
  ASSERT_TRUE(x.eventually([&] { return !x.info(window).viewable; }));
  for (const char* ignored : {"double_click", "enter", "move", "leave"}) control({{"tray", ignored}});
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(x.info(window).viewable) << "pointer events other than a click change nothing";

  control({{"tray", "click"}});
  EXPECT_TRUE(x.eventually([&] { return x.info(window).viewable && x.has_focus(window); }));

  const auto helpers = app.children();
  app.send({{"menu", "quit"}});
  EXPECT_EQ(app.wait_exit(60s), 0);
  expect_full_shutdown(app.output_lines(), false);
  EXPECT_TRUE(all_ended(helpers, 30s));
}

TEST_F(ShellWindow, ClosingTheLastWindowShutsDownEvenWhenTheWatcherFails) {
  AppProcess app(home_.path(), {{"RUVO_TEST_WATCHER_STOP_ERROR", "Failed to acquire write lock on watcher"}});
  const XWindow window = start(app);
  ASSERT_NE(window, 0u);
  const auto helpers = app.children();
  XView x;
  x.request_close(window);
  EXPECT_EQ(app.wait_exit(60s), 0);
  const auto lines = app.output_lines();
  expect_full_shutdown(lines, true);
  EXPECT_EQ(line_of(lines, "File watcher stopped"), -1);
  EXPECT_TRUE(all_ended(helpers, 30s));
}

TEST_F(ShellWindow, FolderPickerAnswersWhileOtherCommandsRun) {
  AppProcess app(home_.path());
  ASSERT_NE(start(app), 0u);
  const auto chosen = home_ / "chosen folder";
  std::filesystem::create_directories(chosen);

  auto open_dialog = [&](int id) -> std::string {
    app.send({{"emit", "ruvo-test"}, {"payload", {{"id", id}, {"action", "invoke"}, {"cmd", "pick_folder"}}}});
    auto found = run_command({"timeout", "30", "xdotool", "search", "--sync", "--onlyvisible", "--name", "^Select a folder$"});
    std::string id_text = found.out.substr(0, found.out.find('\n'));
    if (!id_text.empty()) run_command({"xdotool", "windowfocus", "--sync", id_text});
    return id_text;
  };
  auto answer_of = [&](int id) { return app.wait_report([id](const Json& r) { return r.value("step", -1) == id; }); };

  // Cancel answers null; meanwhile another command is answered.
  ASSERT_FALSE(open_dialog(1001).empty()) << "no folder dialog";
  auto other = app.step({{"action", "invoke"}, {"cmd", "read_file"}, {"args", Json::object()}});
  EXPECT_TRUE(other.contains("error")) << other.dump();
  run_command({"xdotool", "key", "Escape"});
  auto cancelled = answer_of(1001);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, (Json{{"step", 1001}, {"ok", nullptr}}));

  // Typing a folder and confirming answers its absolute path.
  const auto dialog = open_dialog(1002);
  ASSERT_FALSE(dialog.empty());
  // The chooser opens on "Recent", where nothing can be selected: go to "Home" in the side bar (the dialog sits at
  // the screen's corner without a window manager), then type the folder, enter it and press "Select".
  run_command({"xdotool", "mousemove", "--window", dialog, "56", "59", "click", "1"});
  std::this_thread::sleep_for(500ms);
  run_command({"xdotool", "key", "ctrl+l"});
  run_command({"xdotool", "type", "--delay", "5", chosen.string() + "/"});
  std::this_thread::sleep_for(500ms);
  run_command({"xdotool", "key", "Return"});
  std::this_thread::sleep_for(500ms);
  run_command({"xdotool", "key", "alt+s"});
  auto picked = answer_of(1002);
  ASSERT_TRUE(picked);
  EXPECT_EQ((*picked)["ok"], chosen.string()) << picked->dump();

  app.send({{"menu", "quit"}});
  EXPECT_EQ(app.wait_exit(60s), 0);
}

TEST_F(ShellWindow, SavePanelCancelsOrReplacesAfterAsking) {
  LoopbackDistributor distributor;
  const auto existing = home_ / "existing.bin";
  write_file(existing, "an older download");
  AppProcess app(home_.path(), {{"RUVO_DISTRIBUTOR_URL", distributor.base_url()},
                                {"RUVO_RELEASE_PUBLIC_KEY", distributor.key().public_key_hex()}});
  ASSERT_NE(start(app), 0u);

  auto open_panel = [&](int id) -> std::string {
    app.send({{"emit", "ruvo-test"}, {"payload", {{"id", id}, {"action", "invoke"}, {"cmd", "download_release_update"}}}});
    auto found =
        run_command({"timeout", "30", "xdotool", "search", "--sync", "--onlyvisible", "--name", "^Save verified RUVO update$"});
    std::string id_text = found.out.substr(0, found.out.find('\n'));
    if (!id_text.empty()) run_command({"xdotool", "windowfocus", "--sync", id_text});
    return id_text;
  };
  auto answer_of = [&](int id) { return app.wait_report([id](const Json& r) { return r.value("step", -1) == id; }); };

  // Escape cancels: no file, no artifact request.
  ASSERT_FALSE(open_panel(2001).empty()) << "no save panel";
  run_command({"xdotool", "key", "Escape"});
  auto cancelled = answer_of(2001);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["error"], "Download cancelled") << cancelled->dump();
  EXPECT_TRUE(distributor.server().requests_to("GET", "/v1/download/42").empty());

  // Naming an existing file asks before replacing it; "Replace" saves the verified artifact there.
  ASSERT_FALSE(open_panel(2002).empty());
  run_command({"xdotool", "key", "ctrl+a"});
  run_command({"xdotool", "type", "--delay", "5", existing.string()});
  std::this_thread::sleep_for(500ms);
  run_command({"xdotool", "key", "Return"});
  // The chooser asks first ("A file named … already exists. Do you want to replace it?"): nothing is answered until
  // the user presses _Replace.
  EXPECT_FALSE(app.wait_report([](const Json& r) { return r.value("step", -1) == 2002; }, std::chrono::seconds(2)));
  run_command({"xdotool", "key", "alt+r"});
  auto saved = answer_of(2002);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["ok"], "Verified download saved to " + existing.string()) << saved->dump();
  EXPECT_EQ(read_file(existing), (TestArtifact{4096, 7}.bytes()));

  app.send({{"menu", "quit"}});
  EXPECT_EQ(app.wait_exit(60s), 0);
}

}  // namespace
}  // namespace ruvo::testing
