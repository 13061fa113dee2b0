#include "commands/network_auth.hpp"

#include "app/app_state.hpp"
#include "auth/auth_manager.hpp"
#include "base/result.hpp"
#include "git/git_manager.hpp"

namespace ruvo::commands {
namespace {

void install(const ruvo::Result<git::ProviderToken, std::string>& token, git::GitManager& engine) {
  if (token) {
    engine.set_auth_token(token->provider, token->access_token);
  } else {
    engine.clear_auth_token();
  }
}

}  // namespace

void sync_network_auth_token(auth::AuthManager& auth, git::GitManager& engine) {
  install(auth.get_valid_token(), engine);
}

void sync_network_auth_token(app::AppState& state) {
  // A refresh may go to the network: the slot is taken only to install the outcome.
  const auto token = state.auth_manager->get_valid_token();
  std::shared_lock lock(state.git_manager->mutex);
  install(token, state.git_manager->value);
}

}  // namespace ruvo::commands
