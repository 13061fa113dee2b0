/*
 * Holds one process-wide atomic switch, off at start, which several threads may set and read.
 */
#include "platform/keeper_kind.hpp"

#include <atomic>

namespace ruvo::platform {
namespace {

std::atomic<bool> forked_keepers{false};

}  // namespace

void fork_keepers(bool forked) { forked_keepers.store(forked); }

bool keepers_forked() { return forked_keepers.load(); }

}  // namespace ruvo::platform
