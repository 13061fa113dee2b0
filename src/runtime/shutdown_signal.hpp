#pragma once
// The application's shutdown as a stop token. Whatever may run for as long as it likes and must still end when the
// application does (children of the `git` program and the hooks they run, credential helpers, filter drivers) passes
// `shutdown_token()` as its stop (platform::RunLimits::stop): the shutdown sequence requests the stop first, so such a
// child's process group is killed, the command answers with a sentence, and its locks are released.
#include <stop_token>

namespace ruvo::runtime {

// The token of the running application; it fires once `request_shutdown` was called.
std::stop_token shutdown_token();

// Fires the token (any thread, any number of times).
void request_shutdown();

// A fresh, unfired token for what comes next in the same process (tests that shut an application down and go on).
void rearm_shutdown();

}  // namespace ruvo::runtime
