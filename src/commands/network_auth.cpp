#include "commands/network_auth.hpp"

namespace ruvo::commands {

void sync_network_auth_token(AppState& state) {
  auto token = state.auth_manager->get_valid_token();
  std::shared_lock lock(state.git_manager->mutex);
  if (token) {
    state.git_manager->value.set_auth_token(token->provider, token->access_token);
  } else {
    state.git_manager->value.clear_auth_token();
  }
}

}  // namespace ruvo::commands
