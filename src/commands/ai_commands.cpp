// The assistant's chat commands: the streamed answer of the chat panel, the one-shot completion (commit messages),
// the plain chat exchange and the backend check. None is repository-bound.
//
// Each fills the ai_bridge slot when it is empty and copies the bridge out under the slot's lock, then talks to the
// backend without it; only process_message keeps the slot locked for its whole exchange, so those calls run one at
// a time.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/chat_requests.hpp"
#include "ai/python_bridge.hpp"
#include "app/app_state.hpp"
#include "commands/handlers.hpp"

namespace ruvo::commands {
namespace {

constexpr const char* kNotAvailable = "AI assistant not available. Please ensure the Ruvo AI Backend is running.";

}  // namespace

CommandResult stream_chat(CommandContext& ctx) {
  const auto message = ctx.arg<std::string>("message");
  const auto history = ctx.optional_arg<std::vector<Json>>("history");
  const auto bridge = ai::current_ai_bridge(*ctx.state().ai_bridge);
  if (!bridge) return std::unexpected(kNotAvailable);
  RUVO_RETURN_IF_ERROR(ai::connect_ai_backend(*bridge));
  RUVO_ASSIGN_OR_RETURN(answer, ai::stream_chat_completion(*bridge, message, history, ctx.events()));
  ctx.events().emit("ai-chat-done", Json());
  return Json(std::move(*answer));
}

CommandResult complete_chat(CommandContext& ctx) {
  const auto message = ctx.arg<std::string>("message");
  const auto bridge = ai::current_ai_bridge(*ctx.state().ai_bridge);
  if (!bridge) return std::unexpected("AI assistant is not available");
  RUVO_RETURN_IF_ERROR(ai::connect_ai_backend(*bridge));
  RUVO_ASSIGN_OR_RETURN(completion, ai::request_chat_completion(*bridge, message));
  Json result = Json::object();
  result["content"] = std::move(completion->content);
  result["model_id"] = json_or_null(completion->model_id);
  return result;
}

CommandResult process_message(CommandContext& ctx) {
  const auto message = ctx.arg<std::string>("message");
  const app::AppState& state = ctx.state();
  ai::configure_ai_bridge(*state.ai_bridge);
  std::lock_guard lock(state.ai_bridge->mutex);
  const auto& bridge = state.ai_bridge->value;
  if (!bridge) return std::unexpected(kNotAvailable);
  RUVO_RETURN_IF_ERROR(ai::connect_ai_backend(*bridge));
  RUVO_ASSIGN_OR_RETURN(reply, ai::process_chat_message(*bridge, message));
  return Json(std::move(*reply));
}

CommandResult check_ai_backend(CommandContext& ctx) {
  const auto bridge = ai::current_ai_bridge(*ctx.state().ai_bridge);
  if (!bridge) return Json(false);
  return Json(ai::check_backend_health(*bridge));
}

}  // namespace ruvo::commands
