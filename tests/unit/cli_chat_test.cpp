// The command-line chat run in-process on string streams, against a loopback fake AI backend.
#include <git2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "ai/python_bridge.hpp"
#include "app/cli.hpp"
#include "app/mode.hpp"
#include "support/fake_http_server.hpp"
#include "support/helper_process.hpp"

namespace {

using ruvo::testing::FakeHttpServer;

// The chat on the process's own (empty) input; prints whether libgit2 was started meanwhile, which
// git_libgit2_init tells by the number of starts it counts.
RUVO_TEST_HELPER(cli_leaves_libgit2_alone) {
  const int before = git_libgit2_init();
  git_libgit2_shutdown();
  const int status = ruvo::app::run_cli();
  const int after = git_libgit2_init();
  std::printf("\nexit %d, libgit2 %s\n", status, after == before ? "not started" : "started");
  return 0;
}

const std::string kStart = "Ruvo CLI - Coding Assistant\nType 'exit' to quit\n\n";
const std::string kNoClient =
    "AI backend not available. Make sure the ruvo-ai backend is running at the configured URL.\n";

class ScopedAiUrl {
 public:
  explicit ScopedAiUrl(const std::string& value) { setenv("RUVO_AI_URL", value.c_str(), 1); }
  ~ScopedAiUrl() { unsetenv("RUVO_AI_URL"); }
};

struct ChatRun {
  int status = -1;
  std::string out;
  std::string err;
  int states_made = 0;
};

ChatRun run_chat(std::istream& in, std::ostream* out_override = nullptr) {
  ChatRun run;
  std::ostringstream out, err;
  run.status = ruvo::app::run_cli(in, out_override ? *out_override : out, err, [&run] {
    ++run.states_made;
    auto state = std::make_shared<ruvo::app::AppState>();
    state->ai_bridge = std::make_shared<ruvo::runtime::Locked<std::shared_ptr<ruvo::ai::PythonBridge>>>();
    return state;
  });
  run.out = out.str();
  run.err = err.str();
  return run;
}

ChatRun run_chat(const std::string& input) {
  std::istringstream in(input);
  return run_chat(in);
}

// A backend that answers every message with "echo: <content>".
class EchoBackend : public FakeHttpServer {
 public:
  EchoBackend() {
    route("GET", "/health", [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
    route("POST", "/chat", [](const httplib::Request& request, httplib::Response& response) {
      const auto body = nlohmann::json::parse(request.body);
      response.set_content(nlohmann::json{{"response", "echo: " + body["content"].get<std::string>()}}.dump(),
                           "application/json");
    });
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> sent;
    for (const auto& request : requests_to("POST", "/chat")) {
      sent.push_back(nlohmann::json::parse(request.body)["content"].get<std::string>());
    }
    return sent;
  }
};

TEST(CliChat, StartsWithTheTwoLinesAndAPromptAndEndsAtTheEndOfInput) {
  const auto run = run_chat("");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kStart + "> ");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.states_made, 1);
}

TEST(CliChat, StartsWithoutLibgit2WhichTheChatNeverUses) {
  const auto helper = ruvo::testing::run_helper("cli_leaves_libgit2_alone");
  ASSERT_EQ(helper.status, 0) << helper.err;
  EXPECT_EQ(helper.out, kStart + "> \nexit 0, libgit2 not started\n");
}

TEST(CliChat, BlankLinesOnlyPromptAgainAndExitEndsTheChat) {
  EchoBackend backend;
  ScopedAiUrl url(backend.url());
  const struct {
    std::string input;
    std::string out;
  } cases[] = {
      {"\n   \n\t \r\n\xE2\x80\x83\n", kStart + "> > > > > "},
      {"exit\nhello\n", kStart + "> "},
      {"  exit \t\nhello\n", kStart + "> "},
      {"\n\xC2\xA0" "exit\xE3\x80\x80\nhello\n", kStart + "> > "},
  };
  for (const auto& c : cases) {
    const auto run = run_chat(c.input);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
  EXPECT_TRUE(backend.requests().empty());
}

TEST(CliChat, SendsTrimmedMessagesAndWritesEachReplyBetweenBlankLines) {
  EchoBackend backend;
  ScopedAiUrl url(backend.url());
  const auto run = run_chat("  EXIT  \nExit\nexit now\r\nlast line without a newline");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kStart + "> " + "\necho: EXIT\n\n" + "> " + "\necho: Exit\n\n" + "> " + "\necho: exit now\n\n" +
                         "> " + "\necho: last line without a newline\n\n" + "> ");
  EXPECT_EQ(backend.messages(), (std::vector<std::string>{"EXIT", "Exit", "exit now", "last line without a newline"}));
  // Connected on the first message: no further probes.
  EXPECT_EQ(backend.requests_to("GET", "/health").size(), 1u);
}

TEST(CliChat, RefusedAddressAnswersEveryMessageAndTheChatGoesOn) {
  FakeHttpServer backend;
  const std::string port = std::to_string(backend.port());
  const std::string refused[] = {
      "http://0.0.0.0:" + port,                // not loopback
      "http://user:secret@127.0.0.1:" + port,  // credentials
      "http://127.0.0.1:" + port + "/?x=1",    // query
      "http://127.0.0.1:" + port + "/#top",    // fragment
      "ftp://127.0.0.1:" + port,               // scheme
  };
  for (const auto& address : refused) {
    ScopedAiUrl url(address);
    const auto run = run_chat("hello\nhello again\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kStart + "> " + kNoClient + "\n" + "> " + kNoClient + "\n" + "> ") << address;
  }
  EXPECT_TRUE(backend.requests().empty());
}

TEST(CliChat, BackendThatIsDownIsReportedForEveryMessage) {
  const std::string base = "http://127.0.0.1:" + std::to_string(ruvo::testing::closed_loopback_port());
  ScopedAiUrl url(base);
  const auto run = run_chat("one\ntwo\n");
  const std::string down =
      "AI backend not available: Ruvo AI Backend is not responding at " + base + ". Please ensure it is running.\n";
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kStart + "> " + down + "\n" + "> " + down + "\n" + "> ");
}

TEST(CliChat, ProbesBeforeEveryMessageUntilTheBackendAnswers) {
  EchoBackend backend;
  std::atomic<int> probes = 0;
  backend.route("GET", "/health", [&](const httplib::Request&, httplib::Response& response) {
    response.status = ++probes <= 3 ? 503 : 200;
  });
  ScopedAiUrl url(backend.url());
  const auto run = run_chat("first\nsecond\nthird\n");
  EXPECT_EQ(run.out, kStart + "> " + "AI backend not available: Ruvo AI Backend is not responding at " + backend.url() +
                         ". Please ensure it is running.\n\n" + "> " + "\necho: second\n\n" + "> " +
                         "\necho: third\n\n" + "> ");
  EXPECT_EQ(backend.requests_to("GET", "/health").size(), 4u);
  EXPECT_EQ(backend.messages(), (std::vector<std::string>{"second", "third"}));
}

TEST(CliChat, FailedRequestsAndEmptyAnswersAreWrittenAndTheChatGoesOn) {
  FakeHttpServer backend;
  backend.route("GET", "/health", [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
  backend.route("POST", "/chat", [](const httplib::Request& request, httplib::Response& response) {
    if (request.body.find("broken") != std::string::npos) {
      response.set_content("Internal error", "text/plain");
    } else {
      response.set_content(R"({"answer":"elsewhere"})", "application/json");
    }
  });
  ScopedAiUrl url(backend.url());
  const auto run = run_chat("broken\nfine\n");
  const std::string prefix = kStart + "> Error: Failed to parse response: ";
  ASSERT_TRUE(run.out.starts_with(prefix)) << run.out;
  EXPECT_TRUE(run.out.ends_with("\n\n> \nNo response from AI\n\n> ")) << run.out;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 3 + 2 + 3);
}

TEST(CliChat, InputThatIsNotUtf8EndsTheChat) {
  EchoBackend backend;
  ScopedAiUrl url(backend.url());
  for (const std::string input : {"caf\xE9\nhello\n", "ok\n\xFF\xFE\nhello\n", "\xC3\n"}) {
    const auto run = run_chat(input);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "Failed to read input: stream did not contain valid UTF-8\n");
  }
  EXPECT_EQ(backend.messages(), (std::vector<std::string>{"ok"}));
}

// Input whose reads fail: the first read throws.
class FailingInput : public std::streambuf {
 protected:
  int_type underflow() override { throw std::runtime_error("Input/output error (os error 5)"); }
};

// Output that accepts nothing.
class ClosedOutput : public std::streambuf {
 protected:
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(CliChat, ReadAndWriteFailuresEndTheChatWithStatusZero) {
  {
    FailingInput buffer;
    std::istream in(&buffer);
    in.exceptions(std::ios::badbit);
    const auto run = run_chat(in);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kStart + "> ");
    EXPECT_EQ(run.err, "Failed to read input: Input/output error (os error 5)\n");
  }
  {
    std::istringstream in("hello\n");
    ClosedOutput buffer;
    std::ostream out(&buffer);
    const auto run = run_chat(in, &out);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "Failed to write to stdout\n");
    EXPECT_EQ(in.tellg(), 0);  // nothing was read
  }
}

}  // namespace
