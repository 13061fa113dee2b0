#include "platform/sensitive_environment.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "base/text.hpp"

extern char** environ;

namespace ruvo::platform {
namespace {

constexpr std::array<std::string_view, 10> kSensitiveParts{"token",  "secret",  "password",   "passwd",      "passphrase",
                                                           "api_key", "apikey", "access_key", "private_key", "credential"};
constexpr std::array<std::string_view, 6> kSensitiveWords{"pass", "pwd", "pat", "auth", "cookie", "creds"};
constexpr std::array<std::string_view, 1> kSensitiveNames{"ssh_auth_sock"};
constexpr std::array<std::string_view, 11> kKeyringNames{
    "dbus_session_bus_address", "dbus_starter_address", "gnome_keyring_control", "gnome_keyring_pid",
    "gpg_agent_info",           "ssh_agent_pid",        "xdg_runtime_dir",       "krb5ccname",
    "xauthority",               "kwallet_session",      "secretservice_address"};
// Tokens that say who issued them: GitHub, GitLab, Slack, npm, OpenAI-style keys.
constexpr std::array<std::string_view, 14> kTokenPrefixes{"ghp_",  "gho_",  "ghu_",  "ghs_",  "ghr_", "github_pat_",
                                                          "glpat-", "xoxb-", "xoxp-", "xoxa-", "xapp-", "npm_",
                                                          "sk-",   "hf_"};
// A session-bus address no client can connect to: set, so that clients do not look for the user's bus elsewhere.
constexpr std::string_view kNoBus = "disabled:";

bool is_token_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-'; }

// `prefix` at the start of a word of `value`, followed by at least 16 token characters.
bool has_token_with_prefix(std::string_view value, std::string_view prefix) {
  for (std::size_t at = value.find(prefix); at != std::string_view::npos; at = value.find(prefix, at + 1)) {
    if (at > 0 && is_token_character(value[at - 1])) continue;
    std::size_t end = at + prefix.size();
    while (end < value.size() && is_token_character(value[end])) ++end;
    if (end - at - prefix.size() >= 16) return true;
  }
  return false;
}

// Whether any URL in `value` has user information ("scheme://userinfo@host").
bool has_url_with_user(std::string_view value) {
  for (std::size_t at = value.find("://"); at != std::string_view::npos; at = value.find("://", at + 3)) {
    const std::size_t start = at + 3;
    const std::size_t end = std::min(value.find_first_of("/?# \t\n,;", start), value.size());
    if (value.substr(start, end - start).find('@') != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool is_sensitive_environment_name(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  for (const auto part : kSensitiveParts) {
    if (lower.find(part) != std::string::npos) return true;
  }
  for (const auto exact : kSensitiveNames) {
    if (lower == exact) return true;
  }
  if (lower != "pwd") {
    std::size_t start = 0;
    while (start <= lower.size()) {
      const std::size_t end = std::min(lower.find('_', start), lower.size());
      const std::string_view word = std::string_view(lower).substr(start, end - start);
      if (std::ranges::find(kSensitiveWords, word) != kSensitiveWords.end()) return true;
      start = end + 1;
    }
  }
  return lower == "key" || lower.ends_with("_key");
}

bool is_sensitive_environment_value(std::string_view value) {
  if (has_url_with_user(value)) return true;
  const std::string lower = text::ascii_lower(value);
  if (lower.starts_with("bearer ") || lower.starts_with("basic ") || lower.find("-----begin ") != std::string::npos) {
    return true;
  }
  if (has_token_with_prefix(value, "AKIA")) return true;  // an AWS access key id
  return std::ranges::any_of(kTokenPrefixes, [&](std::string_view prefix) { return has_token_with_prefix(value, prefix); });
}

bool reaches_user_secrets(std::string_view name) {
  return std::ranges::find(kKeyringNames, text::ascii_lower(name)) != kKeyringNames.end();
}

void withhold_secrets(ProcessOptions& options) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view pair(*entry);
    const auto equals = pair.find('=');
    const auto name = pair.substr(0, equals);
    const auto value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    if (is_sensitive_environment_name(name) || is_sensitive_environment_value(value) || reaches_user_secrets(name)) {
      options.env_remove.emplace_back(name);
    }
  }
  const bool bus_set = std::ranges::any_of(options.env_set, [](const auto& kv) { return kv.first == "DBUS_SESSION_BUS_ADDRESS"; });
  if (!bus_set) options.env_set.emplace_back("DBUS_SESSION_BUS_ADDRESS", kNoBus);
}

}  // namespace ruvo::platform
