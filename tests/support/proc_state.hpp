#pragma once
// What /proc says about processes the tests started: whether one is still running, whether a process group has any
// member left. Killed processes that are not the test's own children are reaped by someone else in their own time,
// so the "gone" checks wait (bounded) for the kernel to finish; the wait is never what a test judges.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ruvo::testing {

// The state letter of /proc/<pid>/stat, or none when no such process exists.
std::optional<char> process_state(pid_t pid);

// Whether `pid` exists and has not ended (a zombie has ended).
bool is_alive(pid_t pid);

// Whether `pid` is gone or a zombie, waiting for it (bounded only against a hang).
bool is_dead(pid_t pid);

// Whether no live process is left in the process group `pgid`, waiting for it (bounded only against a hang).
bool group_is_gone(pid_t pgid);

// The live descendants of `ancestor` (children, and theirs: a contained child runs under a keeper) whose command line
// contains `part` (arguments joined by spaces).
std::vector<pid_t> live_descendants(pid_t ancestor, const std::string& part);

// Whether a live process anywhere on the machine has a command line containing `part` (arguments joined by spaces),
// so a process that escaped every tree is still found; the second form waits (bounded only against a hang) until
// none has.
bool live_process_with(const std::string& part);
bool no_live_process_with(const std::string& part);

// A decimal pid at the start of `text`.
pid_t as_pid(const std::string& text);

}  // namespace ruvo::testing
