/*
 * Ends a background task held in a shared slot.
 */
#include "runtime/task_slot.hpp"

namespace ruvo::runtime {

void cancel_and_wait(Locked<std::optional<TaskHandle>>& slot) {
  std::optional<TaskHandle> task;
  {
    std::lock_guard lock(slot.mutex);
    task = std::move(slot.value);
    // A moved-from optional still holds a value; the reset empties it.
    slot.value.reset();
  }
  if (!task) return;
  task->request_cancel();
  task->wait();
}

}  // namespace ruvo::runtime
