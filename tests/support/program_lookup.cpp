/*
 * Searches the folders of PATH from left to right and returns the first match, with a fixed list
 * of usual folders when PATH is unset.
 */
#include "support/program_lookup.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace ruvo::testing {

std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!folders.empty()) {
    const auto colon = folders.find(':');
    const auto folder = folders.substr(0, colon);
    // An empty entry, as in "/bin::/usr/bin", is skipped and not taken as the current folder.
    if (!folder.empty()) {
      auto candidate = std::filesystem::path(folder) / name;
      // access() with X_OK also succeeds on a searchable folder, so the file type is checked too.
      if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace ruvo::testing
