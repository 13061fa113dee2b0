/*
 * Picks the data folder from the environment by string work alone, without looking at the disk.
 */
#include "platform/app_data_dir.hpp"

#include <cstdlib>

namespace ruvo::platform {

Result<std::filesystem::path> app_data_directory() {
  constexpr const char* kAppId = "com.ruvo.vevudo";
  // An empty or relative value counts as unset and falls through to HOME.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    return std::filesystem::path(xdg) / kAppId;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    return std::filesystem::path(home) / ".local" / "share" / kAppId;
  }
  return std::unexpected(std::string("unknown path"));
}

}  // namespace ruvo::platform
