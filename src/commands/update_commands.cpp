// The update commands and Help → About. The update commands take no lock and touch no shared state: each builds its
// own configuration and client, so checks, downloads and heartbeats run beside everything else (the save panel's wait
// parks only its own thread).
#include <fmt/core.h>

#include "ai/python_bridge.hpp"
#include "app/app_state.hpp"
#include "commands/handlers.hpp"
#include "platform/app_identity.hpp"
#include "updates/heartbeat.hpp"
#include "updates/release_check.hpp"
#include "updates/update_records.hpp"
#include "updates/verified_download.hpp"

namespace ruvo::commands {

CommandResult check_release_update(CommandContext&) {
  RUVO_ASSIGN_OR_RETURN(answer, updates::check_release_update());
  return std::move(*answer);
}

CommandResult download_release_update(CommandContext&) {
  RUVO_ASSIGN_OR_RETURN(saved, updates::download_verified_update());
  return Json(std::move(*saved));
}

CommandResult send_update_heartbeat(CommandContext&) {
  RUVO_RETURN_IF_ERROR(updates::send_update_heartbeat());
  return Json(nullptr);
}

// What Help → About shows: the running version (the one checks and heartbeats send) and how this binary was built;
// and which AI backend chat goes to now ("local", "account" for the account's gateway, null when none can be made),
// which the page's AI status line names.
CommandResult get_app_info(CommandContext& ctx) {
#ifdef NDEBUG
  constexpr std::string_view kBuildKind = "release";
#else
  constexpr std::string_view kBuildKind = "debug";
#endif
  Json answer = Json::object();
  answer["name"] = std::string(platform::app_identity().product_name);
  answer["version"] = std::string(updates::running_version());
  answer["build"] = fmt::format("{} {}", updates::kBuildPlatform, kBuildKind);
  const auto bridge = ai::current_ai_bridge(*ctx.state().ai_bridge);
  answer["ai_backend"] = bridge ? Json(bridge->is_gateway() ? "account" : "local") : Json(nullptr);
  return answer;
}

}  // namespace ruvo::commands
