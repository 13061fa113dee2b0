#pragma once
// Structured-enough logging: every line has a target (the emitting module path, e.g. "ruvo_vevudo::git") and a level.
// A filter of comma-separated "target=level" directives decides what is written; a target also covers its sub-targets.
// Nothing is written until install() runs (the command-line chat never installs a logger).
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include "base/result.hpp"

namespace spdlog::sinks {
class sink;
}

namespace ruvo::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

struct Directive {
  std::string target;  // empty: the default level
  Level level;
};

struct Filter {
  std::vector<Directive> directives;
  // Reads RUVO_LOG-style text; each directive that does not parse is reported through `rejected` (directive, reason).
  static Filter parse(std::string_view text, std::vector<std::pair<std::string, std::string>>* rejected = nullptr);
  bool allows(std::string_view target, Level level) const;
};

// Installs the one global logger. `sink` overrides standard output (tests capture lines with it).
// Fails when a logger is already installed.
ruvo::Result<void, std::string> install(std::string_view filter_text, bool color,
                                         std::shared_ptr<spdlog::sinks::sink> sink = nullptr);
// Tests only: removes the installed logger so that install() can run again.
void uninstall_for_tests();

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

template <typename... Args>
void log(std::string_view target, Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(target, level)) write(target, level, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(target, Level::trace, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(target, Level::debug, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(target, Level::info, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(target, Level::warn, format, std::forward<Args>(args)...);
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(target, Level::error, format, std::forward<Args>(args)...);
}

}  // namespace ruvo::log
