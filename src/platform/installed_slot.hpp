#pragma once
// The one object behind an interface that the desktop shell installs at start-up (the folder picker, the save panel)
// and commands read on any thread: empty until installed, and in the programs that have no shell.
#include <memory>
#include <mutex>
#include <utility>

namespace ruvo::platform {

template <typename T>
class InstalledSlot {
 public:
  void install(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  std::shared_ptr<T> installed() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

// The process's slot for T, never destroyed: a command may still read it while the process exits.
template <typename T>
InstalledSlot<T>& installed_slot() {
  static auto* slot = new InstalledSlot<T>();
  return *slot;
}

}  // namespace ruvo::platform
