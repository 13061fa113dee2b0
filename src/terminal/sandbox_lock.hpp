#pragma once
// The assistant's sandboxed commands across all of the program's processes (two windows, the window and the
// command-line chat): one at a time, and nothing they made outside the sandbox left behind.
//
// A folder made as one command's mount point and removed after it unmounts the other namespaces' mounts on it too,
// so another process's command running meanwhile could then create what that folder kept (a hook). Every process
// therefore takes one lock before it plans a command and holds it until what was made for the command is undone:
// an exclusive flock on a file in the program's data folder ("sandbox/turn.lock"), a place every sandbox masks.
// One lock for all repositories, as the turn within one process: the folders a command keeps may lie in another
// repository's work tree (a nested repository, a PATH folder shared by two).
//
// What is made while the lock is held is written first to a journal beside it ("sandbox/made"): each placeholder
// folder is made under a name of ours, recorded with its device and inode, then renamed into place without
// replacing anything, so the journal names exactly the folders this program made, never a user's own empty folder.
// The copies of the git configuration live beside them ("sandbox/config-*"). When the lock is released after the
// command, all of it is removed; a process that ended without doing so (killed) leaves the journal for the next
// process that takes the lock, or the next start of the program, which removes what it names first: a placeholder
// only while it is still the empty folder that was made, and only once the killed process's sandbox has ended too
// (its keeper, recorded with its start time, kills the sandbox when the program ends, then exits).
//
// The journal's records, each field ended by a NUL: "P", the name a placeholder is made under (before it is made);
// "M", the placeholder's place, device and inode (once made, before it is renamed there); "K", the pid and start
// time (in clock ticks after boot, from /proc/<pid>/stat) of the process that holds a command's sandbox.
#include <sys/types.h>

#include <optional>
#include <stop_token>
#include <string>

#include "base/result.hpp"
#include "platform/unique_fd.hpp"

namespace ruvo::terminal {

class SandboxLock {
 public:
  // Waits until no other process holds the lock, then sweeps what a holder that ended left; none when `stop` is
  // requested first. Fails with a sentence when the folder of the lock cannot be made or opened.
  static ruvo::Result<std::optional<SandboxLock>, std::string> take(std::stop_token stop);
  // At start: sweeps what a process that ended during a command left, when no process holds the lock now.
  static void sweep_left_behind();

  SandboxLock(SandboxLock&&) noexcept = default;
  SandboxLock& operator=(SandboxLock&&) = delete;
  SandboxLock(const SandboxLock&) = delete;
  SandboxLock& operator=(const SandboxLock&) = delete;
  // Removes what was made, then releases the lock.
  ~SandboxLock();

  // Makes the empty folder `path` (its parent exists), recorded: true when made, false when something was there
  // already. Fails with the errno.
  ruvo::Result<bool, int> make_placeholder(const std::string& path) const;
  // A private folder for one command's copy of the git configuration, removed with what was made.
  ruvo::Result<std::string, int> make_config_folder() const;
  // Records the process whose end ends the command's sandbox (its keeper), which a sweep waits for.
  void record_sandbox(pid_t pid) const;

  // The folder of the lock and the journal.
  const std::string& folder() const { return folder_; }

 private:
  SandboxLock(platform::UniqueFd lock, platform::UniqueFd journal, std::string folder)
      : lock_(std::move(lock)), journal_(std::move(journal)), folder_(std::move(folder)) {}
  void undo() const;

  platform::UniqueFd lock_;
  platform::UniqueFd journal_;
  std::string folder_;
};

}  // namespace ruvo::terminal
