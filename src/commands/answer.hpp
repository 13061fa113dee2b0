#pragma once
// What a command answers the page: a JSON value, or finished JSON text. Handlers whose answers are large (the diffs:
// about one JSON object per changed line) write the text straight from their records, so the page receives it
// without a JSON value being built, written and freed on the way.
#include <string>
#include <utility>
#include <variant>

#include "base/json.hpp"

namespace ruvo::commands {

// JSON text as the page receives it: exactly what `page_json_text` writes for the JSON value of the same answer,
// byte for byte.
struct JsonText {
  std::string text;
};

class Answer {
 public:
  // Implicit both ways, so a handler returns a Json value or JsonText alike.
  Answer(Json value) : content_(std::move(value)) {}
  Answer(JsonText text) : content_(std::move(text)) {}

  bool is_text() const { return std::holds_alternative<JsonText>(content_); }

  // The answer as the page receives it: a value written with `page_json_text`, finished text as it is.
  std::string page_text() &&;

  // The answer as a JSON value, for callers that inspect it (tools, tests): finished text is parsed back.
  Json to_json() &&;

 private:
  std::variant<Json, JsonText> content_;
};

}  // namespace ruvo::commands
