#pragma once
// Helpers shared by the file watcher tests: a batch collector, the watcher's log lines and condition waits.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fs_watcher/file_watcher.hpp"
#include "log/logging.hpp"
#include "support/log_capture.hpp"

namespace ruvo::testing {

// Generous: the machine is shared, and a wait only ends early when its condition holds.
inline constexpr auto kPatience = std::chrono::seconds(60);

// Receives every batch the watcher delivers; waits for conditions on what has arrived.
class BatchCollector {
 public:
  using Batches = std::vector<fs_watcher::FileChangesPayload>;

  fs_watcher::ChangeCallback callback() {
    return [this](const fs_watcher::FileChangesPayload& payload) {
      std::lock_guard lock(mutex_);
      batches_.push_back(payload);
      changed_.notify_all();
    };
  }

  bool wait_for(const std::function<bool(const Batches&)>& condition, std::chrono::seconds patience = kPatience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return condition(batches_); });
  }

  // Waits until a batch holds an event for `path`.
  bool wait_for_path(const std::filesystem::path& path, std::chrono::seconds patience = kPatience) {
    return wait_for([&](const Batches& batches) { return holds(batches, path); }, patience);
  }

  Batches batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    batches_.clear();
  }

  static bool holds(const Batches& batches, const std::filesystem::path& path) {
    for (const auto& batch : batches) {
      for (const auto& event : batch.events) {
        if (event.path == path) return true;
      }
    }
    return false;
  }

  static bool has_rescan(const Batches& batches) {
    for (const auto& batch : batches) {
      for (const auto& event : batch.events) {
        if (event.metadata.contains("rescan")) return true;
      }
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Batches batches_;
};

// The watcher's lines of a capture, as "LEVEL message".
inline std::vector<std::string> watcher_lines(const LogCapture& logs) {
  auto level_name = [](log::Level level) -> std::string_view {
    switch (level) {
      case log::Level::trace: return "TRACE";
      case log::Level::debug: return "DEBUG";
      case log::Level::info: return "INFO";
      case log::Level::warn: return "WARN";
      case log::Level::error: return "ERROR";
      case log::Level::off: return "OFF";
    }
    return "?";
  };
  std::vector<std::string> out;
  constexpr std::string_view prefix = "ruvo_vevudo::fs_watcher: ";
  for (const auto& record : logs.records()) {
    if (!record.text.starts_with(prefix)) continue;
    out.push_back(std::string(level_name(record.level)) + " " + record.text.substr(prefix.size()));
  }
  return out;
}

// Runs `work` on its own thread and tells whether it finished within the patience (a hang fails the test instead of
// blocking the whole run; the thread is then left behind).
inline bool finishes(std::function<void()> work, std::chrono::seconds patience = kPatience) {
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto finished = std::make_shared<bool>(false);
  std::thread([work = std::move(work), done, finished] {
    work();
    std::lock_guard lock(done->first);
    *finished = true;
    done->second.notify_all();
  }).detach();
  std::unique_lock lock(done->first);
  return done->second.wait_for(lock, patience, [&] { return *finished; });
}

// A gate a callback can wait at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }
  // Marks that someone arrived and waits for the gate.
  void arrive_and_wait() {
    {
      std::lock_guard lock(mutex_);
      ++arrived_;
      changed_.notify_all();
    }
    wait();
  }
  bool wait_for_arrival(std::chrono::seconds patience = kPatience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return arrived_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int arrived_ = 0;
};

}  // namespace ruvo::testing
