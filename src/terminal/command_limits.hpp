#pragma once
// The caps of one sandboxed command: how many processes (threads count) it may have at once, how much memory it may
// use, and the sizes of its private /tmp and home folder. A fork bomb or a memory hog ends at its cap (forks fail;
// the hog is refused memory or killed), and the rest of the machine stays usable.
//
// The process and memory caps are kept by a control group of the command's own where this machine gives the user
// one: cgroup v2 in the folder above the program's own when the user may write there and it hands down the pids and
// memory controllers (a systemd desktop session delegates such a folder), or a cgroup v1 hierarchy the user may
// write (as root may). Otherwise resource limits set inside the sandbox keep them: RLIMIT_NPROC, which counts the
// processes of the sandbox's own user namespace only, and RLIMIT_DATA for each process (RLIMIT_AS would break
// runtimes such as node that reserve address space up front). Root ignores RLIMIT_NPROC, so root's commands are
// capped only where a control group can be made.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace ruvo::terminal {

struct CommandLimits {
  std::uint64_t processes = 0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t tmp_bytes = 0;
  std::uint64_t home_bytes = 0;
};

// 1024 processes, half the machine's memory (at least 1 GiB, at most 8 GiB), a /tmp of 1 GiB and a home folder of
// 512 MiB, unless a test set others.
CommandLimits command_limits();
// Test code only: replaces the limits for commands that start afterwards; none restores the defaults.
void set_test_command_limits(std::optional<CommandLimits> limits);

// Where this machine keeps control groups, as the program reads it: /proc/self/cgroup and /proc/self/mountinfo.
// Tests hand in their own.
struct CgroupSystem {
  std::string own_groups;  // the text of /proc/self/cgroup
  std::string mounts;      // the text of /proc/self/mountinfo
  static CgroupSystem of_this_process();
};

// A control group made for one command: one folder (cgroup v2) or one per hierarchy (v1). When it goes, whatever is
// still in it is killed and its folders are removed.
class CommandCgroup {
 public:
  // None when the user may make no control group for either cap here.
  static std::optional<CommandCgroup> create(const CommandLimits& limits,
                                             const CgroupSystem& system = CgroupSystem::of_this_process());

  CommandCgroup(CommandCgroup&& other) noexcept;
  CommandCgroup& operator=(CommandCgroup&& other) noexcept;
  CommandCgroup(const CommandCgroup&) = delete;
  CommandCgroup& operator=(const CommandCgroup&) = delete;
  ~CommandCgroup();

  // The files the command's first process writes "0" to, which moves it (and so all it starts) into the group.
  std::vector<std::string> procs_files() const;
  const std::vector<std::string>& folders() const { return folders_; }
  bool caps_processes() const { return caps_processes_; }
  bool caps_memory() const { return caps_memory_; }

 private:
  CommandCgroup() = default;
  void remove();

  std::vector<std::string> folders_;
  bool caps_processes_ = false;
  bool caps_memory_ = false;
};

// The words that set, inside the sandbox and before the shell starts, the caps no control group keeps (prlimit,
// found on the program's PATH, then "--"); empty when there are none to set. Fails with a sentence when prlimit is
// needed and missing.
ruvo::Result<std::vector<std::string>, std::string> limit_words(const CommandLimits& limits, bool cap_processes,
                                                               bool cap_memory);

}  // namespace ruvo::terminal
