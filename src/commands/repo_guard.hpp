#pragma once
// The expected-repository guard, which every repository lease (commands/repo_lease.hpp) passes first.
//
// The page names the repository a call is meant for (`expectedRepo`); the guard takes the operation lock (FIFO, the
// outermost lock) and runs the call only while that repository is still the open one. The lock stays held until the
// command's answer is ready, so a command that changes the repository never overlaps another command or a project
// switch; read-only commands share it among themselves, so one that is stuck holds up no other reader.
#include <expected>
#include <optional>
#include <string>

#include "commands/command.hpp"
#include "runtime/fifo_mutex.hpp"
#include "base/result.hpp"

namespace ruvo::commands {

// Takes the operation lock (shared for a read-only command) and checks `expected_repo` against the open repository.
// On failure the lock is released.
ruvo::Result<runtime::FifoMutex::Holder, std::string> ensure_expected_repo(app::AppState& state,
                                                                            const std::optional<std::string>& expected_repo,
                                                                            bool shared = false);

// Canonical form of a path (absolute, links resolved, must exist), or the system's error text.
ruvo::Result<std::string, std::string> canonical_path(const std::string& path);

}  // namespace ruvo::commands
