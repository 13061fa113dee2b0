#include "commands/answer.hpp"

namespace ruvo::commands {

std::string Answer::page_text() && {
  if (auto* text = std::get_if<JsonText>(&content_)) return std::move(text->text);
  return page_json_text(std::get<Json>(content_));
}

Json Answer::to_json() && {
  if (auto* value = std::get_if<Json>(&content_)) return std::move(*value);
  // Our own writers made the text, so it is JSON; a fault there throws here rather than hiding.
  return Json::parse(std::get<JsonText>(content_).text);
}

}  // namespace ruvo::commands
