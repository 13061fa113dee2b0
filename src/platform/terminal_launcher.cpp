#include "platform/terminal_launcher.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/process.hpp"
#include "platform/search_path.hpp"
#include "base/result.hpp"

namespace ruvo::platform {
namespace {

bool is_executable_file(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> locate(std::string_view name, std::string_view search_path) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (is_executable_file(path)) return path;
    return std::nullopt;
  }
  // A relative or empty entry would name whatever folder the program works in: passed over.
  for (const std::string_view folder : absolute_entries(search_path)) {
    const std::string candidate = std::string(folder) + "/" + std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

TerminalSearch TerminalSearch::from_environment() {
  TerminalSearch search;
  if (const char* preferred = std::getenv("TERMINAL"); preferred != nullptr && *preferred != '\0') {
    search.preferred = preferred;
  }
  const char* path = std::getenv("PATH");
  search.path = path != nullptr ? path : "/bin:/usr/bin";
  return search;
}

std::optional<std::string> find_terminal_emulator(const TerminalSearch& search) {
  if (search.preferred && !search.preferred->empty()) {
    if (auto found = locate(*search.preferred, search.path)) return found;
  }
  for (const char* name : kTerminalEmulators) {
    if (auto found = locate(name, search.path)) return found;
  }
  return std::nullopt;
}

ruvo::Result<pid_t, TerminalLaunchFailure> open_terminal(const std::string& directory, const TerminalSearch& search) {
  auto program = find_terminal_emulator(search);
  if (!program) return std::unexpected(TerminalLaunchFailure{});

  ProcessOptions options;
  options.program = std::move(*program);  // holds a "/": started as found, not looked up again
  options.cwd = directory;
  options.stdout_mode = StreamMode::inherit;
  options.stderr_mode = StreamMode::inherit;
  options.new_session = true;
  auto child = spawn_process(options);
  if (!child) return std::unexpected(TerminalLaunchFailure{child.error()});

  const pid_t pid = child->pid();
  // The window stays open as long as the user likes; without a thread to reap it, it is closed at once instead of
  // becoming a zombie.
  if (auto reaping = reap_in_background(std::move(*child)); !reaping) {
    return std::unexpected(TerminalLaunchFailure{reaping.error()});
  }
  return pid;
}

}  // namespace ruvo::platform
