#pragma once
// The assistant's exchanges with its backend (python_bridge.hpp): the streamed chat answer, the one-shot completion,
// the plain chat and the backend check.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ai/python_bridge.hpp"
#include "base/json.hpp"
#include "platform/event_sink.hpp"
#include "base/result.hpp"

namespace ruvo::ai {

inline constexpr const char* kNotConnected = "Ruvo AI Backend is not connected. Please ensure the AI server is running.";

// Streams an answer: POSTs the conversation (the page's `history` as given, else the single user message) with
// "stream" true, emits "ai-chat-model" when the backend names its model, "ai-chat-chunk" for every piece of text as
// its line arrives, and answers the whole text. It does not emit "ai-chat-done" (the caller does, on success).
// The request ends when the first byte takes longer than the AI stream's first-byte limit, the backend stays silent
// longer than its gap limit, or the stream outlasts its whole-stream time or byte bound (AiHttpLimits).
ruvo::Result<std::string, std::string> stream_chat_completion(const PythonBridge& bridge, const std::string& message,
                                                                const std::optional<std::vector<Json>>& history,
                                                                platform::EventSink& events);

struct Completion {
  std::string content;
  std::optional<std::string> model_id;  // from "x-litellm-model-id"
};
// One complete answer to one user message (model "ruvo-chat", no streaming).
ruvo::Result<Completion, std::string> request_chat_completion(const PythonBridge& bridge, const std::string& message);

// The plain chat exchange of the command-line chat and `process_message`: the local backend's "/chat" path, or the
// gateway's one-shot completion.
ruvo::Result<std::string, std::string> process_chat_message(const PythonBridge& bridge, const std::string& message);

// Whether the backend's health path answers 2xx within the check's limit (obtaining the gateway token included);
// the result is also stored in the bridge's connected flag.
bool check_backend_health(const PythonBridge& bridge);

}  // namespace ruvo::ai
