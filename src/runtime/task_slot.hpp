#pragma once
// A background task kept in a shared slot of the application state.
#include <optional>

#include "runtime/locked.hpp"
#include "runtime/runtime.hpp"

namespace ruvo::runtime {

// Takes the task out of its slot (under the slot's lock), then cancels it and waits for it outside the lock. An empty
// slot, or one already ended this way, does nothing.
void cancel_and_wait(Locked<std::optional<TaskHandle>>& slot);

}  // namespace ruvo::runtime
