#pragma once
// What the assistant sends to the AI backend and reads back: request bodies (written compactly with every object's
// members in name order), the events of a streamed answer, the one-shot answer and the model header.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "platform/http_client.hpp"
#include "base/result.hpp"

namespace ruvo::ai {

// A JSON value written as the backend receives it: members sorted by name, compact, text that is not UTF-8 replaced
// (nothing the page sends can make the writer throw).
std::string sorted_json_text(const Json& value);

// The conversation of a single user message: [{"content": text, "role": "user"}].
Json single_user_message(std::string_view text);
// The page's conversation as given (any values, in order), re-written with sorted members.
Json conversation_from(const std::vector<Json>& history);

// {"messages": ..., "stream": true, "task": "chat"}
std::string streaming_request_body(const Json& messages);
// {"messages": [the user message], "model": "ruvo-chat", "stream": false}
std::string completion_request_body(std::string_view message);
// The agent's one-shot request: {"max_tokens": 2048, "messages": conversation, "stream": false, "task": "agent"}
std::string agent_request_body(const Json& conversation);

// The first choice's message of an agent's answer (an object), or none when the answer has none.
std::optional<Json> read_agent_message(const Json& answer);
// One tool call of an agent's message, read when its turn comes. A call that cannot run gives its sentence: "Invalid
// tool name", "Invalid tool call ID", "Invalid tool arguments" (not a JSON text) or "AI returned invalid tool
// arguments" (a text that does not read as JSON).
struct AgentToolCall {
  std::string id;
  std::string name;
  Json arguments;
};
ruvo::Result<AgentToolCall, std::string> read_agent_tool_call(const Json& call);
// The conversation's entry for a tool's result: {"content": the result as sorted text, "role": "tool",
// "tool_call_id": id}
Json agent_tool_result(const std::string& call_id, const Json& result);

// The model named by the response header "x-litellm-model-id": only a value of visible ASCII characters and tabs
// counts (an empty value is an empty name); anything else, or no header, is none.
std::optional<std::string> model_id_of(const platform::HttpResponse& head);

// One event of a streamed answer, read from its data text.
struct StreamEvent {
  enum class Kind {
    invalid_json,  // not one JSON value
    error,         // an object with an "error" member, whatever its value
    other,         // JSON that is not a chat event (skipped)
    chunks,        // a chat event: the content of every choice that has one, in order (empty pieces included)
  };
  Kind kind = Kind::other;
  std::vector<std::string> pieces;
};
StreamEvent read_stream_event(std::string_view data);

// The first choice's message content of a one-shot answer, or none when "choices" is empty; the error describes
// a body that does not read as an answer ("missing field `choices`", "invalid type: null, expected a string", ...).
ruvo::Result<std::optional<std::string>, std::string> read_completion_content(std::string_view body);

// Nesting a backend reply may have: the parser, copies and output of a value recurse once per level, and a reply
// nested thousands deep would overflow the stack.
inline constexpr std::size_t kBackendJsonDepth = 127;
// Reads a whole backend reply (or a JSON text inside one) with the checked reader: at most kBackendJsonDepth levels,
// no key named twice, one value; the reader's description on failure.
ruvo::Result<Json, std::string> read_backend_json(std::string_view text);

}  // namespace ruvo::ai
