// ruvo-testhost: the page's bridge over loopback HTTP, with the shell's policy header, for headless browsers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <fstream>
#include <future>

#include "app_process.hpp"
#include "desktop/shell_settings.hpp"
#include "support/test_env.hpp"

namespace ruvo::testing {
namespace {

// Each test gets a host process of its own. home_ is declared before host_, so it is destroyed
// after it and the directory outlives the process that uses it.
class TestHost : public ::testing::Test {
 protected:
  // The host tells its address and token in a JSON line on its output, so nothing can be called
  // before that line is there. If an assertion fails here, the test body is skipped but TearDown
  // still runs.
  void SetUp() override {
    host_ = std::make_unique<AppProcess>(home_ / "host", std::map<std::string, std::string>{}, false,
                                         std::vector<std::string>{RUVO_TESTHOST, "--page-dir", test_page_dir().string()});
    ASSERT_TRUE(host_->wait_output("\"token\"", std::chrono::seconds(60))) << host_->error_output();
    for (const auto& line : host_->output_lines()) {
      // Parsed without exceptions: a line that is not JSON gives a discarded value, which is no
      // object, and is passed over.
      Json start = Json::parse(line, nullptr, false);
      if (start.is_object() && start.contains("token")) started_ = start;
    }
    const std::string url = started_["url"];
    port_ = std::stoi(url.substr(url.rfind(':') + 1));
  }
  void TearDown() override {
    // Empty when the test has already ended the host itself and checked its exit.
    if (!host_) return;
    host_->signal(SIGTERM);
    // So a test that leaves the host running also checks that SIGTERM gives an orderly exit with
    // code 0.
    EXPECT_EQ(host_->wait_exit(std::chrono::seconds(30)), 0);
  }

  // A new client for each use, so that call() can run on several threads at once without sharing a
  // connection.
  httplib::Client client() const { return httplib::Client("127.0.0.1", port_); }
  httplib::Headers token() const { return {{"X-Ruvo-Token", started_["token"].get<std::string>()}}; }
  // Gives the body of a 200 answer. Any other answer becomes an object with its status, such as
  // {"status":403}, and no answer at all becomes {"status":-1}, so a comparison that fails shows
  // what came back.
  Json call(const Json& message) {
    auto reply = client().Post("/__ruvo/call", token(), message.dump(), "application/json");
    return reply && reply->status == 200 ? Json::parse(reply->body) : Json{{"status", reply ? reply->status : -1}};
  }
  // Only checks that a reply came. The assertion returns from this helper, not from the test that
  // called it.
  void emit(const Json& event) { ASSERT_TRUE(client().Post("/__ruvo/emit", token(), event.dump(), "application/json")); }

  TempDir home_;
  std::unique_ptr<AppProcess> host_;
  // The host's start line: url, token, and session, the address a browser opens to be let in.
  Json started_;
  int port_ = 0;
};

// Told to end while calls are stuck, the host ends as the window does: a working diff waits in a filter driver
// that never ends, and a commit sent meanwhile (which goes beside the stuck diff once that is past its limit) waits
// in a hook that never ends. The shutdown kills both, and no process the host started is left.
TEST_F(TestHost, EndsWhileCallsAreStuckAndLeavesNoProcessBehind) {
  // Declared before the two futures. A future from std::async waits for its thread when destroyed,
  // so the repository is still there for both calls even when an assertion leaves the test early.
  StuckCommandsRepo stuck;
  const std::string repo = stuck.repo().workdir();
  ASSERT_EQ(call({{"kind", "invoke"}, {"cmd", "initialize_project"}, {"args", {{"path", repo}}}}).count("ok"), 1u);
  // On a thread of its own, because call() returns only when the host answers, and this one is
  // stuck.
  auto diff = std::async(std::launch::async, [&] {
    return call({{"kind", "invoke"}, {"cmd", "get_working_diff"}, {"args", {{"staged", false}, {"expectedRepo", repo}}}});
  });
  // Asked for before the commit is sent, so that the diff is already held in its driver when the
  // commit arrives.
  const auto driver = stuck.driver();
  ASSERT_TRUE(driver);
  auto commit = std::async(std::launch::async, [&] {
    return call({{"kind", "invoke"}, {"cmd", "commit"}, {"args", {{"message", "two"}, {"expectedRepo", repo}}}});
  });
  const auto hook = stuck.hook();
  ASSERT_TRUE(hook);

  host_->signal(SIGTERM);
  EXPECT_EQ(host_->wait_exit(std::chrono::seconds(60)), 0);
  // Leaves host_ empty, so TearDown does not signal a process that has already ended.
  host_.reset();
  const bool ended = all_ended({*driver, *hook}, std::chrono::seconds(30));
  EXPECT_TRUE(ended);
  if (!ended) {
    for (const pid_t pid : {*driver, *hook}) ::kill(pid, SIGKILL);  // a failed run leaves nothing behind either
  }
  // The answers are not looked at, as the host may have gone before giving one; call() turns a
  // lost connection into a value instead of throwing.
  diff.wait();
  commit.wait();
}

TEST_F(TestHost, ServesThePageWithThePolicyHeader) {
  auto cli = client();
  auto index = cli.Get("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->get_header_value("Content-Security-Policy"), platform::content_security_policy());
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The bridge script has to be the first thing in the head, so that it runs before the page's own
  // scripts, which use it.
  EXPECT_NE(index->body.find("<head><script src=\"/__ruvo/bridge.js\"></script>"), std::string::npos);
  auto bridge = cli.Get("/__ruvo/bridge.js");
  ASSERT_TRUE(bridge);
  EXPECT_NE(bridge->body.find("__RUVO__"), std::string::npos);
  auto missing = cli.Get("/no/such/file.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // The policy goes with error answers too, not just with files that were found.
  EXPECT_EQ(missing->get_header_value("Content-Security-Policy"), platform::content_security_policy());
  // Steps to a parent folder must not lead out of the page directory; the answer is the same 404
  // as for a file that does not exist.
  auto outside = cli.Get("/../../CMakeLists.txt");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 404);
}

TEST_F(TestHost, BridgeNeedsTheTokenAndAnswersLikeTheShell) {
  auto cli = client();
  // The same harmless call is used for all access checks. Its missing path is reported inside a
  // 200 answer, so the status alone tells whether the request was let in: 403 if refused, 200 if
  // it reached the command.
  const std::string invoke = Json{{"kind", "invoke"}, {"cmd", "read_file"}, {"args", Json::object()}}.dump();
  auto anonymous = cli.Post("/__ruvo/call", invoke, "application/json");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 403);
  auto wrong_cookie = cli.Post("/__ruvo/call", {{"Cookie", "ruvo_testhost=nope"}}, invoke, "application/json");
  ASSERT_TRUE(wrong_cookie);
  EXPECT_EQ(wrong_cookie->status, 403);
  // The connection goes to loopback but the Host header carries another name, as it does when a
  // foreign name is made to resolve to 127.0.0.1. Even the plain page is refused then.
  auto rebound = cli.Get("/index.html", {{"Host", "attacker.example:" + std::to_string(port_)}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);

  // Errors of a command come in the body of a 200 answer; with another status call() would give a
  // status object and the comparison would fail.
  EXPECT_EQ(call({{"kind", "invoke"}, {"cmd", "read_file"}, {"args", Json::object()}}),
            (Json{{"error", "invalid args `path` for command `read_file`: command read_file missing required key path"}}));
  EXPECT_EQ(call({{"kind", "invoke"}, {"cmd", "nope"}}), (Json{{"error", "Command nope not found"}}));
  EXPECT_EQ(call({{"kind", "open_url"}, {"url", "file:///etc/passwd"}}),
            (Json{{"error", "Not allowed to open this address: only http, https, mailto and tel addresses can be opened"}}));
  // The only local place the page can have opened is the folder of an update the program saved; a path the page
  // names is not read, and before any download there is nothing to show.
  EXPECT_EQ(call({{"kind", "show_saved_download"}, {"path", "/etc"}}),
            (Json{{"error", "No verified update has been saved yet"}}));

  // A browser cannot set the token header when it opens an address, so the token in the address is
  // exchanged for a cookie and the browser is sent on.
  auto session = cli.Get(("/__ruvo/session?token=" + started_["token"].get<std::string>()).c_str());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, 302);
  const std::string set_cookie = session->get_header_value("Set-Cookie");
  EXPECT_NE(set_cookie.find("HttpOnly; SameSite=Strict"), std::string::npos);
  // Keeps the name and value only: the text before the first semicolon, without attributes such as
  // HttpOnly, is what a browser sends back.
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  // The cookie stands second, after other=1, so the host has to find it among several. The Origin
  // is the host's own.
  auto with_cookie = cli.Post("/__ruvo/call", {{"Cookie", "other=1; " + cookie}, {"Origin", own}}, invoke, "application/json");
  ASSERT_TRUE(with_cookie);
  EXPECT_EQ(with_cookie->status, 200);

  // Another local page shares the site (the cookie goes along) but not the origin: it must not reach the bridge,
  // not even with a form-like body that needs no preflight.
  const std::string token_value = started_["token"].get<std::string>();
  struct Forged {
    const char* what;
    httplib::Headers headers;
  };
  // Each entry carries a valid cookie or token, so the refusal can only come from the Origin. A
  // cookie needs a matching Origin to be there, as a browser attaches cookies by itself; the token
  // header is accepted without one, as in call(), but not with a foreign one.
  const Forged forged[] = {
      {"cookie from another port", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:8000"}}},
      {"cookie from a rebound name", {{"Cookie", cookie}, {"Origin", "http://attacker.example:" + std::to_string(port_)}}},
      {"cookie from an opaque origin", {{"Cookie", cookie}, {"Origin", "null"}}},
      {"cookie without an origin", {{"Cookie", cookie}}},
      {"token header from another port", {{"X-Ruvo-Token", token_value}, {"Origin", "http://localhost:1"}}},
  };
  for (const auto& f : forged) {
    auto reply = cli.Post("/__ruvo/call", f.headers, invoke, "text/plain");
    ASSERT_TRUE(reply) << f.what;
    EXPECT_EQ(reply->status, 403) << f.what;
  }
  // The event stream is held to the same origin rule as the calls.
  auto foreign_events = cli.Get("/__ruvo/events", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:8000"}});
  ASSERT_TRUE(foreign_events);
  EXPECT_EQ(foreign_events->status, 403);
  auto bad_session = cli.Get("/__ruvo/session?token=guess");
  ASSERT_TRUE(bad_session);
  EXPECT_EQ(bad_session->status, 403);
}

// The peer options of the test tools: a provider token read from a file signs the host in (the hosted-provider
// client starts), an unusable value or a route off loopback keeps the host from starting.
TEST_F(TestHost, PeerOptionsSignInAndRefuseUnusableValues) {
  // The fixture's host was started without a provider token. The same call succeeds further down,
  // so the difference comes from the option.
  EXPECT_EQ(call({{"kind", "invoke"}, {"cmd", "init_repo_manager"}, {"args", Json::object()}}),
            (Json{{"error", "Not authenticated"}}));

  const auto token_file = home_ / "github-token";
  {
    // The stream closes at the end of this block, which puts the token on disk before the host
    // reads the file.
    std::ofstream out(token_file);
    out << "test-token-not-a-secret\n";
  }
  // A second host with a home of its own, beside the fixture's. The route maps api.github.com to a
  // loopback port.
  AppProcess signed_in(home_ / "signed-in", {}, false,
                       {RUVO_TESTHOST, "--page-dir", test_page_dir().string(), "--route",
                        "api.github.com=127.0.0.1:9", "--provider-token", "github=" + token_file.string()});
  ASSERT_TRUE(signed_in.wait_output("\"token\"", std::chrono::seconds(60))) << signed_in.error_output();
  Json start;
  for (const auto& line : signed_in.output_lines()) {
    Json value = Json::parse(line, nullptr, false);
    if (value.is_object() && value.contains("token")) start = value;
  }
  const std::string url = start["url"];
  httplib::Client cli("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
  // Built by hand, because call() talks to the fixture's host.
  auto reply = cli.Post("/__ruvo/call", {{"X-Ruvo-Token", start["token"].get<std::string>()}},
                        Json{{"kind", "invoke"}, {"cmd", "init_repo_manager"}, {"args", Json::object()}}.dump(),
                        "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(Json::parse(reply->body), (Json{{"ok", true}}));
  // The provider token must not appear in anything the host prints.
  for (const auto& line : signed_in.output_lines()) EXPECT_EQ(line.find("test-token-not-a-secret"), std::string::npos);
  signed_in.signal(SIGTERM);
  EXPECT_EQ(signed_in.wait_exit(std::chrono::seconds(30)), 0);

  // In order: an address off loopback, port 0, a token file that does not exist, and a name that
  // is refused although its file is readable.
  const std::vector<std::vector<std::string>> unusable = {
      {"--route", "api.github.com=10.1.2.3:443"},
      {"--route", "api.github.com=127.0.0.1:0"},
      {"--provider-token", "github=" + (home_ / "missing").string()},
      {"--provider-token", "nohost=" + token_file.string()},
  };
  for (const auto& options : unusable) {
    std::vector<std::string> argv{RUVO_TESTHOST, "--page-dir", test_page_dir().string()};
    argv.insert(argv.end(), options.begin(), options.end());
    AppProcess refused(home_ / "refused", {}, false, argv);
    // No signal is sent: the host has to end by itself, and code 2 tells this refusal from the 0
    // of an orderly stop.
    EXPECT_EQ(refused.wait_exit(std::chrono::seconds(30)), 2) << options[1];
    EXPECT_NE(refused.error_output().find("unusable " + options[0] + " option"), std::string::npos)
        << refused.error_output();
  }
}

TEST_F(TestHost, MalformedRequestsGetASentence) {
  // One answer for every request of the wrong shape: not an object, a field of the wrong type, a
  // field left out, or an unknown kind.
  const Json not_understood{{"error", "The request to the application was not understood"}};
  const Json requests[] = {
      Json::array(), Json{{"kind", 5}}, Json{{"kind", "invoke"}, {"cmd", 7}}, Json{{"kind", "open_url"}, {"url", 5}},
      Json{{"kind", "open_url"}}, Json{{"kind", "launch"}},
      // A call's name goes back into the page's scripts: only a short plain name is taken.
      Json{{"kind", "invoke"}, {"cmd", "get_status"}, {"call", 5}},
      Json{{"kind", "invoke"}, {"cmd", "get_status"}, {"call", ""}},
      Json{{"kind", "invoke"}, {"cmd", "get_status"}, {"call", "a'); alert(1); ('"}},
      Json{{"kind", "invoke"}, {"cmd", "get_status"}, {"call", std::string(65, 'a')}},
  };
  for (const auto& request : requests) EXPECT_EQ(call(request), not_understood) << request.dump();
  // The longest name taken: 10 characters plus 54 make 64, where 65 were refused above. Digits,
  // letters, a hyphen and an underscore pass. The unknown command shows that the request got as
  // far as the command lookup.
  EXPECT_EQ(call({{"kind", "invoke"}, {"cmd", "no_such_command"}, {"call", "0f3a9c-12_" + std::string(54, 'z')}}),
            (Json{{"error", "Command no_such_command not found"}}));
  // The byte 0xff never occurs in valid UTF-8, and dump() would throw on it, so this body is
  // written by hand instead of going through call().
  auto raw = client().Post("/__ruvo/call", token(), std::string("{\"kind\":\"invoke\",\"cmd\":\"\xff\"}"), "application/json");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 200);
  EXPECT_EQ(Json::parse(raw->body, nullptr, false), not_understood);

  // The address is checked whole: a NUL would end it early on its way to the browser.
  EXPECT_EQ(call({{"kind", "open_url"}, {"url", std::string("https://a\0b", 11)}}),
            (Json{{"error", "data contained a nul byte that could not be represented as a string"}}));
  for (const auto& line : host_->output_lines()) EXPECT_EQ(line.find("open_url"), std::string::npos) << line;
}

TEST_F(TestHost, EventsStreamToSubscribers) {
  std::string received;
  // The request lasts as long as the stream is open, so it needs its own thread. received is read
  // here only after join(), so it needs no lock.
  std::thread listener([&] {
    auto cli = client();
    cli.set_read_timeout(30, 0);
    cli.Get("/__ruvo/events", token(), [&](const char* data, size_t size) {
      received.append(data, size);
      // Returning false ends the request and lets the thread finish. The whole text is searched,
      // since an event may arrive split over several pieces.
      return received.find("ruvo-probe") == std::string::npos;
    });
  });
  // The host reports a subscriber; an event sent before that could miss the listener.
  ASSERT_TRUE(host_->wait_report([](const Json& r) { return r.contains("events"); }));
  emit({{"event", "ruvo-probe"}, {"payload", {{"n", 1}}}});
  listener.join();
  // The stream starts with the number of events made before it; each event carries its own.
  EXPECT_EQ(received.find("data: {\"seq\":0}\n\n"), 0u) << received;
  EXPECT_NE(received.find("data: {\"event\":\"ruvo-probe\",\"payload\":{\"n\":1},\"seq\":1}"), std::string::npos)
      << received;
}

TEST_F(TestHost, RunsThePageUnchangedInHeadlessChromium) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  // The profile lies in the test's home, apart from any other browser profile. The browser opens
  // the session address and so gets its cookie. It is a local, destroyed before TearDown stops the
  // host.
  AppProcess browser(home_ / "browser", {}, false,
                     {"/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                      "--disable-background-networking", "--disable-component-update", "--disable-sync",
                      "--user-data-dir=" + (home_ / "browser/profile").string(), started_["session"].get<std::string>()});
  auto ready = host_->wait_report([](const Json& r) { return r.contains("ready"); });
  ASSERT_TRUE(ready) << browser.error_output();
  EXPECT_EQ((*ready)["bridge"], "object");
  // The policy must have kept the page's inline script from running.
  EXPECT_EQ((*ready)["inline_ran"], false);
  // The page has to be subscribed before the first step, which reaches it as an event.
  ASSERT_TRUE(host_->wait_report([](const Json& r) { return r.contains("events"); }));

  int next = 0;
  // Runs one action in the page: the event carries a new number, and only the report with that
  // number is taken as its answer. Numbers start at 1, so a report without a step, read as -1,
  // never matches. Without an answer the result is {"timeout":true}, and the checks on it fail.
  auto step = [&](Json payload) {
    payload["id"] = ++next;
    emit({{"event", "ruvo-test"}, {"payload", payload}});
    auto answer = host_->wait_report([id = next](const Json& r) { return r.value("step", -1) == id; });
    return answer ? *answer : Json{{"timeout", true}};
  };
  auto failed = step({{"action", "invoke"}, {"cmd", "read_file"}, {"args", Json::object()}});
  EXPECT_EQ(failed.value("error", ""), "invalid args `path` for command `read_file`: command read_file missing required key path");
  EXPECT_EQ(failed.value("is_error", false), true);
  // A number, a letter outside ASCII and a null have to come back unchanged through the page and
  // the bridge.
  const Json data{{"list", {1, "ü", nullptr}}};
  EXPECT_EQ(step({{"action", "echo"}, {"data", data}})["ok"], data);
  EXPECT_EQ(step({{"action", "fetch"}, {"url", "/index.html"}})["ok"]["csp"], std::string(platform::content_security_policy()));
  EXPECT_TRUE(step({{"action", "fetch"}, {"url", "http://127.0.0.1:9846/health"}})["ok"].contains("failed"));
  browser.wait_exit(std::chrono::seconds(0));
}

}  // namespace
}  // namespace ruvo::testing
