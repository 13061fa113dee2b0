// The assistant's chat: request bodies and answer records, the event-stream reader, and the four chat commands
// through the dispatcher against the scripted backend on 127.0.0.1 (local paths over HTTP, the gateway's over TLS
// with a stand-in account session).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/chat_records.hpp"
#include "ai/chat_requests.hpp"
#include "ai/chat_stream_parser.hpp"
#include "ai/backend_address.hpp"
#include "app/app_state.hpp"
#include "ai/python_bridge.hpp"
#include "auth/account_config.hpp"
#include "auth/account_reply.hpp"
#include "commands/dispatcher.hpp"
#include "platform/event_batches.hpp"
#include "support/account_test_support.hpp"
#include "support/eventually.hpp"
#include "support/http_test_routes.hpp"
#include "support/memory_keychain.hpp"
#include "support/scoped_environment.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_ai_backend.hpp"
#include "support/test_pki.hpp"
#include "support/ai_test_support.hpp"
#include "base/result.hpp"

namespace {

using ruvo::Json;
using ruvo::ai::ChatStreamParser;
using ruvo::ai::StreamEvent;
using ruvo::testing::CannedResponse;
using ruvo::testing::InstalledSession;
using ruvo::testing::ScopedAiUrl;
using ruvo::testing::ScriptedAiBackend;
using ruvo::testing::ScriptedStream;
using ruvo::testing::sse_data;
using ruvo::testing::sse_text_event;

using Events = std::vector<std::pair<std::string, Json>>;

// The events of an answer as the page would list them: name, then the payload's text.
std::vector<std::string> event_lines(const Events& events) {
  std::vector<std::string> lines;
  // dump() writes the payload as JSON, so a string keeps its quotation marks and an absent payload
  // reads null. Examples are ai-chat-chunk "Hel" and ai-chat-done null.
  for (const auto& [name, payload] : events) lines.push_back(name + " " + payload.dump());
  return lines;
}

// Two text events and the end marker: the chunks are Hel and lo and the complete answer is Hello.
// Several tests below rely on this division.
const std::string kHelloStream = sse_data(sse_text_event("Hel")) + sse_data(sse_text_event("lo")) + sse_data("[DONE]");

// ---- records ----

TEST(ChatRecords, RequestBodiesHaveTheirMembersInNameOrder) {
  // The writer sorts the members by name, so content stands before role. A fixed order is what
  // allows the tests to compare request bodies as plain text.
  EXPECT_EQ(ruvo::ai::sorted_json_text(ruvo::ai::single_user_message("hello")),
            R"([{"content":"hello","role":"user"}])");
  EXPECT_EQ(ruvo::ai::streaming_request_body(ruvo::ai::single_user_message("hi")),
            R"({"messages":[{"content":"hi","role":"user"}],"stream":true,"task":"chat"})");
  // The one-shot body differs from the streaming one in more than the stream flag: it names a
  // model and has no task member.
  EXPECT_EQ(ruvo::ai::completion_request_body("hi"),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"ruvo-chat","stream":false})");
  // The page's conversation goes as given (any values), its objects re-written in name order.
  const std::vector<Json> history = {Json::parse(R"({"role":"user","content":"a","z":{"y":1,"x":2}})"), Json(7),
                                     Json::parse(R"({"role":"assistant"})")};
  // Sorting reaches nested objects too, so y and x inside z change places, while the order of the
  // array's elements is kept. The bare number 7 passes through unchanged, because the
  // conversation's entries are not checked.
  EXPECT_EQ(ruvo::ai::streaming_request_body(ruvo::ai::conversation_from(history)),
            R"({"messages":[{"content":"a","role":"user","z":{"x":2,"y":1}},7,{"role":"assistant"}],)"
            R"("stream":true,"task":"chat"})");
  EXPECT_EQ(ruvo::ai::streaming_request_body(ruvo::ai::conversation_from({})),
            R"({"messages":[],"stream":true,"task":"chat"})");
}

// Space and tab are allowed besides the visible characters. One byte outside that range, such as
// those of an accented letter or 7F, makes the whole value count as absent; it is not shortened or
// repaired.
TEST(ChatRecords, ModelHeaderCountsOnlyVisibleAscii) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"gpt-x/1.0 (eu)", "gpt-x/1.0 (eu)"},
      {"", ""},
      {"a\tb", "a\tb"},
      {"caf\xC3\xA9", std::nullopt},
      {"a\x7F", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    ruvo::platform::HttpResponse head;
    head.headers.emplace_back("content-type", "text/event-stream");
    // The header is left out entirely when the case has no value, so the last case tests a missing
    // header.
    if (value) head.headers.emplace_back("x-litellm-model-id", *value);
    EXPECT_EQ(ruvo::ai::model_id_of(head), expected) << value.value_or("<none>");
  }
}

// An error member decides the kind before anything else, even when it is null or stands beside
// good text. A known member of the wrong type or given twice makes the event other, which the
// stream reader skips, while text that is not valid JSON is a kind of its own and ends the stream.
TEST(ChatRecords, StreamEventsReadByShape) {
  using Kind = StreamEvent::Kind;
  // A chat event nested `levels` deep in all: arrays in an unknown member.
  const auto nested = [](std::size_t levels) {
    // The outer object is one level, so levels - 1 arrays are added. For 3 levels the text is
    // {"choices":[],"x":[[]]}.
    return R"({"choices":[],"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // An event can be of kind chunks and still carry no pieces, as with a delta that has only a
  // role. Names count only in their own place: a content inside the unknown member x, or a choices
  // inside u, adds nothing.
  const struct {
    std::string data;
    Kind kind;
    std::vector<std::string> pieces;
  } cases[] = {
      {R"({"choices":[{"delta":{"content":"Hel"}}]})", Kind::chunks, {"Hel"}},
      {R"({"id":"x","choices":[{"index":0,"delta":{"role":"assistant"}}]})", Kind::chunks, {}},
      {R"({"choices":[{"delta":{}}]})", Kind::chunks, {}},
      {R"({"choices":[{"delta":{"content":""}}]})", Kind::chunks, {""}},
      {R"({"choices":[{"delta":{"content":null}}]})", Kind::chunks, {}},
      {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b","x":[{"content":"no"}]}}],"u":{"choices":1}})",
       Kind::chunks, {"a", "b"}},
      {R"({"choices":[]})", Kind::chunks, {}},
      {R"({"choices":[{"delta":null}]})", Kind::other, {}},
      {R"({"choices":[{}]})", Kind::other, {}},
      {R"({"object":"chunk"})", Kind::other, {}},
      {R"({"choices":[{"delta":{"content":5}}]})", Kind::other, {}},
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", Kind::other, {}},
      {R"({"choices":[],"choices":[]})", Kind::other, {}},
      {R"({"choices":{}})", Kind::other, {}},
      {R"({"choices":[1]})", Kind::other, {}},
      {R"([{"choices":[]}])", Kind::other, {}},
      {R"("text")", Kind::other, {}},
      {R"({"error":null})", Kind::error, {}},
      {R"({"choices":[],"error":{}})", Kind::error, {}},
      {R"({"choices":[{"delta":{"content":"x"}}],"error":{"message":"overloaded"}})", Kind::error, {}},
      {"", Kind::invalid_json, {}},
      {" x", Kind::invalid_json, {}},
      {R"({"choices":[)", Kind::invalid_json, {}},
      {R"({"choices":[]} {})", Kind::invalid_json, {}},
      // Unknown members are skipped however often they come; the text is read as every backend reply is.
      {R"({"id":"x","choices":[{"delta":{"content":"a","role":"r","role":"s"},"index":0,"index":1}],"id":"y"})",
       Kind::chunks, {"a"}},
      {"\xEF\xBB\xBF{\"choices\":[]}", Kind::invalid_json, {}},
      {nested(ruvo::ai::kBackendJsonDepth), Kind::chunks, {}},
      {nested(ruvo::ai::kBackendJsonDepth + 1), Kind::invalid_json, {}},
  };
  for (const auto& c : cases) {
    const auto event = ruvo::ai::read_stream_event(c.data);
    EXPECT_EQ(event.kind, c.kind) << c.data;
    EXPECT_EQ(event.pieces, c.pieces) << c.data;
  }
}

// A completion is read more strictly than a stream event: null content is an error here, while in
// a stream it just adds no piece. An empty list of choices is readable and gives no content, and
// choices after the first are ignored.
TEST(ChatRecords, CompletionAnswersReadTheFirstChoice) {
  const struct {
    std::string body;
    // There are three outcomes to keep apart: a text, a readable answer without a choice, and an
    // error that says what was wrong.
    ruvo::Result<std::optional<std::string>, std::string> content;
  } cases[] = {
      {R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}]})", "one"},
      {R"({"id":1,"choices":[{"message":{"role":"assistant","content":""}}]})", ""},
      {R"({"choices":[]})", std::nullopt},
      {R"({"choices":[{"message":{"content":null}}]})",
       std::unexpected("invalid type: null, expected a string")},
      {R"({"choices":[{"message":{}}]})", std::unexpected("missing field `content`")},
      {R"({"choices":[{}]})", std::unexpected("missing field `message`")},
      {R"({"other":1})", std::unexpected("missing field `choices`")},
      {R"({"choices":[],"choices":[]})", std::unexpected("the response body is not JSON: duplicate field `choices`")},
      {"<html>", std::unexpected("the response body is not JSON")},
  };
  for (const auto& c : cases) EXPECT_EQ(ruvo::ai::read_completion_content(c.body), c.content) << c.body;
}

// ---- the event-stream reader ----

struct ParsedStream {
  // The chunks are kept beside the answer because text that was passed on before a failure is not
  // taken back.
  std::vector<std::string> chunks;
  ruvo::Result<std::string, std::string> answer;
};

// This plays the part of the network: each element is one arrival. The first failed feed ends the
// run with its error, and finish is then not called.
ParsedStream parse_in_pieces(const std::vector<std::string>& pieces) {
  ParsedStream parsed;
  // The parser passes a view, so a string is built from it at once and the record does not depend
  // on how long the parser keeps its buffer.
  ChatStreamParser parser([&](std::string_view piece) { parsed.chunks.emplace_back(piece); });
  for (const auto& piece : pieces) {
    if (auto fed = parser.feed(piece); !fed) {
      parsed.answer = std::unexpected(fed.error());
      return parsed;
    }
  }
  // Only finish can tell that the stream stopped too soon, since until then more bytes might still
  // arrive.
  parsed.answer = parser.finish();
  return parsed;
}

// Chunks follow the events and not the arrivals. A cut may fall inside a character, between CR and
// LF, or within the data: prefix, and bytes are held until their line is complete.
TEST(ChatStreamParser, AnySplitOfTheBodyGivesTheSameChunks) {
  // Two-byte and four-byte characters, lines ending in CR LF, and lines that are not data.
  const std::string body = ": comment\r\nevent: message\r\nid: 1\r\n" + sse_data(sse_text_event("h\xC3\xA9")) +
                           "data: " + sse_text_event("\xF0\x9F\x98\x80!") + "\r\n\r\n" + "data: [DONE]\n";
  // The loop includes both ends, so the body is also given whole, with an empty piece before or
  // after it.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    const auto parsed = parse_in_pieces({body.substr(0, cut), body.substr(cut)});
    ASSERT_EQ(parsed.answer, "h\xC3\xA9\xF0\x9F\x98\x80!") << cut;
    EXPECT_EQ(parsed.chunks, (std::vector<std::string>{"h\xC3\xA9", "\xF0\x9F\x98\x80!"})) << cut;
  }
  // One byte at a time puts a break at each possible place in a single run, which the single cuts
  // above do not do.
  const auto bytewise = parse_in_pieces(ruvo::testing::cut_into_pieces(body, 1));
  EXPECT_EQ(bytewise.answer, "h\xC3\xA9\xF0\x9F\x98\x80!");
}

// A line is data only if it begins with data: and one space. data:[DONE] lacks the space and is
// skipped, while a second space belongs to the payload and makes it invalid JSON. A line's text is
// checked for valid UTF-8 even when the line would be skipped, but nothing is examined after the
// end marker.
TEST(ChatStreamParser, FailuresAndSkippedLines) {
  // Most cases begin with this good event, so their chunk lists show that what came before the
  // fault was still passed on.
  const std::string hel = sse_data(sse_text_event("Hel"));
  const struct {
    std::string name;
    std::string body;
    ruvo::Result<std::string, std::string> answer;
    std::vector<std::string> chunks;
  } cases[] = {
      {"hello", kHelloStream, "Hello", {"Hel", "lo"}},
      {"data:[DONE] is not the end", hel + "data:[DONE]\n" + "data: [DONE]\n", "Hel", {"Hel"}},
      {"two spaces", hel + "data:  x\n", std::unexpected(ruvo::ai::kStreamInvalidEvent), {"Hel"}},
      {"empty payload", hel + "data: \n", std::unexpected(ruvo::ai::kStreamInvalidEvent), {"Hel"}},
      {"error event", hel + sse_data(R"({"error":{"message":"overloaded"}})") + sse_data("[DONE]"),
       std::unexpected(ruvo::ai::kStreamGenerationFailed), {"Hel"}},
      {"no [DONE]", kHelloStream.substr(0, kHelloStream.find("data: [DONE]")),
       std::unexpected(ruvo::ai::kStreamEndedEarly), {"Hel", "lo"}},
      {"[DONE] without its line feed", hel + "data: [DONE]", std::unexpected(ruvo::ai::kStreamEndedEarly), {"Hel"}},
      {"[DONE] alone", sse_data("[DONE]"), std::unexpected(ruvo::ai::kStreamEmpty), {}},
      {"only empty pieces", sse_data(sse_text_event("")) + sse_data("[DONE]"), std::unexpected(ruvo::ai::kStreamEmpty),
       {""}},
      {"invalid UTF-8", hel + "data: {\"x\":\"\xC3\x28\"}\n", std::unexpected(ruvo::ai::kStreamInvalidText), {"Hel"}},
      {"invalid UTF-8 in a skipped line", hel + ": \xFF\n" + sse_data("[DONE]"),
       std::unexpected(ruvo::ai::kStreamInvalidText), {"Hel"}},
      {"not an event is skipped", hel + sse_data(R"({"object":"chunk"})") + sse_data("[DONE]"), "Hel", {"Hel"}},
      {"after [DONE] nothing counts", hel + sse_data("[DONE]") + "data:  broken\n\xFF\n", "Hel", {"Hel"}},
  };
  for (const auto& c : cases) {
    // The whole body arrives as one piece, so an early chunk followed by an error shows that lines
    // are handled one after another and not judged together.
    const auto parsed = parse_in_pieces({c.body});
    EXPECT_EQ(parsed.answer, c.answer) << c.name;
    EXPECT_EQ(parsed.chunks, c.chunks) << c.name;
  }
}

// The limit applies to what is waiting in the buffer together with the piece that arrives, and it
// is tested before complete lines are taken out. It limits memory use and not the length of the
// stream.
TEST(ChatStreamParser, PendingBytesAreLimitedWhenAPieceArrives) {
  const std::size_t limit = ruvo::ai::kMaxPendingStreamBytes;
  // Exactly the limit of one unfinished line is allowed; one byte more is not.
  ChatStreamParser at_limit([](std::string_view) {});
  // The text has no line feed, so the parser cannot take anything out and the buffer is exactly
  // full. The single byte in the next call then goes over the limit.
  ASSERT_TRUE(at_limit.feed(std::string(limit, ':')));
  EXPECT_EQ(at_limit.feed(":"), std::unexpected(std::string(ruvo::ai::kStreamTooLarge)));

  // A 2 MiB piece fails even when it holds only complete short lines.
  std::string lines;
  while (lines.size() < 2 * limit) lines += ": keep-alive\n";
  ChatStreamParser big([](std::string_view) {});
  // The size alone decides: each line is short and would be skipped as a comment, but the piece is
  // at least twice the limit when it arrives.
  EXPECT_EQ(big.feed(lines), std::unexpected(std::string(ruvo::ai::kStreamTooLarge)));

  // The same lines in small pieces are fine: taken lines leave the buffer.
  const auto parsed = parse_in_pieces(ruvo::testing::cut_into_pieces(lines + kHelloStream, 4096));
  EXPECT_EQ(parsed.answer, "Hello");
}

// ---- the commands, against the scripted backend ----

class AiCommands : public ::testing::Test {
 protected:
  // Tests with a loop call this again by hand. The client in the slot belongs to the address it
  // was built for, so a new backend port needs a new state.
  void SetUp() override {
    state_ = std::make_shared<ruvo::app::AppState>();
    state_->ai_bridge = std::make_shared<ruvo::runtime::Locked<std::shared_ptr<ruvo::ai::PythonBridge>>>();
  }
  // Earlier events are cleared first, so events() shows those of the latest command only. The
  // dispatcher is new each time but the state is shared, so a client made by one command, and its
  // connected flag, are there for the next.
  ruvo::commands::JsonResult call(const std::string& name, const Json& args = Json::object()) {
    events_->clear();
    return ruvo::commands::Dispatcher(state_).invoke(name, args, events_);
  }
  std::vector<std::string> events() const { return event_lines(events_->events()); }

  std::shared_ptr<ruvo::app::AppState> state_;
  std::shared_ptr<ruvo::platform::RecordingEventSink> events_ = std::make_shared<ruvo::platform::RecordingEventSink>();
};

// The other fields keep their defaults, so a test sets only what it is about, such as the pause or
// the hook before a piece.
ScriptedStream stream_of(std::vector<std::string> pieces) {
  ScriptedStream stream;
  stream.pieces = std::move(pieces);
  return stream;
}

// The answer returned by the command is the joined text, while the page gets the parts as events
// and then ai-chat-done. The later calls show how history and message relate: a history, even one
// with no entries, replaces the message, and null counts as no history.
TEST_F(AiCommands, StreamChatEmitsChunksThenDoneAndAnswersTheText) {
  ScriptedAiBackend backend;
  ScopedAiUrl url(backend.url());
  // Pieces cut inside a line and inside "data: ".
  auto stream = stream_of(ruvo::testing::cut_into_pieces(kHelloStream, 7));
  // The short pause spreads the pieces out, so that they do not simply arrive together as one
  // block.
  stream.pause = std::chrono::milliseconds(5);
  backend.set_stream(stream);
  auto answer = call("stream_chat", {{"message", "Say hello"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "Hello");
  // The body came in pieces of 7 bytes, yet there is one chunk for each text event.
  EXPECT_EQ(events(), (std::vector<std::string>{R"(ai-chat-chunk "Hel")", R"(ai-chat-chunk "lo")", "ai-chat-done null"}));
  const auto sent = backend.completion_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"messages":[{"content":"Say hello","role":"user"}],"stream":true,"task":"chat"})");
  EXPECT_EQ(sent[0].header("accept"), "text/event-stream");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].header("authorization"), std::nullopt);

  // With a conversation, it is sent as given and the message is not added.
  ASSERT_TRUE(call("stream_chat", {{"message", "ignored"},
                                   {"history", Json::parse(R"([{"role":"user","content":"Q"},{"b":1,"a":[]}])")}}));
  EXPECT_EQ(backend.completion_requests().at(1).body,
            R"({"messages":[{"content":"Q","role":"user"},{"a":[],"b":1}],"stream":true,"task":"chat"})");
  ASSERT_TRUE(call("stream_chat", {{"message", "ignored"}, {"history", Json::array()}}));
  // An empty list is still a conversation, so the body has no messages at all and the ignored text
  // is not put in its place.
  EXPECT_EQ(backend.completion_requests().at(2).body, R"({"messages":[],"stream":true,"task":"chat"})");
  ASSERT_TRUE(call("stream_chat", {{"message", "m"}, {"history", nullptr}}));
  EXPECT_EQ(backend.completion_requests().at(3).body,
            R"({"messages":[{"content":"m","role":"user"}],"stream":true,"task":"chat"})");
  // Health was probed once: the bridge stays connected.
  EXPECT_EQ(backend.server().requests_to("GET", "/health").size(), 1u);
}

// Holds events back until the emitter says a batch is complete, as ruvo-invoke holds its output.
class HoldingSink final : public ruvo::platform::EventSink, public ruvo::platform::EventBatchEnd {
 public:
  // Events only wait here. Nothing counts as delivered until flush is called, so a command that
  // forgot to mark the end of a batch would be noticed.
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    held_.push_back(std::string(event) + " " + payload.dump());
  }
  void flush() override {
    {
      std::lock_guard lock(mutex_);
      // The held events are moved and cleared under one lock, so no reader sees an event twice or
      // misses one, and their order is kept.
      delivered_.insert(delivered_.end(), held_.begin(), held_.end());
      held_.clear();
    }
    // The notice is given after the lock is released, so a woken waiter does not at once have to
    // wait for the mutex.
    changed_.notify_all();
  }
  // Whether `count` events were delivered (a generous limit for busy machines; a failing stream waits it out).
  bool wait_delivered(std::size_t count) {
    // The condition is also tested before waiting, so a delivery that came earlier is not missed.
    // The result is false only if the events are still absent when the limit runs out.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return delivered_.size() >= count; });
  }
  std::vector<std::string> delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

 private:
  // Guards both lists, because the command adds events while the fake backend's hook waits for
  // them and the test reads them.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> held_, delivered_;
};

// The command and the backend depend on each other here: the second piece is sent only after the
// first chunk was delivered. A command that held its chunks until the stream ended would leave the
// hook waiting, and the flag would be false.
TEST_F(AiCommands, EachReadsPiecesAreDeliveredBeforeMoreIsSent) {
  ScriptedAiBackend backend;
  ScopedAiUrl url(backend.url());
  auto stream = stream_of({sse_data(sse_text_event("Hel")), sse_data(sse_text_event("lo")), sse_data("[DONE]")});
  auto sink = std::make_shared<HoldingSink>();
  // The backend sends nothing more until the first piece has reached the sink's reader.
  std::atomic<bool> first_delivered = false;
  // The hook runs before the piece with the given index is sent. At index 1 the first event has
  // gone out and the rest is held back.
  stream.before_piece = [&](std::size_t index) {
    if (index == 1) first_delivered = sink->wait_delivered(1);
  };
  backend.set_stream(stream);
  // The dispatcher is called directly because the helper call would use the fixture's recording
  // sink instead of this one.
  auto answer = ruvo::commands::Dispatcher(state_).invoke("stream_chat", {{"message", "m"}}, sink);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(first_delivered);
  // ai-chat-done is missing from this list because it had not been flushed: the command marks the
  // end of a batch after text, and the closing event is still held when the command returns.
  EXPECT_EQ(sink->delivered(), (std::vector<std::string>{R"(ai-chat-chunk "Hel")", R"(ai-chat-chunk "lo")"}));
}

// Arguments are checked before the backend is touched, so a faulty call does not even cause a
// health probe.
TEST_F(AiCommands, StreamChatArgumentErrorsComeFirst) {
  ScriptedAiBackend backend;
  ScopedAiUrl url(backend.url());
  EXPECT_EQ(call("stream_chat", Json::object()).error(),
            "invalid args `message` for command `stream_chat`: command stream_chat missing required key message");
  EXPECT_EQ(call("stream_chat", {{"message", "m"}, {"history", "text"}}).error(),
            "invalid args `history` for command `stream_chat`: invalid type: string \"text\", expected a sequence");
  // The server records requests of any path, so an empty list rules out the probe as well as the
  // chat request.
  EXPECT_TRUE(backend.server().requests().empty());
}

// The page can take ai-chat-done as a sign of a complete answer, because a failure comes back as
// the command's error instead. Chunks already shown stay in the event list.
TEST_F(AiCommands, StreamChatFailuresNeverEmitDone) {
  const std::string hel = sse_data(sse_text_event("Hel"));
  const struct {
    std::string name;
    ScriptedStream stream;
    std::string error;
    std::vector<std::string> events;
  } cases[] = {
      {"error event", stream_of({hel, sse_data(R"({"error":{"message":"x"}})")}), ruvo::ai::kStreamGenerationFailed,
       {R"(ai-chat-chunk "Hel")"}},
      {"no [DONE]", stream_of({hel}), ruvo::ai::kStreamEndedEarly, {R"(ai-chat-chunk "Hel")"}},
      {"[DONE] alone", stream_of({sse_data("[DONE]")}), ruvo::ai::kStreamEmpty, {}},
      {"invalid event", stream_of({hel, "data:  x\n"}), ruvo::ai::kStreamInvalidEvent, {R"(ai-chat-chunk "Hel")"}},
      {"connection dropped", [&] {
         auto stream = stream_of({hel});
         // The connection breaks instead of ending in order. That separates this case, reported as
         // interrupted, from the one without an end marker, where the body ends properly but too
         // early.
         stream.cut_after_last = true;
         return stream;
       }(),
       ruvo::ai::kStreamInterrupted, {R"(ai-chat-chunk "Hel")"}},
      {"refused with the model named",
       ScriptedStream{.status = 500, .headers = {{"x-litellm-model-id", "m-1"}}, .pieces = {"oops"},
                      .content_type = "text/plain"},
       "Brain returned 500 Internal Server Error: oops", {R"(ai-chat-model "m-1")"}},
  };
  for (const auto& c : cases) {
    ScriptedAiBackend backend;
    ScopedAiUrl url(backend.url());
    SetUp();  // a fresh slot for the new address
    backend.set_stream(c.stream);
    auto answer = call("stream_chat", {{"message", "m"}});
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
    EXPECT_EQ(events(), c.events) << c.name;
  }
}

// The model's name comes from a response header, so its event stands before the first chunk.
TEST_F(AiCommands, StreamChatModelEventAndLogs) {
  ScriptedAiBackend backend;
  ScopedAiUrl url(backend.url());
  auto stream = stream_of({kHelloStream});
  stream.headers = {{"x-litellm-model-id", "ruvo-large"}};
  backend.set_stream(stream);
  // Capture begins before the command runs, and the filter names two targets with different
  // levels, because the messages sought below are written at info and debug by different parts.
  ruvo::testing::LogCapture log("ruvo_vevudo::ipc=debug,ruvo_vevudo::commands::ai=info");
  ASSERT_TRUE(call("stream_chat", {{"message", "m"}}));
  EXPECT_EQ(events(), (std::vector<std::string>{R"(ai-chat-model "ruvo-large")", R"(ai-chat-chunk "Hel")",
                                                R"(ai-chat-chunk "lo")", "ai-chat-done null"}));
  EXPECT_NE(log.text().find("Streaming chat request to: " + backend.url() + "/v1/chat/completions"), std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("AI stream answered by model: ruvo-large"), std::string::npos) << log.text();
  // The search is sensitive to case: Answered with a capital does not match the message above, so
  // this is a second message and not the same one found twice.
  EXPECT_NE(log.text().find("Answered by model: ruvo-large"), std::string::npos) << log.text();
}

// A stream is limited by silence and not by the limit for one-shot requests. The first half runs
// well past that limit and succeeds, and the second half stays silent longer than the permitted
// gap and fails.
TEST_F(AiCommands, LongStreamsCompleteAndSilentOnesAreInterrupted) {
  ScriptedAiBackend backend;
  ScopedAiUrl url(backend.url());
  // Only the whole-request limit of one-shot requests is short: nothing else could end the first stream.
  auto limits = ruvo::ai::AiHttpLimits{};
  limits.request = std::chrono::milliseconds(300);
  // With an hour for the first byte and for gaps, only the 300 ms request limit could stop the
  // first stream, which would show that it was wrongly applied.
  limits.stream_first_byte = std::chrono::hours(1);
  limits.stream_gap = std::chrono::hours(1);
  // Held in an optional so that the settings can be replaced halfway through the test.
  std::optional<ruvo::testing::ScopedHttpTestSettings> settings;
  settings.emplace(ruvo::platform::HttpTestSettings{.limits = ruvo::platform::HttpTestLimits().set(limits)});

  // Twelve pieces 100 ms apart: at least 1.2 s, far longer than the whole-request limit.
  std::vector<std::string> pieces;
  // i % 10 gives the digits 0 to 9 and then 0 and 1 again, so the joined text 012345678901 shows a
  // lost, repeated or misplaced piece.
  for (int i = 0; i < 12; ++i) pieces.push_back(sse_data(sse_text_event(std::to_string(i % 10))));
  pieces.push_back(sse_data("[DONE]"));
  auto slow = stream_of(pieces);
  slow.pause = std::chrono::milliseconds(100);
  backend.set_stream(slow);
  auto answer = call("stream_chat", {{"message", "m"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "012345678901");

  // Silent after the first piece until the test is over: the gap ends it.
  limits.stream_gap = std::chrono::milliseconds(400);
  // The first settings are removed before the second are installed, so the two scopes do not
  // overlap.
  settings.reset();
  settings.emplace(ruvo::platform::HttpTestSettings{.limits = ruvo::platform::HttpTestLimits().set(limits)});
  auto silent = stream_of({sse_data(sse_text_event("a")), sse_data(sse_text_event("b")), sse_data("[DONE]")});
  // The server stops before piece 1, after a has been sent, and then stays connected but silent.
  silent.before_piece = [&backend](std::size_t index) {
    if (index == 1) backend.server().wait_for_release();
  };
  backend.set_stream(silent);
  ruvo::testing::LogCapture log("ruvo_vevudo::ipc=debug");
  answer = call("stream_chat", {{"message", "m"}});
  // Released only after the command has returned, so b cannot have ended the silence. Without the
  // release the hook would go on waiting.
  backend.server().release();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), ruvo::ai::kStreamInterrupted);
  EXPECT_EQ(events(), std::vector<std::string>{R"(ai-chat-chunk "a")"});
  EXPECT_NE(log.text().find("AI stream transport failed: no data received for 400 ms"), std::string::npos)
      << log.text();
}

// A backend that keeps sending never holds the command for ever: a drip that is never silent for the gap ends at
// the whole-stream time bound, an endless flood at the byte bound; both keep what was shown and say it is incomplete.
TEST_F(AiCommands, StreamsEndAtTheirWholeTimeAndByteBounds) {
  ScriptedAiBackend backend;
  ScopedAiUrl url(backend.url());
  auto limits = ruvo::ai::AiHttpLimits{};
  // One second for the whole stream. The drip's pauses of 100 ms are short, so it is this bound
  // that ends it and not the one for silence.
  limits.stream_whole = std::chrono::seconds(1);
  // 64 shifted left by 10 is 65,536 bytes. At about 100 bytes an event, the flood reaches it after
  // roughly 650 of its 2,000 events.
  limits.stream_bytes = 64u << 10;
  ruvo::testing::ScopedHttpTestSettings settings({.limits = ruvo::platform::HttpTestLimits().set(limits)});
  const struct {
    std::string name;
    std::size_t pieces;
    std::string text;  // of each event
    std::chrono::milliseconds pause;
  } cases[] = {
      // 60 pieces 100 ms apart take at least 6 s however fast the machine: past the 1 s bound.
      {"drip", 60, "d", std::chrono::milliseconds(100)},
      // 2,000 events of about 100 bytes: past the 64 KiB bound, whatever the pace.
      {"flood", 2000, std::string(60, 'f'), std::chrono::milliseconds(0)},
  };
  for (const auto& c : cases) {
    // The vector repeats one event text, so whatever was shown can be checked line by line without
    // knowing where the stream was stopped.
    std::vector<std::string> pieces(c.pieces, sse_data(sse_text_event(c.text)));
    pieces.push_back(sse_data("[DONE]"));
    auto stream = stream_of(pieces);
    stream.pause = c.pause;
    backend.set_stream(stream);
    ruvo::testing::LogCapture log("ruvo_vevudo::ipc=debug");
    auto answer = call("stream_chat", {{"message", "m"}});
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), ruvo::ai::kStreamInterrupted) << c.name;
    const auto shown = events();
    // The exact number shown depends on timing. Fewer than were scripted is enough to show that
    // the bound ended the stream and not the end marker.
    EXPECT_LT(shown.size(), c.pieces) << c.name;
    // A stream cut at a bound may stop inside an event, so each line is compared in full to show
    // that no partial text was passed on.
    for (const auto& line : shown) EXPECT_EQ(line, "ai-chat-chunk \"" + c.text + "\"") << c.name;
    EXPECT_NE(log.text().find("AI stream transport failed: "), std::string::npos) << c.name << log.text();
  }
}

// The answer itself is good but comes after 1,500 ms, while only 300 ms are allowed for the first
// byte.
TEST_F(AiCommands, StreamWaitsForItsFirstByteOnlyUpToTheLimit) {
  ruvo::testing::FakeHttpServer backend;
  backend.answer("GET", "/health", {});
  backend.answer("POST", "/v1/chat/completions",
                 {.body = sse_data(sse_text_event("late")) + sse_data("[DONE]"), .content_type = "text/event-stream",
                  .delay = std::chrono::milliseconds(1500)});
  ScopedAiUrl url(backend.url());
  auto limits = ruvo::ai::AiHttpLimits{};
  limits.stream_first_byte = std::chrono::milliseconds(300);
  ruvo::testing::ScopedHttpTestSettings settings({.limits = ruvo::platform::HttpTestLimits().set(limits)});
  // Nothing of the stream had arrived, so this is reported as a failed connection and not as an
  // interrupted answer.
  EXPECT_EQ(call("stream_chat", {{"message", "m"}}).error(),
            "AI service connection failed; check your connection and try again");
  EXPECT_TRUE(events().empty());
}

// Two situations are kept apart. With a refused address there is no client, and the commands
// answer in their own words. With a client whose backend is down, the three chat commands pass on
// the probe's sentence. check_ai_backend answers false in both and does not fail.
TEST_F(AiCommands, WithoutABackendEachCommandSaysSoInItsWords) {
  // An address that is refused: no client at all.
  {
    ScopedAiUrl url("http://example.com:9846");
    EXPECT_EQ(call("stream_chat", {{"message", "m"}}).error(),
              "AI assistant not available. Please ensure the Ruvo AI Backend is running.");
    EXPECT_EQ(call("complete_chat", {{"message", "m"}}).error(), "AI assistant is not available");
    EXPECT_EQ(call("process_message", {{"message", "m"}}).error(),
              "AI assistant not available. Please ensure the Ruvo AI Backend is running.");
    EXPECT_EQ(call("check_ai_backend"), Json(false));
  }
  // An address nobody answers at: the probe's sentence.
  const std::string down = "http://127.0.0.1:" + std::to_string(ruvo::testing::closed_loopback_port());
  // No new state is needed here. The refused address left the slot empty, so the next command
  // builds its client from this one.
  ScopedAiUrl url(down);
  const std::string not_responding = "Ruvo AI Backend is not responding at " + down + ". Please ensure it is running.";
  for (const char* command : {"stream_chat", "complete_chat", "process_message"}) {
    EXPECT_EQ(call(command, {{"message", "m"}}).error(), not_responding) << command;
  }
  EXPECT_EQ(call("check_ai_backend"), Json(false));
  EXPECT_TRUE(events().empty());
}

// Content and model name come back together in one object, and a missing model header becomes
// null. A refusal carries its status and body text, while a 200 that cannot be read is reported as
// a parsing failure.
TEST_F(AiCommands, CompleteChatAnswersContentAndModel) {
  // In the last case the body {"choices":[]} has 14 bytes and is cut after 3, which leaves the 11
  // named in the error. When a refusal's body is cut off, its status is still reported and the
  // text after the colon is empty.
  const struct {
    std::string name;
    CannedResponse reply;
    ruvo::commands::JsonResult result;
  } cases[] = {
      {"two choices, no model",
       {.body = R"({"choices":[{"message":{"content":"feat: x"}},{"message":{"content":"no"}}]})"},
       Json::parse(R"({"content":"feat: x","model_id":null})")},
      {"empty model name",
       {.headers = {{"x-litellm-model-id", ""}}, .body = R"({"choices":[{"message":{"content":"a"}}]})"},
       Json::parse(R"({"content":"a","model_id":""})")},
      {"model named", {.headers = {{"x-litellm-model-id", "m-2"}}, .body = R"({"choices":[{"message":{"content":"a"}}]})"},
       Json::parse(R"({"content":"a","model_id":"m-2"})")},
      {"no choices", {.body = R"({"choices":[]})"}, std::unexpected("AI backend returned no completion choices")},
      {"null content", {.body = R"({"choices":[{"message":{"content":null}}]})"},
       std::unexpected("Could not parse AI completion response: invalid type: null, expected a string")},
      {"refused", {.status = 500, .body = "overloaded", .content_type = "text/plain"},
       std::unexpected("AI backend returned 500 Internal Server Error: overloaded")},
      {"refused, body cut off", {.status = 500, .body = "overloaded", .cut_after = 2},
       std::unexpected("AI backend returned 500 Internal Server Error: ")},
      {"answer cut off", {.body = R"({"choices":[]})", .cut_after = 3},
       std::unexpected("Could not parse AI completion response: transfer closed with 11 bytes remaining to read")},
  };
  for (const auto& c : cases) {
    ruvo::testing::FakeHttpServer backend;
    // The probe must succeed first, since a chat command on an unconnected bridge asks for health
    // before it sends.
    backend.answer("GET", "/health", {});
    backend.answer("POST", "/v1/chat/completions", c.reply);
    ScopedAiUrl url(backend.url());
    // The new server has another port, and the client in the slot would still point at the one
    // from the previous case.
    SetUp();
    EXPECT_EQ(call("complete_chat", {{"message", "Write a commit message"}}), c.result) << c.name;
    const auto sent = backend.requests_to("POST", "/v1/chat/completions");
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].body,
              R"({"messages":[{"content":"Write a commit message","role":"user"}],"model":"ruvo-chat","stream":false})");
    EXPECT_TRUE(events().empty()) << c.name;
  }
}

// With a local backend this command posts to /chat and reads the answer's response member whatever
// the status, so the 500 here still gives pong. The last check confirms that the completion path
// is not used.
TEST_F(AiCommands, ProcessMessageUsesThePlainChatPath) {
  ScriptedAiBackend backend;
  ScopedAiUrl url(backend.url());
  backend.set_chat({.status = 500, .body = R"({"response":"pong"})"});
  EXPECT_EQ(call("process_message", {{"message", "ping"}}), Json("pong"));
  const auto sent = backend.server().requests_to("POST", "/chat");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"content":"ping","context":{}})");
  backend.set_chat({.body = R"({"other":1})"});
  EXPECT_EQ(call("process_message", {{"message", "ping"}}), Json("No response from AI"));
  EXPECT_TRUE(backend.completion_requests().empty());
}

// This command asks the backend even when the bridge is already connected: after the first true, a
// 503 is seen at once. It also updates the flag that the chat commands rely on.
TEST_F(AiCommands, CheckAiBackendFollowsTheHealthPath) {
  ScriptedAiBackend backend;
  ScopedAiUrl url(backend.url());
  EXPECT_EQ(call("check_ai_backend"), Json(true));
  backend.set_health_status(503);
  EXPECT_EQ(call("check_ai_backend"), Json(false));
  // A failed check makes the next chat command probe again.
  backend.set_health_status(200);
  backend.set_stream(stream_of({kHelloStream}));
  // The count is taken just before the chat command, so the comparison does not depend on how many
  // probes the failed check made.
  const auto probes_before = backend.server().requests_to("GET", "/health").size();
  ASSERT_TRUE(call("stream_chat", {{"message", "m"}}));
  // One more probe shows two things: the failed check had cleared the flag, and the first attempt
  // was enough now that the backend is healthy.
  EXPECT_EQ(backend.server().requests_to("GET", "/health").size(), probes_before + 1);
}

// The backend accepts the request and then says nothing. The check's own limit must end the wait
// and turn it into false.
TEST_F(AiCommands, CheckAiBackendGivesUpAtItsLimit) {
  ruvo::testing::FakeHttpServer backend;
  backend.route("GET", "/health", [&](const httplib::Request&, httplib::Response& response) {
    backend.wait_for_release();
    response.status = 200;
  });
  ScopedAiUrl url(backend.url());
  auto limits = ruvo::ai::AiHttpLimits{};
  limits.check = std::chrono::milliseconds(300);
  ruvo::testing::ScopedHttpTestSettings settings({.limits = ruvo::platform::HttpTestLimits().set(limits)});
  EXPECT_EQ(call("check_ai_backend"), Json(false));
  // The handler is still blocked after the check has given up, and it has to be let go before the
  // server can finish.
  backend.release();
  std::shared_ptr<ruvo::ai::PythonBridge> bridge;
  {
    // The slot is read under its mutex, and the pointer is copied so that the bridge can be used
    // after the lock is released.
    std::lock_guard lock(state_->ai_bridge->mutex);
    bridge = state_->ai_bridge->value;
  }
  ASSERT_NE(bridge, nullptr);
  // The client exists, because building it needs no answer, but a check that ran out of time does
  // not mark it as connected.
  EXPECT_FALSE(bridge->connected());
}

// Renewing the account token counts inside the check's limit: an issuer that does not answer the renewal cannot hold
// the check past it. The real account session renews against a TLS fake issuer that answers only when released.
TEST_F(AiCommands, CheckAiBackendCountsTheTokenRenewalInItsLimit) {
  ScriptedAiBackend gateway({.server = {.tls = ruvo::testing::test_pki().server}, .gateway = true});
  ruvo::testing::FakeHttpServer issuer({.tls = ruvo::testing::test_pki().server});
  std::atomic<bool> renewal_answered = false;
  issuer.route("POST", "/oauth/token", [&](const httplib::Request&, httplib::Response& response) {
    issuer.wait_for_release();
    response.set_content(R"({"access_token":"new","token_type":"Bearer","expires_in":3600})", "application/json");
    // Set only once the issuer has been released, so a true value while the test is still checking
    // would mean that the answer had been waited for.
    renewal_answered = true;
  });
  auto settings = ruvo::testing::account_routes(issuer.port(), gateway.port());
  auto limits = ruvo::ai::AiHttpLimits{};
  // The limit under test is two seconds, while the renewal request alone may take ten minutes, so
  // a check that waited for the renewal would go far past it.
  limits.check = std::chrono::seconds(2);
  settings.limits.set(limits);
  // Only the check's limit can end the renewal.
  settings.limits.set(ruvo::auth::AccountHttpLimits{.request = std::chrono::minutes(10)});
  const ruvo::testing::ScopedHttpTestSettings routes(std::move(settings));
  // Both variables are unset for the test, so that values from the surrounding environment do not
  // decide which issuer and client are used.
  const ruvo::testing::ScopedEnvironment env(
      {{"RUVO_ACCOUNT_ISSUER", std::nullopt}, {"RUVO_ACCOUNT_CLIENT_ID", std::nullopt}});
  ScopedAiUrl url(ruvo::auth::account_gateway_base());
  auto keychain = std::make_shared<ruvo::testing::MemoryKeychain>();
  auto clock = std::make_shared<ruvo::testing::ManualAccountClock>();
  // Expiring within the minute, with a refresh token: the next token is a renewal.
  keychain->items["ruvo_customer_access"] =
      *ruvo::auth::encode_stored_token({"due", clock->unix_now() + 30, "refresh-1", std::nullopt, std::nullopt});
  ruvo::auth::set_account_session(std::make_shared<ruvo::auth::AccountSession>(keychain, clock));
  ruvo::auth::install_account_session_access();
  // The session and its access are global, so they are taken away again for the tests that follow.
  // Declared last, this object is destroyed first, while the servers, routes and clock are still
  // there.
  struct Uninstall {
    ~Uninstall() {
      ruvo::auth::set_session_access(nullptr);
      ruvo::auth::set_account_session(nullptr);
    }
  } uninstall;

  EXPECT_EQ(call("check_ai_backend"), Json(false));
  EXPECT_FALSE(renewal_answered) << "the check waited for the renewal past its limit";
  // At most one renewal request is allowed. None is accepted too, because the limit may run out
  // before the issuer has recorded it.
  EXPECT_LE(issuer.requests_to("POST", "/oauth/token").size(), 1u);
  // Without a renewed token there is nothing to send, so the gateway must not have been asked.
  EXPECT_TRUE(gateway.server().requests_to("GET", "/v1/customer/health").empty());
  issuer.release();
}

// ---- the gateway route (TLS fake under the gateway's name, a stand-in account session) ----

class GatewayChat : public AiCommands {
 protected:
  // The members are built in the order of their declaration. The server has to exist before the
  // routes can name it, and the routes are in place before a test can use the gateway address.
  GatewayChat()
      : gateway_({.server = {.tls = ruvo::testing::test_pki().server}, .gateway = true}),
        settings_([this] {
          // Requests for the gateway's real host name are led to the fake server, so the commands
          // run with the address they would normally use.
          auto settings = ruvo::testing::routes_to(gateway_.server(), {std::string(ruvo::auth::kGatewayHost)});
          // The fake's certificate comes from the test authority, and the client has to know that
          // authority for the TLS connection to be accepted.
          settings.ca_file = ruvo::testing::test_pki().ca_file.string();
          return settings;
        }()),
        url_(ruvo::auth::account_gateway_base()) {}

  ScriptedAiBackend gateway_;
  ruvo::testing::ScopedHttpTestSettings settings_;
  ScopedAiUrl url_;
  // Installed for the whole test, so the token is tok-1 and the session counts as signed in unless
  // a test changes it.
  InstalledSession account_;
};

// The token goes with the probe as well as with the chat request, so both are checked.
TEST_F(GatewayChat, StreamsWithTheSessionToken) {
  gateway_.set_stream(stream_of({kHelloStream}));
  auto answer = call("stream_chat", {{"message", "m"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "Hello");
  const auto sent = gateway_.completion_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(gateway_.server().requests_to("GET", "/v1/customer/health").at(0).header("authorization"), "Bearer tok-1");
}

// The three chat commands give the same sentence for the same status. The health path is left
// healthy, so the refusal comes from the chat request itself.
TEST_F(GatewayChat, RefusalsGiveTheManagedSentences) {
  const std::pair<int, std::string> cases[] = {
      {401, "RUVO session expired; sign in again"},
      {403, "Managed AI permission or subscription is inactive; contact support@ruvo.example"},
      {429, "Managed AI usage or concurrency limit reached. Check Help → RUVO plan and usage."},
      {503, "Managed AI service is temporarily unavailable; try again later"},
  };
  for (const auto& [status, message] : cases) {
    // The refusal also names a model, which shows that the model event is sent before the status
    // is turned into an error.
    gateway_.set_stream({.status = status, .headers = {{"x-litellm-model-id", "m-9"}}, .pieces = {"{}"}});
    gateway_.set_completion({.status = status, .body = "{}"});
    auto streamed = call("stream_chat", {{"message", "m"}});
    ASSERT_FALSE(streamed) << status;
    EXPECT_EQ(streamed.error(), message);
    EXPECT_EQ(events(), std::vector<std::string>{R"(ai-chat-model "m-9")"}) << status;
    EXPECT_EQ(call("complete_chat", {{"message", "m"}}).error(), message) << status;
    // process_message is refused like the others because through the gateway it uses the
    // completion path, for which the status was set above.
    EXPECT_EQ(call("process_message", {{"message", "m"}}).error(), message) << status;
  }
  // Every 401 handed the token that was sent back to the session.
  EXPECT_EQ(account_.session->expired, std::vector<std::string>(3, "tok-1"));
}

// The session is watched while the stream is being read, not only before it starts. The text
// already shown stays, and the error says that the session ended and not that the stream was
// interrupted.
TEST_F(GatewayChat, SignOutDuringAStreamEndsIt) {
  // The gateway sends "a", then holds the stream until released; the sign-out comes once "a" has reached the page.
  auto stream = stream_of({sse_data(sse_text_event("a")), sse_data(sse_text_event("b")), sse_data("[DONE]")});
  stream.before_piece = [this](std::size_t index) {
    if (index == 1) gateway_.server().wait_for_release();
  };
  gateway_.set_stream(stream);
  std::thread sign_out([&] {
    // Polling until a has been recorded places the sign-out in the middle of the stream. If the
    // chunk does not come in time, the generation is left alone.
    if (ruvo::testing::eventually([&] { return events() == std::vector<std::string>{R"(ai-chat-chunk "a")"}; })) {
      ++account_.session->generation;
    }
  });
  auto answer = call("stream_chat", {{"message", "m"}});
  sign_out.join();
  // The server is released only after the command has returned, so b was not sent while the
  // command ran and the sign-out must have ended it.
  gateway_.server().release();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "RUVO session ended; sign in again");
  EXPECT_EQ(events(), std::vector<std::string>{R"(ai-chat-chunk "a")"});
}

// The gateway offers no separate plain chat path here: process_message sends a completion request
// too and returns just its content, which makes two requests in all.
TEST_F(GatewayChat, CompletionAndPlainChatUseTheCompletionPath) {
  gateway_.set_completion({.headers = {{"x-litellm-model-id", "g-1"}},
                           .body = R"({"choices":[{"message":{"content":"done"}}]})"});
  EXPECT_EQ(call("complete_chat", {{"message", "m"}}), Json::parse(R"({"content":"done","model_id":"g-1"})"));
  EXPECT_EQ(call("process_message", {{"message", "m"}}), Json("done"));
  EXPECT_EQ(gateway_.completion_requests().size(), 2u);
  EXPECT_EQ(call("check_ai_backend"), Json(true));
  // From here on the session cannot supply a token. The check turns that into false, while the
  // chat command passes on the session's own sentence.
  account_.session->token = std::unexpected(std::string(ruvo::auth::kSignInRequired));
  EXPECT_EQ(call("check_ai_backend"), Json(false));
  EXPECT_EQ(call("stream_chat", {{"message", "m"}}).error(), "Sign in to your RUVO account to use managed AI");
}

}  // namespace
