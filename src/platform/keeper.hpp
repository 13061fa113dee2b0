#pragma once
// The keeper of a contained child (ProcessOptions::contain_descendants): it starts the command, tells the application
// the command's status and, when the application lets go, ends the command's whole tree. It runs as a small program
// of its own (keeper_main.cpp), or in a fork of the application where that program cannot be executed. Everything from
// the keeper's start to its _exit() may run in a copy of a threaded process, so it uses system calls only: no
// allocation, no locks, no formatted output. All it needs is prepared before.
#include "platform/process.hpp"

#include <spawn.h>

namespace ruvo::platform {

struct KeeperPlan {
  const char* path = nullptr;  // the program, already looked up on the PATH
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // none keeps the application's
  StreamMode modes[3]{};
  int child_ends[3]{-1, -1, -1};  // the child's ends of its pipes
  bool new_session = false;
  bool new_process_group = false;
  long term_grace_ms = 0;  // ProcessOptions::term_grace
  bool release_tree_after_exit = false;
  int control_fd = -1;  // the keeper's end of the socket shared with the application
  int error_fd = -1;    // write end of a close-on-exec pipe: an errno here means the command did not start
  // How the command is started: every signal at its default, none blocked. Made before the fork.
  const posix_spawnattr_t* command_attributes = nullptr;
};

// Runs the keeper; it never returns. Refusals before the command starts go to plan.error_fd as an errno.
[[noreturn]] void run_keeper(const KeeperPlan& plan);

// The ExitStatus that a status from waitpid() describes.
ExitStatus decode_status(int status);

}  // namespace ruvo::platform
