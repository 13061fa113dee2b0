#pragma once
// Who the program is: its names and its version, for the window, the About box, the update checks and the peers it
// introduces itself to. The version is the build's (CMake's project version), written nowhere else.
#include <string_view>

namespace ruvo::platform {

struct AppIdentity {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view package_name;
  std::string_view description;
};
const AppIdentity& app_identity();

}  // namespace ruvo::platform
