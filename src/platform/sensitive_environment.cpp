#include "platform/sensitive_environment.hpp"

#include <array>

#include "text.hpp"

extern char** environ;

namespace ruvo::platform {
namespace {

constexpr std::array<std::string_view, 10> kSensitiveParts{"token",  "secret",  "password",   "passwd",      "passphrase",
                                                           "api_key", "apikey", "access_key", "private_key", "credential"};
constexpr std::array<std::string_view, 1> kSensitiveNames{"ssh_auth_sock"};

}  // namespace

bool is_sensitive_environment_name(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  for (const auto part : kSensitiveParts) {
    if (lower.find(part) != std::string::npos) return true;
  }
  for (const auto exact : kSensitiveNames) {
    if (lower == exact) return true;
  }
  return lower == "key" || lower.ends_with("_key");
}

std::vector<std::string> sensitive_environment_names() {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view pair(*entry);
    const auto name = pair.substr(0, pair.find('='));
    if (is_sensitive_environment_name(name)) names.emplace_back(name);
  }
  return names;
}

}  // namespace ruvo::platform
