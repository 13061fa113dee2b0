#pragma once
// What a command answers the page: a JSON value, or finished JSON text. Handlers whose answers are large (the diffs:
// about one JSON object per changed line) write the text straight from their records, so the page receives it
// without a JSON value being built, written and freed on the way.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/json.hpp"

namespace ruvo::commands {

// JSON text as the page receives it: exactly what `page_json_text` writes for the JSON value of the same answer,
// byte for byte.
struct JsonText {
  std::string text;
};

// Where a caller that can pass an answer on in parts (the window, to its page) takes a large answer's text as it is
// written, part by part in order, so that the whole text is never held at once. Called on the command's thread.
using AnswerParts = std::function<void(std::string_view part)>;

// The answer's whole text went through the caller's AnswerParts; only a caller that gave them gets this.
struct AnswerSent {};

class Answer {
 public:
  // Implicit, so a handler returns a Json value, JsonText or AnswerSent alike.
  Answer(Json value) : content_(std::move(value)) {}
  Answer(JsonText text) : content_(std::move(text)) {}
  Answer(AnswerSent sent) : content_(sent) {}

  bool is_text() const { return std::holds_alternative<JsonText>(content_); }
  bool was_sent() const { return std::holds_alternative<AnswerSent>(content_); }

  // The answer as the page receives it: a value written with `page_json_text`, finished text as it is. An answer
  // that was sent in parts has nothing left here (empty text, which no JSON answer is).
  std::string page_text() &&;

  // The answer as a JSON value, for callers that inspect it (tools, tests): finished text is parsed back. An answer
  // sent in parts gives a discarded value.
  Json to_json() &&;

 private:
  std::variant<Json, JsonText, AnswerSent> content_;
};

}  // namespace ruvo::commands
