#pragma once
#include "app_state.hpp"

namespace ruvo::commands {

// Brings the Git engine's provider token up to date before a network transfer: a valid (refreshed) token is
// installed, none clears it. Never fails.
void sync_network_auth_token(AppState& state);

}  // namespace ruvo::commands
