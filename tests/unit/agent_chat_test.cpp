// The agent turn through the dispatcher: a scripted backend on 127.0.0.1 answers with tool calls from a list per test,
// the tools act on a real repository, and the events, requests and files are checked.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "files/project_files.hpp"
#include "open_project_fixture.hpp"
#include "base/result.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/proc_state.hpp"
#include "terminal/shell_runner.hpp"
#include "support/ai_test_support.hpp"

namespace {

using nlohmann::json;
using ruvo::Json;

// The arguments go in as JSON text inside a string, not as a nested object, because that is how a
// chat completion carries them. Since dump() makes that text, it is valid JSON whatever value is
// passed: json::array() becomes "[]". Cases that need broken argument text build the call by hand.
json tool_call(const std::string& id, const std::string& name, const json& arguments) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
}
// calls must already be a JSON array, even for one call. The null content matters:
// ReadsThenAnswersInTwoCycles checks that the message comes back in the next request with an empty
// string there.
std::string tools_reply(const json& calls) {
  return json{{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}}}}})}}
      .dump();
}
std::string text_reply(const std::string& text) {
  return json{{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", text}}}}})}}.dump();
}

// Answers each completion request with the next scripted body (the last one again when the list runs out).
class ScriptedAgentBackend {
 public:
  // The route handler runs on the server's thread while the test thread may call script(), so the
  // handler holds mutex_ for as long as it reads or changes replies_.
  ScriptedAgentBackend() {
    server.answer("GET", "/health", {});
    server.route("POST", "/v1/chat/completions", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      // With replies A and B, the first request takes A and removes it; the second and any later
      // one get B, which stays. The list must hold at least one reply, since back() on an empty
      // deque is undefined.
      const auto reply = replies_.size() > 1 ? replies_.front() : replies_.back();
      if (replies_.size() > 1) replies_.pop_front();
      response.status = reply.status;
      for (const auto& [name, value] : reply.headers) response.set_header(name, value);
      response.set_content(reply.body, "application/json");
    });
  }
  // Replaces whatever an earlier script left over. The list must not be empty, because the handler
  // takes its last entry without checking.
  void script(std::vector<ruvo::testing::CannedResponse> replies) {
    std::lock_guard lock(mutex_);
    replies_.assign(replies.begin(), replies.end());
  }
  // The list keeps growing over the whole test: scripting new replies does not reset it. Tests
  // that run several turns note the size beforehand and count from there.
  std::vector<json> bodies() const {
    std::vector<json> out;
    for (const auto& request : server.requests_to("POST", "/v1/chat/completions")) out.push_back(json::parse(request.body));
    return out;
  }
  ruvo::testing::FakeHttpServer server;

 private:
  std::mutex mutex_;
  // Holds one plain answer from the start, so a request made before any script() call still finds
  // a reply.
  std::deque<ruvo::testing::CannedResponse> replies_{ruvo::testing::CannedResponse{.body = text_reply("ok")}};
};

class AgentChat : public ::testing::Test {
 protected:
  // url_ takes the address of the running server, so backend_ has to be built first. Members are
  // built in the order they are declared, not in the order of this list.
  AgentChat() : url_(backend_.server.url()) {
    state_ = ruvo::testing::repository_only_state();
    state_->ai_bridge = std::make_shared<ruvo::runtime::Locked<std::shared_ptr<ruvo::ai::PythonBridge>>>();
    state_->file_service = std::make_shared<ruvo::files::FileService>(ruvo::files::default_refused_names());
    // Symbolic links are resolved once here, and the same text is then used both to open the
    // repository and as expectedRepo in each turn.
    root_ = std::filesystem::canonical(repo_.path());
    // EXPECT and not ASSERT, because a fatal gtest assertion returns from the function and cannot
    // be used in a constructor.
    EXPECT_TRUE(ruvo::testing::open_in(*state_, root_.string()));
    state_->file_service->set_project_root(root_);
  }
  // Blocks until the turn has ended, so tests that act during a turn call it on a thread of their
  // own. The default page token has no stop source behind it and can never ask for a stop.
  ruvo::commands::JsonResult turn(const Json& args, std::stop_token page = {}) {
    Json call = args;
    call["expectedRepo"] = root_.string();
    // Each turn starts with an empty record, so events() shows the latest call only. Calling
    // turn() while another turn is running would wipe that turn's events.
    events_->clear();
    return ruvo::commands::Dispatcher(state_).invoke("agent_chat", call, events_, std::move(page));
  }
  // Whether the command has written every pid file named.
  bool files_written(std::initializer_list<const char*> names) const {
    bool all = true;
    for (const char* name : names) {
      // The shell creates the file before echo writes to it, so existence alone could mean an
      // empty file. The newline comes last and shows that the whole pid is there.
      all = all && std::filesystem::exists(root_ / name) &&
            ruvo::testing::read_file(root_ / name).find('\n') != std::string::npos;
    }
    return all;
  }
  // Waits (bounded) until the command has written every pid file named.
  bool wait_for_files(std::initializer_list<const char*> names) const {
    return ruvo::testing::eventually([&] { return files_written(names); });
  }
  std::vector<std::string> events() const {
    std::vector<std::string> lines;
    for (const auto& [name, payload] : events_->events()) lines.push_back(name + " " + payload.dump());
    return lines;
  }
  void write(const std::string& rel, const std::string& text) const { ruvo::testing::write_file(root_ / rel, text); }

  ruvo::testing::TestRepo repo_;
  std::filesystem::path root_;
  // Must stay declared before url_, whose constructor argument is read from this server.
  ScriptedAgentBackend backend_;
  ruvo::testing::ScopedAiUrl url_;
  std::shared_ptr<ruvo::app::AppState> state_;
  std::shared_ptr<ruvo::platform::RecordingEventSink> events_ = std::make_shared<ruvo::platform::RecordingEventSink>();
};

TEST_F(AgentChat, ReadsThenAnswersInTwoCycles) {
  write("README.md", "# Demo\n");
  // Only the first reply has the model header, which leads to the single ai-chat-model event at
  // the front. The second reply has no tool calls, so its text ends the turn.
  backend_.script({{.headers = {{"x-litellm-model-id", "agent-m"}},
                    .body = tools_reply(json::array({tool_call("c1", "read_file", {{"path", "README.md"}})}))},
                   {.body = text_reply("The README has a title.")}});
  auto answer = turn({{"message", "What is in the README?"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "The README has a title.");
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"(ai-chat-model "agent-m")", R"(ai-tool-status {"state":"running","tool":"read_file"})",
                          R"(ai-tool-status {"state":"completed","tool":"read_file"})",
                          R"(ai-chat-chunk "The README has a title.")", "ai-chat-done null"}));
  const auto bodies = backend_.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // Compared as raw text, not as parsed JSON, so an added field or another key order fails here
  // too.
  EXPECT_EQ(backend_.server.requests_to("POST", "/v1/chat/completions")[0].body,
            R"({"max_tokens":2048,"messages":[{"content":"What is in the README?","role":"user"}],"stream":false,)"
            R"("task":"agent"})");
  const auto& messages = bodies[1].at("messages");
  // The second request repeats the conversation so far: the user's message, the assistant's tool
  // call and the tool's result.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1].at("role"), "assistant");
  EXPECT_EQ(messages[1].at("content"), "");
  // The tool's result is JSON text inside the content string, tied to its call by tool_call_id.
  // Both sides are dumped by nlohmann::json, which sorts object keys, so the comparison is stable.
  EXPECT_EQ(messages[2].dump(),
            json({{"content", R"({"content":"# Demo\n","is_binary":false,"language":"Markdown","line_count":1,)"
                              R"("path":"README.md","truncated":false})"},
                  {"role", "tool"},
                  {"tool_call_id", "c1"}})
                .dump());
}

TEST_F(AgentChat, FailedToolsAreReportedToTheModelAndTheTurnGoesOn) {
  write("notes.md", "old\n");
  // One reply carries four calls that fail in different ways: an unread existing file, an empty
  // name, arguments that are valid JSON but not an object, and a path outside the project. A
  // failed call does not keep the later ones from being answered.
  backend_.script({{.body = tools_reply(json::array(
                        {tool_call("a", "write_file", {{"path", "notes.md"}, {"content", "new"}}),
                         tool_call("b", "", json::object()), tool_call("c", "read_file", json::array()),
                         tool_call("d", "write_file", {{"path", "../x"}, {"content", "x"}})}))},
                   {.body = text_reply("done")}});
  ASSERT_TRUE(turn({{"message", "m"}}));
  const auto messages = backend_.bodies().at(1).at("messages");
  // One user message, one assistant message and four tool results, in the order of the calls.
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[2].at("content"), R"({"error":"Read the complete existing file before replacing it"})");
  EXPECT_EQ(messages[3].at("content"), R"({"error":"Unknown local tool: "})");
  EXPECT_EQ(messages[4].at("content"), R"({"error":"Missing tool argument: path"})");
  EXPECT_EQ(messages[5].at("content"), R"({"error":"Path outside project or forbidden"})");
  // Index 0 is the "running" event of the same call. This script sends no model header, so no
  // ai-chat-model event shifts the positions.
  EXPECT_EQ(events()[1], R"(ai-tool-status {"state":"failed","tool":"write_file"})");
}

// Unlike a failing tool, which is reported to the model, each of these conditions ends the turn
// with an error. The table also states how many requests the turn may make before it stops.
TEST_F(AgentChat, TurnEndingFailures) {
  const auto call = tool_call("c1", "list_directory", {{"path", ""}});
  json five = json::array();
  // The calls have distinct ids, c0 to c4, so the refusal can only be about their number. Four
  // calls in one reply are carried out in the test above.
  for (int i = 0; i < 5; ++i) five.push_back(tool_call("c" + std::to_string(i), "list_directory", {{"path", ""}}));
  // A reply nested 12,000 deep (well under the reply limit): refused unread, never a stack overflow.
  const std::string deep = std::string(12000, '[') + std::string(12000, ']');
  // Put together as text, with a content of "hi" that would otherwise be a good answer, so the
  // nesting is the only reason to refuse it. It is about 24,000 bytes long.
  const std::string deep_reply = R"({"choices":[{"message":{"content":"hi","x":)" + deep + "}}]}";
  json thirty_one = json::array();
  for (int i = 0; i < 31; ++i) thirty_one.push_back({{"role", "user"}, {"content", "m"}});
  // A null history means the argument is left out. The case that asks for tools in every answer
  // scripts one reply, which the backend repeats until the turn gives up after 12 requests. The 31
  // messages are refused before any request is made. The oversized reply is 131,073 bytes, one
  // more than 128 KiB.
  const struct {
    std::string name;
    std::vector<ruvo::testing::CannedResponse> replies;
    Json history;
    std::string error;
    std::size_t requests;
  } cases[] = {
      {"five parallel actions", {{.body = tools_reply(five)}}, nullptr, "AI requested too many parallel actions", 1},
      {"every answer asks for tools", {{.body = tools_reply(json::array({call}))}}, nullptr,
       "Agent reached this turn's action limit. Review the changes and continue if needed", 12},
      {"31 messages", {}, Json::parse(thirty_one.dump()), "Agent context is full; continue in a new chat", 0},
      {"no answer", {{.body = text_reply("")}}, nullptr, "AI returned no answer", 1},
      {"message is text", {{.body = R"({"choices":[{"message":"hi"}]})"}}, nullptr, "AI returned no agent action", 1},
      {"not JSON", {{.body = "<html>"}}, nullptr, "Invalid agent response", 1},
      {"empty id", {{.body = tools_reply(json::array({call, tool_call("", "read_file", {{"path", "x"}})}))}}, nullptr,
       "Invalid tool call ID", 1},
      {"arguments not JSON",
       {{.body = tools_reply(json::array(
             {{{"id", "c"}, {"function", {{"name", "read_file"}, {"arguments", "{path"}}}}}))}},
       nullptr, "AI returned invalid tool arguments", 1},
      {"reply nested 12,000 deep", {{.body = deep_reply}}, nullptr, "Invalid agent response", 1},
      {"arguments nested 12,000 deep",
       {{.body = tools_reply(json::array({{{"id", "c"}, {"function", {{"name", "read_file"}, {"arguments", deep}}}}}))}},
       nullptr, "AI returned invalid tool arguments", 1},
      {"local refusal", {{.status = 503, .body = "busy"}}, nullptr, "AI backend returned 503 Service Unavailable: busy",
       1},
      {"reply too large", {{.body = std::string(131073, ' ')}}, nullptr, "Agent response is too large", 1},
  };
  for (const auto& c : cases) {
    backend_.server.requests();  // (requests are counted from here on)
    // The backend is shared by all the cases, so each one measures only the requests added by its
    // own turn.
    const auto before = backend_.bodies().size();
    // An empty list must not reach script(), which needs at least one reply. The case without
    // replies makes no request, so what is left from the case before it does not matter.
    if (!c.replies.empty()) backend_.script(c.replies);
    Json args = {{"message", "m"}};
    if (!c.history.is_null()) args["history"] = c.history;
    auto answer = turn(args);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
    EXPECT_EQ(backend_.bodies().size() - before, c.requests) << c.name;
    // The page must not be told that a failed turn is done, even when some tools ran before the
    // failure.
    for (const auto& line : events()) EXPECT_EQ(line.find("ai-chat-done"), std::string::npos) << c.name;
  }
}

TEST_F(AgentChat, CommandsRunWithoutTheRepositoryLock) {
  // The command runs until the test lets it end, so the status call below is made while it runs.
  backend_.script({{.body = tools_reply(json::array({tool_call(
                        "c1", "run_command",
                        {{"command", ": > started; until [ -e released ]; do sleep 0.01; done; echo slept"}})}))},
                   {.body = text_reply("done")}});
  // Written by the agent thread and read only after the join below, so it needs no lock.
  ruvo::commands::JsonResult answer;
  std::thread agent([&] { answer = turn({{"message", "m"}}); });
  // Not fatal on purpose: returning here would destroy a thread that is still joinable, which ends
  // the whole test program.
  EXPECT_TRUE(ruvo::testing::eventually([&] { return std::filesystem::exists(root_ / "started"); }));
  // Another repository command gets through the guard meanwhile.
  auto guarded = std::async(std::launch::async, [&] {
    return ruvo::commands::Dispatcher(state_).invoke("get_status", {{"expectedRepo", root_.string()}});
  });
  // The wait is bounded. If the command did hold the lock, this would become false, and the lines
  // below would still release the command and let both threads finish.
  const bool answered_meanwhile = guarded.wait_for(ruvo::testing::kHangGuard) == std::future_status::ready;
  // Has to come before the join, because the command loops until this file exists.
  ruvo::testing::write_file(root_ / "released", "");
  agent.join();
  EXPECT_TRUE(answered_meanwhile);
  const auto status = guarded.get();
  EXPECT_TRUE(status) << status.error();
  ASSERT_TRUE(answer) << answer.error();
  const auto tool_message = backend_.bodies().at(1).at("messages").at(2);
  EXPECT_EQ(tool_message.at("content"), R"({"code":0,"stderr":"","stdout":"slept\n"})");
}

// Sets the command limit for one test.
class CommandLimit {
 public:
  explicit CommandLimit(std::chrono::milliseconds limit) { ruvo::terminal::set_test_command_time_limit(limit); }
  // Clears the limit on every way out of the scope, including an early return from a failed
  // ASSERT, so that it does not carry over into later tests.
  ~CommandLimit() { ruvo::terminal::set_test_command_time_limit(std::nullopt); }
};

TEST_F(AgentChat, ACommandEndsAtTheLimitWithItsGroupAndHoldsNoLock) {
  // The case counts once the command had started its job and the other command had answered before the limit ran
  // out; a machine too busy for that runs it again with twice the limit, a few times.
  auto seconds = std::chrono::seconds(3);
  // At most five rounds are run, with limits of 3, 6, 12, 24 and 48 seconds.
  for (int round = 0;; ++round) {
    SCOPED_TRACE(seconds.count());
    const CommandLimit limit(seconds);
    // A pid file left by the round before would make this round look started at once.
    std::filesystem::remove(root_ / "job.pid");
    // The shell turns 1$((0))1.5 into 101.5, so only the job itself has "sleep 101.5" on its
    // command line; the shell that was given this text does not match the search. The final sleep
    // 100 keeps the command busy, so that the limit is what ends it.
    backend_.script({{.body = tools_reply(json::array({tool_call(
                          "c1", "run_command", {{"command", "sleep 1$((0))1.5 & echo $! > job.pid; sleep 100"}})}))},
                     {.body = text_reply("done")}});
    const auto requests_before = backend_.bodies().size();
    // Lets the waits below stop early when the turn is already over. It is set after answer has
    // been assigned.
    std::atomic<bool> ended = false;
    ruvo::commands::JsonResult answer;
    std::thread agent([&] {
      answer = turn({{"message", "m"}});
      ended = true;
    });
    // The wait also succeeds when the turn has ended, so the file is checked once more to tell a
    // real start from an early end.
    const bool started = ruvo::testing::eventually([&] { return ended || files_written({"job.pid"}); }) &&
                         files_written({"job.pid"});
    // Stays false if the turn ends before the job is seen, because the wait tests ended first and
    // then skips the search.
    bool job_seen = false;
    if (started) {
      (void)ruvo::testing::eventually([&] { return ended || (job_seen = ruvo::testing::live_process_with("sleep 101.5")); });
    }
    // While the command runs, another repository command passes the guard and answers.
    ruvo::commands::JsonResult guarded;
    bool answered_meanwhile = false;
    if (started) {
      guarded = ruvo::commands::Dispatcher(state_).invoke("get_status", {{"expectedRepo", root_.string()}});
      // Checked after the status call has returned: if the count is still one then, the command
      // was running for the whole of that call.
      answered_meanwhile = events().size() == 1;  // "running", not yet "completed"
    }
    // Joined before a possible retry, since the next round uses the same state, event record and
    // files.
    agent.join();
    if (!answered_meanwhile && round < 4) {
      seconds *= 2;
      continue;
    }
    ASSERT_TRUE(started) << "the command never started its job";
    EXPECT_TRUE(job_seen);
    EXPECT_TRUE(guarded) << guarded.error();
    EXPECT_TRUE(answered_meanwhile);
    ASSERT_TRUE(answer) << answer.error();
    // requests_before is the index of this round's first request, so the next one carries the
    // tool's result as its third message. In the first round the text reads "timed out after 3s".
    EXPECT_EQ(backend_.bodies().at(requests_before + 1).at("messages").at(2).at("content"),
              R"({"code":-1,"stderr":"[command timed out after )" + std::to_string(seconds.count()) +
                  R"(s and was killed]","stdout":""})");
    // The job's pid in job.pid is the sandbox's own number; the job is found by its command line instead.
    EXPECT_TRUE(ruvo::testing::no_live_process_with("sleep 101.5"));
    break;
  }
}

TEST_F(AgentChat, TheTurnEndsWhenItsPageGoesAwayOrANewTurnStarts) {
  // The command detaches a process from its group too (it writes its pid once it has its own session): ending the
  // turn must end everything the command started. Nothing else ends the command: its limit is longer than the test
  // may run, so a turn that waited for its command would not end.
  const CommandLimit limit(std::chrono::hours(1));
  // The numbers expand to sleep 361.5 and sleep 362.5. The second process starts in its own
  // session through setsid, writes its pid and then uses exec, so the sleep keeps that pid. Both
  // send their output to /dev/null and so do not hold the command's pipes open. The last sleep
  // keeps the command itself running.
  const std::string command =
      "sleep 36$((1)).5 >/dev/null 2>&1 & echo $! > job.pid; "
      "(setsid sh -c 'echo $$ > detached.pid; exec sleep 36$((2)).5' >/dev/null 2>&1 &); sleep 3600";
  for (const bool by_new_turn : {false, true}) {
    SCOPED_TRACE(by_new_turn ? "new turn" : "page gone");
    // Both files must go before the second pass, or its wait would end on the pids from the first.
    std::filesystem::remove(root_ / "job.pid");
    std::filesystem::remove(root_ / "detached.pid");
    backend_.script({{.body = tools_reply(json::array({tool_call("c1", "run_command", {{"command", command}})}))},
                     {.body = text_reply("second turn's answer")}});
    const auto requests_before = backend_.bodies().size();
    std::stop_source page;
    ruvo::commands::JsonResult answer;
    std::thread agent([&] { answer = turn({{"message", "m"}}, page.get_token()); });
    ASSERT_TRUE(wait_for_files({"job.pid", "detached.pid"}));
    // Both processes are seen alive first; otherwise finding none of them later would prove
    // nothing.
    EXPECT_TRUE(ruvo::testing::eventually([] {
      return ruvo::testing::live_process_with("sleep 361.5") && ruvo::testing::live_process_with("sleep 362.5");
    }));
    ruvo::commands::JsonResult second;
    if (by_new_turn) {
      // Sent without turn(), which would clear the event record that the first turn is still
      // using. This call runs on the test thread and returns once the second turn has its answer.
      Json args = {{"message", "again"}, {"expectedRepo", root_.string()}};
      second = ruvo::commands::Dispatcher(state_).invoke("agent_chat", args);
    } else {
      page.request_stop();
    }
    agent.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), by_new_turn ? "Agent turn stopped because a new turn started"
                                          : "Agent turn stopped because the page was closed or reloaded");
    // The pids in the files are the sandbox's own numbers; the processes are found by their command lines, which
    // only they hold (the command's text writes the numbers differently).
    EXPECT_TRUE(ruvo::testing::no_live_process_with("sleep 361.5"));
    EXPECT_TRUE(ruvo::testing::no_live_process_with("sleep 362.5"));
    // The stopped turn asked the model nothing more and said nothing after its tool started.
    EXPECT_EQ(backend_.bodies().size() - requests_before, by_new_turn ? 2u : 1u);
    if (by_new_turn) {
      ASSERT_TRUE(second) << second.error();
      EXPECT_EQ(*second, "second turn's answer");
    } else {
      // The exact list shows that no completed or failed status, no text and no done event
      // followed the stop.
      EXPECT_EQ(events(), (std::vector<std::string>{R"(ai-tool-status {"state":"running","tool":"run_command"})"}));
    }
  }
  // A turn asked for by a page that is already gone does not start.
  std::stop_source gone;
  // Stopped before the token is handed over, so the turn sees the request from its very start.
  gone.request_stop();
  const auto requests_before = backend_.bodies().size();
  auto late = turn({{"message", "m"}}, gone.get_token());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Agent turn stopped because the page was closed or reloaded");
  EXPECT_EQ(backend_.bodies().size(), requests_before);
}

TEST_F(AgentChat, TheGuardComesFirst) {
  // Sent without turn(), which would overwrite expectedRepo with the real repository.
  Json args = {{"message", "m"}, {"expectedRepo", "/nonexistent/repo"}};
  auto refused = ruvo::commands::Dispatcher(state_).invoke("agent_chat", args, events_);
  ASSERT_FALSE(refused);
  // rfind with position 0 only matches at the start, so this checks the beginning of the message
  // and leaves the rest open.
  EXPECT_EQ(refused.error().rfind("Expected repository is no longer available", 0), 0u) << refused.error();
  EXPECT_TRUE(backend_.server.requests().empty());
}

}  // namespace
