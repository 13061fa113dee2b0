#include "ai/chat_records.hpp"
#include "ai/chat_stream_parser.hpp"
#include "base/result.hpp"

#include <cstddef>

#include <fmt/core.h>


namespace ruvo::ai {
namespace {

// Reads a streamed event in one pass without building a document: every event of an answer goes through here, and
// the stream's own cost per piece of text is mostly this. The one reader checks the text as for every other reply
// (one JSON value, nested kBackendJsonDepth levels at most, no longer than a stream's pending bytes may be), and an
// "error" member anywhere in the top object makes it an error event.
//
// The chat event's shape: {"choices": [{"delta": {"content": string | null, ...}, ...}, ...], ...}. "choices" and
// every "delta" are required, "delta" must be an object, a known member named twice or of the wrong type makes the
// value no chat event; unknown members are skipped whatever they hold, repeated or not.
class StreamEventReader final : public JsonEvents {
 public:
  void null() override { scalar(slot(), Value::null); }
  void boolean(bool) override { scalar(slot(), Value::other); }
  void number_integer(std::int64_t) override { scalar(slot(), Value::other); }
  void number_unsigned(std::uint64_t) override { scalar(slot(), Value::other); }
  void number_float(double) override { scalar(slot(), Value::other); }
  void string(std::string& text) override {
    const Slot where = slot();
    if (where == Slot::content) {
      pieces_.push_back(std::move(text));
      after_value();
      return;
    }
    scalar(where, Value::other);
  }

  void start_object() override {
    switch (slot()) {
      case Slot::root: frames_.push_back({Frame::root}); break;
      case Slot::choice: frames_.push_back({Frame::choice}); break;
      case Slot::delta: frames_.push_back({Frame::delta}); break;
      case Slot::choices:
      case Slot::content:
        shape_ok_ = false;
        frames_.push_back({Frame::skip});
        break;
      case Slot::skipped: frames_.push_back({Frame::skip}); break;
    }
  }
  void end_object() override {
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame.kind == Frame::root && !frame.seen_required) shape_ok_ = false;
    if (frame.kind == Frame::choice && !frame.seen_required) shape_ok_ = false;
    after_value();
  }
  void start_array() override {
    const Slot where = slot();
    if (where == Slot::choices) {
      frames_.push_back({Frame::choices});
    } else {
      if (where != Slot::skipped) shape_ok_ = false;
      frames_.push_back({Frame::skip});
    }
  }
  void end_array() override {
    frames_.pop_back();
    after_value();
  }
  void key(std::string& name, bool repeated) override {
    Frame& frame = frames_.back();
    frame.pending = Pending::skipped;
    const auto required = [&](Pending pending) {
      if (repeated) shape_ok_ = false;
      frame.seen_required = true;
      frame.pending = pending;
    };
    switch (frame.kind) {
      case Frame::root:
        if (name == "error") has_error_ = true;
        if (name == "choices") required(Pending::choices);
        break;
      case Frame::choice:
        if (name == "delta") required(Pending::delta);
        break;
      case Frame::delta:
        if (name == "content") {
          if (repeated) shape_ok_ = false;
          frame.pending = Pending::content;
        }
        break;
      default:
        break;
    }
  }

  StreamEvent result() && {
    StreamEvent event;
    if (has_error_) {
      event.kind = StreamEvent::Kind::error;
    } else if (shape_ok_) {
      event.kind = StreamEvent::Kind::chunks;
      event.pieces = std::move(pieces_);
    }
    return event;
  }

 private:
  enum class Slot { root, choices, choice, delta, content, skipped };
  enum class Pending { skipped, choices, delta, content };
  enum class Value { null, other };
  struct Frame {
    enum Kind { root, choices, choice, delta, skip } kind;
    bool seen_required = false;  // "choices" of the root, "delta" of a choice
    Pending pending = Pending::skipped;
  };

  // Where the value that starts now sits.
  Slot slot() {
    if (frames_.empty()) {
      if (started_) return Slot::skipped;
      started_ = true;
      return Slot::root;
    }
    const Frame& frame = frames_.back();
    switch (frame.kind) {
      case Frame::choices: return Slot::choice;
      case Frame::skip: return Slot::skipped;
      default: break;
    }
    switch (frame.pending) {
      case Pending::choices: return Slot::choices;
      case Pending::delta: return Slot::delta;
      case Pending::content: return Slot::content;
      default: return Slot::skipped;
    }
  }
  void scalar(Slot where, Value value) {
    // A null content is no text; a null or other scalar anywhere required is the wrong type.
    if (where == Slot::root || where == Slot::choices || where == Slot::choice || where == Slot::delta ||
        (where == Slot::content && value != Value::null)) {
      shape_ok_ = false;
    }
    after_value();
  }
  void after_value() {
    if (frames_.empty()) return;
    Frame& frame = frames_.back();
    if (frame.kind != Frame::choices) frame.pending = Pending::skipped;
  }

  std::vector<Frame> frames_;
  std::vector<std::string> pieces_;
  bool started_ = false;
  bool has_error_ = false;
  bool shape_ok_ = true;  // false once the value cannot be a chat event (a top value that is not an object included)
};

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

}  // namespace

std::string sorted_json_text(const Json& value) {
  // nlohmann::json keeps an object's members sorted by name: the copy is the order the backend reads.
  return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Json single_user_message(std::string_view text) {
  return Json::array({{{"content", std::string(text)}, {"role", "user"}}});
}

Json conversation_from(const std::vector<Json>& history) {
  Json messages = Json::array();
  for (const auto& message : history) messages.push_back(message);
  return messages;
}

std::string streaming_request_body(const Json& messages) {
  return sorted_json_text({{"messages", messages}, {"stream", true}, {"task", "chat"}});
}

std::string completion_request_body(std::string_view message) {
  return sorted_json_text({{"messages", single_user_message(message)}, {"model", "ruvo-chat"}, {"stream", false}});
}

std::string agent_request_body(const Json& conversation) {
  return sorted_json_text({{"max_tokens", 2048}, {"messages", conversation}, {"stream", false}, {"task", "agent"}});
}

std::optional<Json> read_agent_message(const Json& answer) {
  const auto choices = answer.is_object() ? answer.find("choices") : answer.end();
  if (choices == answer.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) {
    return std::nullopt;
  }
  const auto message = (*choices)[0].find("message");
  if (message == (*choices)[0].end() || !message->is_object()) return std::nullopt;
  return *message;
}

ruvo::Result<AgentToolCall, std::string> read_agent_tool_call(const Json& call) {
  const Json* function = nullptr;
  if (call.is_object()) {
    if (const auto it = call.find("function"); it != call.end() && it->is_object()) function = &*it;
  }
  if (function == nullptr) return std::unexpected("Invalid tool name");
  const auto name = function->find("name");
  if (name == function->end() || !name->is_string()) return std::unexpected("Invalid tool name");
  const auto id = call.find("id");
  if (id == call.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return std::unexpected("Invalid tool call ID");
  }
  const auto arguments = function->find("arguments");
  if (arguments == function->end() || !arguments->is_string()) return std::unexpected("Invalid tool arguments");
  auto parsed = read_backend_json(arguments->get_ref<const std::string&>());
  if (!parsed) return std::unexpected("AI returned invalid tool arguments");
  return AgentToolCall{id->get<std::string>(), name->get<std::string>(), std::move(*parsed)};
}

Json agent_tool_result(const std::string& call_id, const Json& result) {
  return {{"content", sorted_json_text(result)}, {"role", "tool"}, {"tool_call_id", call_id}};
}

std::optional<std::string> model_id_of(const platform::HttpResponse& head) {
  auto value = head.header("x-litellm-model-id");
  if (!value) return std::nullopt;
  for (const unsigned char c : *value) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  }
  return value;
}

StreamEvent read_stream_event(std::string_view data) {
  StreamEventReader reader;
  const JsonReadOptions options{
      .max_depth = kBackendJsonDepth, .refuse_duplicate_keys = false, .max_bytes = kMaxPendingStreamBytes};
  if (!read_json_events(data, reader, options)) {
    return {StreamEvent::Kind::invalid_json, {}};
  }
  return std::move(reader).result();
}

ruvo::Result<std::optional<std::string>, std::string> read_completion_content(std::string_view body) {
  RUVO_ASSIGN_OR_RETURN(parsed, parse_outside_json(body, "the response body is not JSON"));
  const Json& value = *parsed;
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct CompletionResponse"));
  const auto choices = value.find("choices");
  if (choices == value.end()) return std::unexpected(missing_field("choices"));
  if (!choices->is_array()) return std::unexpected(invalid_type(*choices, "a sequence"));
  // Every choice must read, though only the first is used.
  std::optional<std::string> first;
  for (const auto& choice : *choices) {
    if (!choice.is_object()) return std::unexpected(invalid_type(choice, "struct CompletionChoice"));
    const auto message = choice.find("message");
    if (message == choice.end()) return std::unexpected(missing_field("message"));
    if (!message->is_object()) return std::unexpected(invalid_type(*message, "struct CompletionMessage"));
    const auto content = message->find("content");
    if (content == message->end()) return std::unexpected(missing_field("content"));
    if (!content->is_string()) return std::unexpected(invalid_type(*content, "a string"));
    if (!first) first = content->get<std::string>();
  }
  return first;
}

ruvo::Result<Json, std::string> read_backend_json(std::string_view text) {
  return parse_json(text, {.max_depth = kBackendJsonDepth});
}

}  // namespace ruvo::ai
