#pragma once
// Environment variables that may carry a secret (tokens, client secrets, passwords, keys, an agent's socket). Children
// that run code the application does not control (tool servers, commands the assistant runs) start without them.
#include <string>
#include <string_view>
#include <vector>

namespace ruvo::platform {

// Compared without regard to ASCII case: names holding TOKEN, SECRET, PASSWORD, PASSWD, PASSPHRASE, API_KEY, APIKEY,
// ACCESS_KEY, PRIVATE_KEY or CREDENTIAL, names ending in _KEY, KEY itself, and SSH_AUTH_SOCK.
bool is_sensitive_environment_name(std::string_view name);

// The names of this process's environment variables that are sensitive, for ProcessOptions::env_remove.
std::vector<std::string> sensitive_environment_names();

}  // namespace ruvo::platform
