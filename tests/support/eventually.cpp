/*
 * Polls a condition against a steady-clock deadline, testing it before the clock, so even a zero
 * guard succeeds when it already holds.
 */
#include "support/eventually.hpp"

#include <thread>

namespace ruvo::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds guard) {
  const auto give_up = std::chrono::steady_clock::now() + guard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace ruvo::testing
