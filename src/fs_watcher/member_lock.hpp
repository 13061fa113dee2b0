#pragma once
// A reader-writer lock around one member of the file watcher. A holder that leaves by an exception marks the lock
// unusable: the member may be half-updated, so every later attempt fails with a sentence naming the member instead of
// working on broken state.
#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include <fmt/core.h>
#include "base/result.hpp"

namespace ruvo::fs_watcher {

template <typename T>
class MemberLock {
 public:
  template <typename Lock, typename Value>
  class Guard {
   public:
    Guard(Lock lock, Value* value, std::atomic<bool>* poisoned)
        : lock_(std::move(lock)), value_(value), poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) poisoned_->store(true);
    }
    Value& operator*() const { return *value_; }
    Value* operator->() const { return value_; }

   private:
    Lock lock_;
    Value* value_;
    std::atomic<bool>* poisoned_;
    int exceptions_;
  };
  using ReadGuard = Guard<std::shared_lock<std::shared_mutex>, const T>;
  using WriteGuard = Guard<std::unique_lock<std::shared_mutex>, T>;

  explicit MemberLock(const char* name, T value = T{}) : name_(name), value_(std::move(value)) {}

  ruvo::Result<ReadGuard, std::string> read() const {
    std::shared_lock lock(mutex_);
    if (poisoned_.load()) return std::unexpected(fmt::format("Failed to acquire read lock on {}", name_));
    return ReadGuard(std::move(lock), &value_, &poisoned_);
  }

  ruvo::Result<WriteGuard, std::string> write() {
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) return std::unexpected(fmt::format("Failed to acquire write lock on {}", name_));
    return WriteGuard(std::move(lock), &value_, &poisoned_);
  }

  // Ignores an earlier failure: only for tearing the watcher down, where a half-updated member is still released.
  WriteGuard write_for_teardown() { return WriteGuard(std::unique_lock(mutex_), &value_, &poisoned_); }

  void poison() { poisoned_.store(true); }
  const char* name() const { return name_; }

 private:
  const char* name_;
  mutable std::shared_mutex mutex_;
  mutable std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace ruvo::fs_watcher
