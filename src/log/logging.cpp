/*
 * Keeps one process-wide logger together with the filter that decides which lines should reach it.
 * install parses the filter text, builds an spdlog logger around the given sink or standard
 * output, and publishes both as one immutable object. enabled and write read that object under a
 * shared lock, while install and uninstall_for_tests replace it under an exclusive one. write does
 * not consult the filter, so callers must ask enabled first, as the header's log template does.
 */
#include "log/logging.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/text.hpp"
#include "base/result.hpp"

namespace ruvo::log {
namespace {

struct Installed {
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
};

std::shared_mutex installed_mutex;
std::shared_ptr<const Installed> installed;  // guarded by installed_mutex

// Ignores case. An unknown word gives nullopt, which is how Filter::parse tells a bare level from
// a bare target.
std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error") return Level::error;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// "ruvo_vevudo" covers "ruvo_vevudo" and "ruvo_vevudo::git", not "ruvo_vevudo_x".
bool covers(std::string_view directive_target, std::string_view target) {
  // A bare level such as "info" is stored with an empty target, so it matches every line.
  if (directive_target.empty()) return true;
  if (target.size() < directive_target.size() || target.substr(0, directive_target.size()) != directive_target) return false;
  return target.size() == directive_target.size() || target.substr(directive_target.size(), 2) == "::";
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

}  // namespace

// Bad directives are reported and skipped; the rest still count. "info,ruvo_vevudo::git=debug"
// gives {"", info} and {"ruvo_vevudo::git", debug}.
Filter Filter::parse(std::string_view text, std::vector<std::pair<std::string, std::string>>* rejected) {
  Filter filter;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string directive = text::trim(text.substr(start, comma - start));
    start = comma + 1;
    if (directive.empty()) continue;
    const auto reject = [&](std::string reason) {
      if (rejected != nullptr) rejected->emplace_back(directive, std::move(reason));
    };
    const size_t eq = directive.find('=');
    if (eq == std::string::npos) {
      // A level name wins over a target spelled the same: "debug" sets the default level.
      if (auto level = parse_level(directive)) {
        filter.directives.push_back({"", *level});
      } else if (valid_target(directive)) {
        filter.directives.push_back({directive, Level::trace});  // a bare target enables everything below it
      } else {
        reject("invalid filter directive");
      }
      continue;
    }
    const std::string target = directive.substr(0, eq);
    // Only the first '=' splits, so "a=b=info" has the level text "b=info" and is rejected. The
    // level is checked before the target, which settles the reason reported when both are bad.
    const auto level = parse_level(directive.substr(eq + 1));
    if (!level) {
      reject("invalid level filter");
    } else if (!valid_target(target)) {
      reject("invalid filter directive");
    } else {
      filter.directives.push_back({target, *level});
    }
  }
  return filter;
}

bool Filter::allows(std::string_view target, Level level) const {
  // The most specific (longest) matching directive decides; without one only errors pass.
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    // Matches of equal length name the same target, and `>=` lets the later one win: "info,debug"
    // ends at debug.
    if (covers(d.target, target) && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
  }
  const Level threshold = best != nullptr ? best->level : Level::error;
  // Levels rise with severity, so info (2) passes a debug (1) threshold. The separate test for off
  // is needed because a line written at Level::off would otherwise pass as 5 >= 5.
  return threshold != Level::off && level >= threshold;
}

// The filter and logger are built before the lock is taken, so rejected directives are printed
// even when the install then fails. A failed install leaves the existing logger in place.
ruvo::Result<void, std::string> install(std::string_view filter_text, bool color,
                                         std::shared_ptr<spdlog::sinks::sink> sink) {
  std::vector<std::pair<std::string, std::string>> rejected;
  auto filter = Filter::parse(filter_text, &rejected);
  for (const auto& [directive, reason] : rejected) fmt::print(stderr, "ignoring `{}`: {}\n", directive, reason);

  if (!sink) {
    if (color) {
      // Colour codes are written even when standard output is not a terminal; the `color` argument
      // alone decides.
      auto colored = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::always);
      sink = colored;
    } else {
      sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    }
  }
  auto logger = std::make_shared<spdlog::logger>("ruvo", sink);
  // The literal Z is true only because of the utc argument; spdlog formats local time by default.
  logger->set_pattern(color ? "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v" : "%Y-%m-%dT%H:%M:%S.%fZ %5l %v", spdlog::pattern_time_type::utc);
  // spdlog's default level is info, which would drop trace and debug lines that the filter let
  // through. flush_on at trace pushes each line out at once.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);

  std::unique_lock lock(installed_mutex);
  // Tested under the same exclusive lock as the assignment, so of two concurrent installs only one
  // succeeds.
  if (installed) return std::unexpected("a global logger is already installed");
  installed = std::make_shared<const Installed>(Installed{std::move(filter), std::move(logger)});
  return {};
}

void uninstall_for_tests() {
  std::unique_lock lock(installed_mutex);
  installed.reset();
}

bool enabled(std::string_view target, Level level) {
  std::shared_lock lock(installed_mutex);
  return installed && installed->filter.allows(target, level);
}

void write(std::string_view target, Level level, std::string_view message) {
  // Copying the pointer under the lock and logging after its release keeps slow output from
  // blocking install, and keeps the logger alive if uninstall_for_tests runs meanwhile.
  std::shared_ptr<const Installed> current;
  {
    std::shared_lock lock(installed_mutex);
    current = installed;
  }
  if (!current) return;
  // The message is an argument, not part of the format string, so braces in it print as they are.
  current->logger->log(to_spdlog(level), "{}: {}", target, message);
}

}  // namespace ruvo::log
