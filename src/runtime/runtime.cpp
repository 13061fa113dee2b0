#include "runtime/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace ruvo::runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_exited_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::post(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  if (idle_ > 0) wake_.notify_one();
  if (idle_ < jobs_.size() && threads_ < max_threads_) {
    try {
      std::thread(&BlockingPool::worker_loop, this).detach();
      ++threads_;
    } catch (const std::system_error&) {
      // Out of threads: the job stays queued for the next thread that becomes free or can be started.
    }
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::worker_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // release captured state before taking the lock again
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woke = wake_.wait_for(lock, keep_alive_, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woke) break;  // idle for the whole keep-alive: retire
  }
  --threads_;
  if (threads_ == 0) all_exited_.notify_all();
}

void TaskHandle::request_cancel() {
  if (shared_) shared_->stop.request_stop();
}

void TaskHandle::wait() {
  if (shared_) shared_->done.wait();
}

bool TaskHandle::finished() const {
  return !shared_ || shared_->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

struct Runtime::AsyncWorkers {
  AsyncWorkers() : work(asio::make_work_guard(io)) {
    const unsigned count = std::max(2u, std::thread::hardware_concurrency());
    try {
      for (unsigned i = 0; i < count; ++i) threads.emplace_back([this] { io.run(); });
    } catch (...) {
      // The threads that did start must end before the members go away.
      stop();
      throw;
    }
  }
  ~AsyncWorkers() { stop(); }

  void stop() {
    work.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    threads.clear();
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
};

Runtime::Runtime() : async_(std::make_unique<AsyncWorkers>()) {}

Runtime::~Runtime() = default;

asio::io_context& Runtime::io() { return async_->io; }

TaskHandle Runtime::spawn(std::function<void(std::stop_token)> task) {
  TaskHandle handle;
  handle.shared_ = std::make_shared<TaskHandle::Shared>();
  auto promise = std::make_shared<std::promise<void>>();
  handle.shared_->done = promise->get_future().share();
  auto token = handle.shared_->stop.get_token();
  blocking_.post([task = std::move(task), promise, token] {
    try {
      task(token);
    } catch (...) {
      // A failed background task only ends; its outcome is reported through its own log lines.
    }
    promise->set_value();
  });
  return handle;
}

Runtime& get() {
  // Never destroyed: detached pool threads may still run while static destructors do.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

void build_or_exit() {
  try {
    (void)get();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", failure.what());
    std::exit(101);
  }
}

}  // namespace ruvo::runtime
