#pragma once
// The rule for children that run code the application does not control outside a sandbox (tool servers): they start
// without the environment's tokens, secrets and passwords, and without the addresses through which the user's keyring
// and agents answer. What such a child can still reach as the same user (files, the session
// bus at its well-known path) is outside this rule.
#include <string_view>

#include "platform/process.hpp"

namespace ruvo::platform {

// Compared without regard to ASCII case: names holding TOKEN, SECRET, PASSWORD, PASSWD, PASSPHRASE, API_KEY, APIKEY,
// ACCESS_KEY, PRIVATE_KEY or CREDENTIAL; names with one of the words (between underscores) PASS, PWD, PAT, AUTH,
// COOKIE or CREDS (PWD alone is the working folder); names ending in _KEY, KEY itself, and SSH_AUTH_SOCK.
bool is_sensitive_environment_name(std::string_view name);

// A value that carries a credential whatever its name: a URL with user information ("postgres://user:pass@host",
// "https://token@host"), an "Authorization"-style "Bearer "/"Basic " value, a private key block, or a token with a
// well-known issuer prefix (ghp_, github_pat_, glpat-, xoxb-, npm_, sk- and the like).
bool is_sensitive_environment_value(std::string_view value);

// Names that lead a child to the user's session bus, keyring, agents or login tickets.
bool reaches_user_secrets(std::string_view name);

// Edits `options` (before its own env_set, which still applies on top) so that the child starts without every
// variable of this process's that the three rules above catch, and with a session-bus address that connects nowhere,
// so that D-Bus clients in the child do not fall back on the user's bus either.
void withhold_secrets(ProcessOptions& options);

}  // namespace ruvo::platform
