#pragma once
// The process runtime: a pool of async workers (timers, short callbacks) driven by one asio::io_context, and an elastic
// blocking pool on which command handlers and every blocking call (libgit2, `git`, keychain, file scans) run.
//
// Why an elastic pool: handlers are plain blocking functions. A handler that waits for the operation lock parks its
// thread, so the pool grows (up to 512 threads, idle ones retire after 10 s) instead of letting waiters starve the
// lock holder or unrelated commands. asio's thread_pool has a fixed size, so the growth logic lives here.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

// Only the runtime's own sources include asio: this header reaches every command through the application state.
namespace asio {
class io_context;
}

namespace ruvo::runtime {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512, std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job; a new thread starts when no idle thread can take it and the limit is not reached.
  void post(std::function<void()> job);
  std::size_t thread_count() const;

 private:
  void worker_loop();

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_exited_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// A spawned background task that can be asked to stop and waited for.
class TaskHandle {
 public:
  TaskHandle() = default;
  void request_cancel();
  // Waits until the task has ended (finished, failed or cancelled).
  void wait();
  bool finished() const;

 private:
  friend class Runtime;
  struct Shared {
    std::stop_source stop;
    std::shared_future<void> done;
  };
  std::shared_ptr<Shared> shared_;
};

class Runtime {
 public:
  Runtime();
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io();
  BlockingPool& blocking() { return blocking_; }

  // Runs `task` on the blocking pool; the stop token fires when the handle's cancellation is requested.
  TaskHandle spawn(std::function<void(std::stop_token)> task);

 private:
  BlockingPool blocking_;
  // The io_context, its work guard and the threads that run it; declared last so that they stop first.
  struct AsyncWorkers;
  std::unique_ptr<AsyncWorkers> async_;
};

// The process-wide runtime, created on first use.
Runtime& get();

// Builds the process-wide runtime at start-up; when its threads cannot be created the process ends with status 101
// after "Failed building the Runtime: {}" on standard error.
void build_or_exit();

}  // namespace ruvo::runtime
