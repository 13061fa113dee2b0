#pragma once
// A mutex that serves waiters strictly in arrival order (a ticket lock). The operation lock is one: repository-bound
// commands run first-come first-served. The holder is movable and can be released before it goes out of scope.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ruvo::runtime {

class FifoMutex {
 public:
  class Holder {
   public:
    Holder() = default;
    explicit Holder(FifoMutex* owner) : owner_(owner) {}
    Holder(Holder&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Holder& operator=(Holder&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = other.owner_;
        other.owner_ = nullptr;
      }
      return *this;
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { release(); }

    bool holds() const { return owner_ != nullptr; }
    void release() {
      if (owner_ != nullptr) {
        owner_->unlock();
        owner_ = nullptr;
      }
    }

   private:
    FifoMutex* owner_ = nullptr;
  };

  Holder lock() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_changed_.wait(guard, [&] { return serving_ == ticket; });
    return Holder(this);
  }

  // The holder plus every waiter; lets tests and diagnostics see that a caller has joined the queue.
  std::uint64_t pending() const {
    std::lock_guard guard(mutex_);
    return next_ticket_ - serving_;
  }

  // Takes the lock only when nobody holds it or waits for it.
  Holder try_lock() {
    std::lock_guard guard(mutex_);
    if (serving_ != next_ticket_) return Holder();
    ++next_ticket_;
    return Holder(this);
  }

 private:
  void unlock() {
    std::lock_guard guard(mutex_);
    ++serving_;
    turn_changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace ruvo::runtime
