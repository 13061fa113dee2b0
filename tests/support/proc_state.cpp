/*
 * Answers questions about processes by reading /proc afresh on each call, with nothing cached.
 * stat_tail does the parsing of the stat file for all of them, and states 'Z' and 'X' count as
 * ended throughout. The plain checks are snapshots that may be outdated on return; is_dead,
 * group_is_gone and no_live_process_with repeat such a snapshot through eventually().
 */
#include "support/proc_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "platform/file_io.hpp"
#include "platform/keeper_kind.hpp"
#include "support/eventually.hpp"

namespace ruvo::testing {
namespace {

// The fields after the command name in /proc/<pid>/stat (state first), or empty when the process is gone. A
// process can end between listing /proc and reading its file (the read then fails with ESRCH): that counts as gone.
std::string stat_tail(const std::string& stat_path) {
  const auto read = platform::read_whole_file(stat_path);
  if (!read) return {};
  const std::string& stat = *read;
  // The command name may itself hold spaces and parentheses, so the last ')' marks its end: "42
  // (a) b) S 1 42" gives "S 1 42".
  const auto close = stat.rfind(')');
  // This also guarantees that a non-empty result has a first character, which callers read as the
  // state.
  if (close == std::string::npos || close + 2 >= stat.size()) return {};
  return stat.substr(close + 2);
}

// Scans every process because a group's members need not be related to the caller. A tail of "S 1
// 42" reads as state S, parent 1, group 42. A zombie still belongs to its group but does not count
// here.
bool has_live_member(pid_t pgid) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names are processes; this passes over entries such as "self" and "meminfo".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream fields(stat_tail(entry.path().string() + "/stat"));
    char state = 0;
    long parent = 0, group = 0;
    // The empty tail of a process that has just ended fails here too, so it is skipped.
    if (!(fields >> state >> parent >> group)) continue;
    if (group == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

}  // namespace

// The scan includes the calling process, so `part` must not occur in the test program's own
// command line. An empty `part` matches any live process whose command line can be read.
bool live_process_with(const std::string& part) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string tail = stat_tail(entry.path().string() + "/stat");
    if (tail.empty() || tail[0] == 'Z' || tail[0] == 'X') continue;
    auto cmdline = platform::read_whole_file(entry.path().string() + "/cmdline");
    if (!cmdline) continue;
    std::string text = *cmdline;
    // Arguments in cmdline are each ended by a NUL: "git\0push\0" becomes "git push ", which a
    // search for "git push" finds.
    std::replace(text.begin(), text.end(), '\0', ' ');
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

bool no_live_process_with(const std::string& part) {
  return eventually([&] { return !live_process_with(part); });
}

// Works in two passes: first a table of all processes with their parents, then a filter by
// liveness, ancestry and command line. Ended processes stay in the table, marked as not live, so
// that a parent chain can still be followed through them.
std::vector<pid_t> live_descendants(pid_t ancestor, const std::string& part) {
  struct Process {
    pid_t pid;
    pid_t parent;
    bool live;
  };
  std::vector<Process> all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream fields(stat_tail(entry.path().string() + "/stat"));
    char state = 0;
    long ppid = 0;
    if (!(fields >> state >> ppid)) continue;
    all.push_back({static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(ppid), state != 'Z' && state != 'X'});
  }
  // With ancestor 100 and the entries 200 (parent 100) and 300 (parent 200), descends(300) moves
  // up to 200, sees parent 100 and returns true. The ancestor itself is not its own descendant.
  const auto descends = [&](pid_t pid) {
    // Up the parent chain; a chain longer than the table is a loop of reused numbers read at different times.
    for (std::size_t steps = 0; steps <= all.size(); ++steps) {
      const auto found = std::find_if(all.begin(), all.end(), [&](const Process& p) { return p.pid == pid; });
      // A parent of 0 or 1 is the top of the tree. This is tested before the ancestor, so an
      // ancestor of 1 matches nothing.
      if (found == all.end() || found->parent <= 1) return false;
      if (found->parent == ancestor) return true;
      pid = found->parent;
    }
    return false;
  };
  std::vector<pid_t> found;
  for (const auto& process : all) {
    if (!process.live || !descends(process.pid)) continue;
    // The text keeps its NUL separators until the keeper check is done, since that check uses the
    // first NUL to match the whole program name and not just a prefix.
    auto cmdline = platform::read_whole_file("/proc/" + std::to_string(process.pid) + "/cmdline");
    if (!cmdline) continue;
    // A contained child's keeper carries the child's command line after its own name; the child is the one meant.
    if (cmdline->starts_with(std::string(platform::kKeeperProgramName) + '\0')) continue;
    std::string text = *cmdline;
    for (auto& c : text) c = c == '\0' ? ' ' : c;
    if (text.find(part) != std::string::npos) found.push_back(process.pid);
  }
  return found;
}

// Reports 'Z' for a zombie, unlike is_alive, which treats it as ended.
std::optional<char> process_state(pid_t pid) {
  const std::string tail = stat_tail("/proc/" + std::to_string(pid) + "/stat");
  if (tail.empty()) return std::nullopt;
  return tail[0];
}

bool is_alive(pid_t pid) {
  const auto state = process_state(pid);
  return state && *state != 'Z' && *state != 'X';
}

// False means the process was still alive when eventually() gave up.
bool is_dead(pid_t pid) {
  return eventually([pid] { return !is_alive(pid); });
}

bool group_is_gone(pid_t pgid) {
  return eventually([pgid] { return !has_live_member(pgid); });
}

// Parsing stops at the first character after the digits, so "1234\n" gives 1234. Text that does
// not start with a number makes std::stol throw.
pid_t as_pid(const std::string& text) { return static_cast<pid_t>(std::stol(text)); }

}  // namespace ruvo::testing
