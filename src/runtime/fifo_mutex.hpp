#pragma once
// A mutex that serves waiters in arrival order (a ticket lock), held exclusively or shared. The operation lock is
// one: repository-bound commands run first-come first-served; read-only ones may share it.
//
// An exclusive holder runs alone, and exclusive waiters enter strictly in arrival order once nobody holds the lock.
// A shared waiter enters when no exclusive holder runs and no exclusive waiter is ahead of it. It may also pass the
// exclusive waiters ahead of it while a shared holder that arrived before the first of them still runs: one reader
// stuck for minutes then holds up no other reader, and the writer, which waits for that reader anyway, is not kept
// waiting by the readers that pass it. Once the readers older than the writer are gone, later readers queue behind
// it, so a stream of overlapping readers never starves a writer. The holder is movable and can be released before
// it goes out of scope.
//
// A writer stuck for good (a hook that never ends, a file that blocks whoever opens it) would hold up every reader
// with it. With `let_readers_pass_writers_after(limit)`, a writer that has held the lock for `limit` no longer keeps
// readers out: they enter beside it, and beside the writers queued behind it, which wait for it anyway.
//
// The mirror: a reader stuck for good would hold up every writer. With `let_writers_pass_readers_after(limit)`, a
// reader that has held the lock for `limit` no longer keeps writers out: the first writer in line enters beside the
// overdue readers once every other reader is gone. Such a reader no longer lets later readers pass the writers
// either, since the writer no longer waits for it. Writers never overlap a writer, nor a reader still within its
// limit.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <map>
#include <optional>
#include <set>

namespace ruvo::runtime {

class FifoMutex {
 public:
  class Holder {
   public:
    Holder() = default;
    Holder(FifoMutex* owner, bool shared, std::uint64_t ticket) : owner_(owner), shared_(shared), ticket_(ticket) {}
    Holder(Holder&& other) noexcept : owner_(other.owner_), shared_(other.shared_), ticket_(other.ticket_) {
      other.owner_ = nullptr;
    }
    Holder& operator=(Holder&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = other.owner_;
        shared_ = other.shared_;
        ticket_ = other.ticket_;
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
        owner_->unlock(shared_, ticket_);
        owner_ = nullptr;
      }
    }

   private:
    FifoMutex* owner_ = nullptr;
    bool shared_ = false;
    std::uint64_t ticket_ = 0;
  };

  // Without a call, readers wait for a writer however long it holds the lock.
  void let_readers_pass_writers_after(std::chrono::steady_clock::duration limit) {
    std::lock_guard guard(mutex_);
    reader_pass_after_ = limit;
  }

  // Without a call, writers wait for readers however long they hold the lock.
  void let_writers_pass_readers_after(std::chrono::steady_clock::duration limit) {
    std::lock_guard guard(mutex_);
    writer_pass_after_ = limit;
  }

  Holder lock() { return enter(false); }
  Holder lock_shared() { return enter(true); }

  // The holders plus every waiter; lets tests and diagnostics see that a caller has joined the queue.
  std::uint64_t pending() const {
    std::lock_guard guard(mutex_);
    return waiting_readers_.size() + waiting_writers_.size() + shared_holders_.size() + (exclusive_held_ ? 1 : 0);
  }

  // Takes the lock exclusively only when nobody holds it or waits for it.
  Holder try_lock() {
    std::lock_guard guard(mutex_);
    if (!waiting_readers_.empty() || !waiting_writers_.empty() || !shared_holders_.empty() || exclusive_held_) {
      return Holder();
    }
    exclusive_held_ = true;
    exclusive_since_ = std::chrono::steady_clock::now();
    return Holder(this, false, next_ticket_++);
  }

 private:
  using Clock = std::chrono::steady_clock;

  // A reader that has held the lock past the writers' limit: writers no longer wait for it.
  bool overdue(Clock::time_point since, Clock::time_point now) const {
    return writer_pass_after_ && now - since >= *writer_pass_after_;
  }

  bool reader_may_enter(std::uint64_t ticket, Clock::time_point now) const {
    if (exclusive_held_) return false;
    if (waiting_writers_.empty() || *waiting_writers_.begin() > ticket) return true;  // no writer ahead
    // A reader older than the first writer still runs, and the writer waits for it anyway.
    const std::uint64_t first_writer = *waiting_writers_.begin();
    for (const auto& [holder, since] : shared_holders_) {
      if (holder > first_writer) break;
      if (!overdue(since, now)) return true;
    }
    return false;
  }

  bool writer_may_enter(std::uint64_t ticket, Clock::time_point now) const {
    if (exclusive_held_) return false;
    for (const auto& [holder, since] : shared_holders_) {
      if (!overdue(since, now)) return false;
    }
    const bool first_writer = *waiting_writers_.begin() == ticket;
    const bool reader_ahead = !waiting_readers_.empty() && *waiting_readers_.begin() < ticket;
    return first_writer && !reader_ahead;
  }

  // When the next reader that holds the lock becomes overdue, if writers pass overdue readers and one is within its
  // limit.
  std::optional<Clock::time_point> next_reader_due(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    if (!writer_pass_after_) return next;
    for (const auto& [holder, since] : shared_holders_) {
      if (overdue(since, now)) continue;
      const auto due = since + *writer_pass_after_;
      if (!next || due < *next) next = due;
    }
    return next;
  }

  Holder enter(bool shared) {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    auto& waiting = shared ? waiting_readers_ : waiting_writers_;
    waiting.insert(ticket);
    if (shared) {
      while (!reader_may_enter(ticket, Clock::now())) {
        if (!exclusive_held_ || !reader_pass_after_) {
          turn_changed_.wait(guard);
          continue;
        }
        const auto due = exclusive_since_ + *reader_pass_after_;
        if (Clock::now() >= due) break;  // the writer is overdue: enter beside it
        turn_changed_.wait_until(guard, due);
      }
    } else {
      while (!writer_may_enter(ticket, Clock::now())) {
        // A reader within its limit may become overdue without anything else changing.
        if (const auto due = exclusive_held_ ? std::nullopt : next_reader_due(Clock::now())) {
          turn_changed_.wait_until(guard, *due);
        } else {
          turn_changed_.wait(guard);
        }
      }
    }
    waiting.erase(ticket);
    if (shared) {
      shared_holders_.emplace(ticket, Clock::now());
    } else {
      exclusive_held_ = true;
      exclusive_since_ = Clock::now();
    }
    // A writer queued behind this reader may now be the first in line, or readers behind it may join.
    turn_changed_.notify_all();
    return Holder(this, shared, ticket);
  }

  void unlock(bool shared, std::uint64_t ticket) {
    std::lock_guard guard(mutex_);
    if (shared) {
      shared_holders_.erase(ticket);
    } else {
      exclusive_held_ = false;
    }
    turn_changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::uint64_t next_ticket_ = 0;
  std::set<std::uint64_t> waiting_readers_;  // tickets, in arrival order
  std::set<std::uint64_t> waiting_writers_;
  std::map<std::uint64_t, Clock::time_point> shared_holders_;  // ticket: since when it holds the lock
  bool exclusive_held_ = false;
  Clock::time_point exclusive_since_;
  std::optional<Clock::duration> reader_pass_after_;
  std::optional<Clock::duration> writer_pass_after_;
};

}  // namespace ruvo::runtime
