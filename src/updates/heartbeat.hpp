#pragma once
// The install heartbeat: tells the configured distributor that this installation exists and which version it runs,
// identified only by the random install identity. Sent only when the user asks; never retried, nothing stored.
#include <string>

#include "base/result.hpp"
#include "updates/update_records.hpp"

namespace ruvo::updates {

// The body: app, install_id, platform, version (in that order).
std::string write_heartbeat_body(const std::string& install_id);

// send_update_heartbeat. Only status 200 counts as delivered.
Result<void> send_update_heartbeat();

}  // namespace ruvo::updates
