#pragma once
// Waiting for a state the system reaches in its own time. The limit only guards against a hang: it is long enough
// for a machine busy with builds, and no test judges by it.
#include <chrono>
#include <functional>

namespace ruvo::testing {

inline constexpr std::chrono::milliseconds kHangGuard = std::chrono::minutes(2);

// Polls `condition` until it holds: true then, false when it still does not after `guard`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds guard = kHangGuard);

}  // namespace ruvo::testing
