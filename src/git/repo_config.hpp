#pragma once
// Reading and writing Git configuration for the open repository, with anything that may be a secret masked before it
// leaves the backend.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_error.hpp"
#include "base/json.hpp"

namespace ruvo::git {

inline constexpr const char* kRedactedMask = "[redacted]";

// True for keys whose values must never be shown (credential settings, tokens, passwords, extra HTTP headers ...).
bool is_sensitive_config_key(std::string_view key);

struct DisplayedValue {
  std::string value;
  bool redacted = false;  // the value is the mask
};

// The value as the page may see it: masked for sensitive keys and credential-carrying values, remote URLs redacted.
DisplayedValue display_config_value(std::string_view key, std::string_view value);

struct GitConfigEntry {
  std::string key;
  bool key_is_redacted = false;
  std::string value;
  bool value_is_redacted = false;
  std::string level;  // "system", "global", "local" or "other"
};

Json to_json(const GitConfigEntry& entry);

// The effective value of a key across all levels (displayed form), or none when it is not set.
GitResult<std::optional<std::string>> get_git_config(const std::string& repo_path, std::string_view key);

// Every entry of every level, lowest priority first, one per occurrence.
GitResult<std::vector<GitConfigEntry>> list_git_config(const std::string& repo_path);

// Writes the user's global file, or the repository's own config file. The path is only needed for the latter.
GitResult<void> set_git_config(const std::optional<std::string>& repo_path, std::string_view key,
                               std::string_view value, bool global);

// Removes the key from the global file or the repository's own file; a key that is not set is no error.
GitResult<void> unset_git_config(const std::optional<std::string>& repo_path, std::string_view key, bool global);

}  // namespace ruvo::git
