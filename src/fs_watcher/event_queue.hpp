#pragma once
// The bounded hand-over from the platform watcher's thread to the debounce task. Sending never waits: a full or closed
// queue refuses the value. The queue closes when the last sender is gone; the receiver still gets what is left.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace ruvo::fs_watcher {

template <typename T>
class EventQueue {
  struct Shared {
    explicit Shared(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    const std::size_t capacity;
    std::size_t senders = 1;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Sender(const Sender& other) : shared_(other.shared_) {
      if (shared_) {
        std::lock_guard lock(shared_->mutex);
        ++shared_->senders;
      }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      if (--shared_->senders == 0) shared_->ready.notify_all();
    }

    // False when the queue is full or already closed.
    bool try_send(T value) const {
      {
        std::lock_guard lock(shared_->mutex);
        if (shared_->senders == 0 || shared_->items.size() >= shared_->capacity) return false;
        shared_->items.push_back(std::move(value));
      }
      shared_->ready.notify_one();
      return true;
    }

    // Makes a receiver waiting in receive_while() look at its condition again.
    void wake() const {
      { std::lock_guard lock(shared_->mutex); }  // a receiver between its check and its wait is then waiting
      shared_->ready.notify_all();
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  enum class Received { value, timeout, closed, stopped };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    // Waits for the next value; `closed` once every sender is gone and nothing is left.
    Received receive(T& out) const {
      std::unique_lock lock(shared_->mutex);
      shared_->ready.wait(lock, [&] { return !shared_->items.empty() || shared_->senders == 0; });
      return take(out);
    }

    // As receive(), but gives up at the deadline. A waiting value wins over an expired deadline.
    Received receive_until(T& out, std::chrono::steady_clock::time_point deadline) const {
      std::unique_lock lock(shared_->mutex);
      if (!shared_->ready.wait_until(lock, deadline, [&] { return !shared_->items.empty() || shared_->senders == 0; })) {
        return Received::timeout;
      }
      return take(out);
    }

    // As receive(), but `stopped` once `keep_waiting()` is false; a change of its answer needs a wake() to be seen.
    template <typename Condition>
    Received receive_while(T& out, Condition keep_waiting) const {
      std::unique_lock lock(shared_->mutex);
      shared_->ready.wait(lock, [&] { return !shared_->items.empty() || shared_->senders == 0 || !keep_waiting(); });
      if (shared_->items.empty() && shared_->senders != 0) return Received::stopped;
      return take(out);
    }

   private:
    Received take(T& out) const {
      if (shared_->items.empty()) return Received::closed;
      out = std::move(shared_->items.front());
      shared_->items.pop_front();
      return Received::value;
    }
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    auto shared = std::make_shared<Shared>(capacity);
    return {Sender(shared), Receiver(shared)};
  }
};

}  // namespace ruvo::fs_watcher
