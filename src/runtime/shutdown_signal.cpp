/*
 * Holds one stop source for the whole process; a mutex keeps handing out tokens, firing and
 * replacing the source from overlapping.
 */
#include "runtime/shutdown_signal.hpp"

#include <mutex>

namespace ruvo::runtime {
namespace {

struct ShutdownSignal {
  std::mutex mutex;
  std::stop_source source;
};

ShutdownSignal& signal() {
  static ShutdownSignal instance;
  return instance;
}

}  // namespace

std::stop_token shutdown_token() {
  std::lock_guard lock(signal().mutex);
  return signal().source.get_token();
}

void request_shutdown() {
  std::lock_guard lock(signal().mutex);
  signal().source.request_stop();
}

void rearm_shutdown() {
  std::lock_guard lock(signal().mutex);
  // Tokens handed out earlier stay tied to the old source.
  signal().source = std::stop_source();
}

}  // namespace ruvo::runtime
