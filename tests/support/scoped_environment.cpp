/*
 * Records each variable's old value just before changing it, and replays the records backwards on
 * destruction.
 */
#include "support/scoped_environment.hpp"

#include <cstdlib>

namespace ruvo::testing {

ScopedEnvironment::ScopedEnvironment(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
  for (auto& [name, value] : values) {
    const char* old = std::getenv(name.c_str());
    // Copied because setenv may invalidate the pointer; nullopt marks a variable that was unset,
    // as distinct from empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  // If a name was listed twice, its second record holds the first new value; going backwards
  // restores the original last.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

}  // namespace ruvo::testing
