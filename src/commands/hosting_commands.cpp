// The hosted-provider commands. `init_repo_manager` builds the provider client from the signed-in provider's token;
// it is not bound to the open repository.
#include <mutex>

#include "auth/auth_manager.hpp"
#include "commands/handlers.hpp"
#include "hosting/repo_manager.hpp"

namespace ruvo::commands {

CommandResult init_repo_manager(CommandContext& ctx) {
  auto& state = ctx.state();
  const auto token = state.auth_manager->get_valid_token();
  if (!token) return std::unexpected(std::string("Not authenticated"));
  std::unique_lock lock(state.repo_manager->mutex);
  hosting::init_repo_manager(state.repo_manager->value, *token);
  return Json(true);
}

}  // namespace ruvo::commands
