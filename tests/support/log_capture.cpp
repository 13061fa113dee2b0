/*
 * Collects log output in memory through a spdlog sink that the constructor installs in place of
 * the current logger. Each message that passes the filter is stored twice in one call, as
 * formatted text and as a record, and LogCapture's readers return copies of what has arrived so
 * far.
 */
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <sstream>

namespace ruvo::testing {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    // The mutex is the one base_sink holds around sink_it_, so a reader on another thread never
    // sees half a message.
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    text_.append(formatted.data(), formatted.size());
    // The payload is copied because spdlog's message only views text that may be gone after this
    // call.
    records_.push_back(Record{to_level(msg.level), std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  static log::Level to_level(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace: return log::Level::trace;
      case spdlog::level::debug: return log::Level::debug;
      case spdlog::level::info: return log::Level::info;
      case spdlog::level::warn: return log::Level::warn;
      case spdlog::level::err: return log::Level::error;
      default: return log::Level::off;
    }
  }

  std::string text_;
  std::vector<Record> records_;
};

LogCapture::LogCapture(std::string_view filter) : sink_(std::make_shared<Sink>()) {
  log::uninstall_for_tests();
  const auto installed = log::install(filter, false, sink_);
  EXPECT_TRUE(installed.has_value()) << (installed ? "" : installed.error());
}

// Leaves no logger installed; the one replaced at construction does not return.
LogCapture::~LogCapture() { log::uninstall_for_tests(); }

std::string LogCapture::text() const { return sink_->text(); }

std::vector<LogCapture::Record> LogCapture::records() const { return sink_->records(); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> result;
  std::istringstream in(text());
  // Splits at newlines, so one message "a\nb" gives two lines but a single record.
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

}  // namespace ruvo::testing
