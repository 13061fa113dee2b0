#include "platform/app_identity.hpp"

namespace ruvo::platform {

const AppIdentity& app_identity() {
  // RUVO_VERSION comes from the build (CMakeLists.txt, project VERSION).
  static const AppIdentity identity{"Ruvo", RUVO_VERSION, "com.ruvo.vevudo", "ruvo-vevudo",
                                    "Local, project-aware AI coding agent"};
  return identity;
}

}  // namespace ruvo::platform
