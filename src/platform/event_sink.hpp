#pragma once
// Events from the backend to the page ("file-changes", "clone-progress", "ai-chat-chunk", ...). The desktop shell
// delivers them on the GTK main thread; ruvo-invoke prints them; tests record them. emit() may be called from any thread.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace ruvo::platform {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Emitting never fails the caller: a sink that cannot deliver drops the event.
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

// Drops everything (used where no page listens, e.g. the command-line chat).
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

// Keeps every event in memory, in order (tests).
class RecordingEventSink final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

}  // namespace ruvo::platform
