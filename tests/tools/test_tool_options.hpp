#pragma once
// Options shared by the test tools (ruvo-invoke, ruvo-testhost) that point the HTTP layer and the provider
// sign-in at loopback peers. Test tools only: nothing in the program reads them.
//
//   --route HOST=127.0.0.1:PORT   HOST's https requests (port 443) go to a loopback peer (repeatable)
//   --ca-file PEM                 trust that peer's certificate authority instead of the system's
//   --provider-token PROVIDER=FILE  signed in to PROVIDER (github, gitlab, bitbucket) with the token held in FILE,
//                                 as a completed sign-in would; read from a file so that it never sits in a command
//                                 line, and never printed
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "auth/auth_manager.hpp"
#include "platform/http_test_settings.hpp"

namespace ruvo::test_tools {

struct PeerOptions {
  platform::HttpTestSettings http;
  std::optional<auth::AuthToken> login;
};

enum class OptionRead { not_mine, taken, unusable };

// Reads one "--option value" pair into `options`: not_mine for an option of the tool itself, unusable for a value
// that cannot be used (the tool refuses to start).
OptionRead read_peer_option(std::string_view option, std::string_view value, PeerOptions& options);

// Installs the HTTP settings; with no routes every request but loopback fails before it is sent, and the local AI
// backend and its built-in tool server get a refused port of the process's own. Call before the application state is built.
void install_peer_http_settings(PeerOptions& options);

// Signs the state in with the token of --provider-token, if one was given.
void sign_in_peer_provider(app::AppState& state, PeerOptions& options);

}  // namespace ruvo::test_tools
