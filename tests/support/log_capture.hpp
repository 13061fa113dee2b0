#pragma once
// Captures what the process logs while the object lives.
//
// The sink owns its text: a background task that took the logger before the capture ended can still write without
// touching freed memory, and what it writes after the end is simply not read.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/logging.hpp"

namespace ruvo::testing {

class LogCapture {
 public:
  // Replaces any installed logger with one filtered by `filter` (the RUVO_LOG syntax).
  explicit LogCapture(std::string_view filter);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  struct Record {
    log::Level level;
    std::string text;  // "target: message"
  };

  // Everything written, formatted as the program writes it.
  std::string text() const;
  std::vector<std::string> lines() const;
  // The same lines as level and message.
  std::vector<Record> records() const;

  class Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace ruvo::testing
