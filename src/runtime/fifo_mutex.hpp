#pragma once
// A mutex that serves waiters in arrival order (a ticket lock), held exclusively or shared. The operation lock is
// one: repository-bound commands run first-come first-served; read-only ones may share it.
//
// An exclusive holder runs alone, and exclusive waiters enter strictly in arrival order once nobody holds the lock.
// A shared waiter enters when no exclusive holder runs and it is first in line, or when other shared holders already
// run (it then passes exclusive waiters: one reader stuck for minutes never holds up the other readers; the writers
// wait for the readers that run, as before). The holder is movable and can be released before it goes out of scope.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace ruvo::runtime {

class FifoMutex {
 public:
  class Holder {
   public:
    Holder() = default;
    Holder(FifoMutex* owner, bool shared) : owner_(owner), shared_(shared) {}
    Holder(Holder&& other) noexcept : owner_(other.owner_), shared_(other.shared_) { other.owner_ = nullptr; }
    Holder& operator=(Holder&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = other.owner_;
        shared_ = other.shared_;
        other.owner_ = nullptr;
      }
      return *this;
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { release(); }

    bool holds() const { return owner_ != nullptr; }
    bool shared() const { return shared_; }
    void release() {
      if (owner_ != nullptr) {
        owner_->unlock(shared_);
        owner_ = nullptr;
      }
    }

   private:
    FifoMutex* owner_ = nullptr;
    bool shared_ = false;
  };

  Holder lock() { return enter(false); }
  Holder lock_shared() { return enter(true); }

  // The holders plus every waiter; lets tests and diagnostics see that a caller has joined the queue.
  std::uint64_t pending() const {
    std::lock_guard guard(mutex_);
    return waiting_.size() + shared_holders_ + (exclusive_held_ ? 1 : 0);
  }

  // Takes the lock exclusively only when nobody holds it or waits for it.
  Holder try_lock() {
    std::lock_guard guard(mutex_);
    if (!waiting_.empty() || shared_holders_ != 0 || exclusive_held_) return Holder();
    ++next_ticket_;
    exclusive_held_ = true;
    return Holder(this, false);
  }

 private:
  Holder enter(bool shared) {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    waiting_.insert(ticket);
    turn_changed_.wait(guard, [&] {
      if (exclusive_held_) return false;
      const bool first = *waiting_.begin() == ticket;
      return shared ? first || shared_holders_ != 0 : first && shared_holders_ == 0;
    });
    waiting_.erase(ticket);
    if (shared) {
      ++shared_holders_;
    } else {
      exclusive_held_ = true;
    }
    // The next in line may be a shared waiter that can now join.
    turn_changed_.notify_all();
    return Holder(this, shared);
  }

  void unlock(bool shared) {
    std::lock_guard guard(mutex_);
    if (shared) {
      --shared_holders_;
    } else {
      exclusive_held_ = false;
    }
    turn_changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::uint64_t next_ticket_ = 0;
  std::set<std::uint64_t> waiting_;  // tickets of the waiters, in arrival order
  std::uint64_t shared_holders_ = 0;
  bool exclusive_held_ = false;
};

}  // namespace ruvo::runtime
