#include "commands/answer.hpp"

namespace ruvo::commands {

std::string Answer::page_text() && {
  if (auto* text = std::get_if<JsonText>(&content_)) return std::move(text->text);
  if (auto* value = std::get_if<Json>(&content_)) return page_json_text(*value);
  return std::string();  // sent in parts: nothing left here
}

Json Answer::to_json() && {
  if (auto* value = std::get_if<Json>(&content_)) return std::move(*value);
  // Our own writers made the text, so it is JSON; a fault there throws here rather than hiding.
  if (auto* text = std::get_if<JsonText>(&content_)) return Json::parse(text->text);
  return Json(Json::value_t::discarded);  // sent in parts: nothing left here
}

}  // namespace ruvo::commands
