#pragma once
// Which keeper a contained child (ProcessOptions::contain_descendants) runs under: the keeper program, or a fork of
// the application. spawn_process forks keepers where the program cannot run; tests of both kinds, and measurements
// of one against the other, ask for forks here.
namespace ruvo::platform {

// The keeper program's first argument, as `ps` and /proc/<pid>/cmdline show it.
inline constexpr const char* kKeeperProgramName = "ruvo-keeper";

void fork_keepers(bool forked);
bool keepers_forked();

}  // namespace ruvo::platform
