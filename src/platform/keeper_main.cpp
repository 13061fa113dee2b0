#include "platform/keeper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cstdlib>

extern char** environ;

// The keeper as a program of its own, started by spawn_process from a copy held in memory: a fork of the
// application copied the page tables of its whole heap for every child (and made the application's next writes to
// it copy pages while the keeper lived). posix_spawn has already connected the command's streams as descriptors
// 0-2, set the session or group and a mask that blocks every signal until the keeper ignores them; the socket
// shared with the application is descriptor 3, the error pipe 4.
// Arguments: the grace period in milliseconds, whether to release the tree after the command's own exit (0 or 1),
// whether a working folder is given (0 or 1) and the folder, the program's path, then the command's argument vector.
// The command's environment is the keeper's own.
int main(int argc, char** argv) {
  using namespace ruvo::platform;
  if (argc < 7) return 127;
  for (const int fd : {3, 4}) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return 127;
  }
  KeeperPlan plan;
  plan.cwd = argv[3][0] == '1' ? argv[4] : nullptr;
  plan.path = argv[5];
  plan.argv = argv + 6;
  plan.envp = environ;
  for (StreamMode& mode : plan.modes) mode = StreamMode::inherit;
  plan.term_grace_ms = std::strtol(argv[1], nullptr, 10);
  plan.release_tree_after_exit = argv[2][0] == '1';
  plan.control_fd = 3;
  plan.error_fd = 4;
  posix_spawnattr_t command;
  posix_spawnattr_init(&command);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&command, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&command, &defaults);
  posix_spawnattr_setflags(&command, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  plan.command_attributes = &command;
  run_keeper(plan);
}
