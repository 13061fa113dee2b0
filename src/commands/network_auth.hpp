#pragma once
namespace ruvo::app {
struct AppState;
}
namespace ruvo::auth {
class AuthManager;
}
namespace ruvo::git {
class GitManager;
}

namespace ruvo::commands {

// Brings the Git engine's provider token up to date before a network transfer: a valid (refreshed) token is
// installed, none clears it. Never fails.
void sync_network_auth_token(app::AppState& state);
// The same for a caller that already holds the `git_manager` slot (a repository lease) and hands in its engine.
void sync_network_auth_token(auth::AuthManager& auth, git::GitManager& engine);

}  // namespace ruvo::commands
