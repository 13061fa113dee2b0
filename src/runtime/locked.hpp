#pragma once
// A value together with the lock that guards it: the application state's slots are shared handles to these.
#include <mutex>
#include <shared_mutex>

namespace ruvo::runtime {

template <typename T>
struct Locked {
  std::mutex mutex;
  T value{};
};

template <typename T>
struct RwLocked {
  std::shared_mutex mutex;
  T value{};
};

}  // namespace ruvo::runtime
