#pragma once
// Helper processes: a test that must change process-wide state (environment, resource limits, user ids) does that
// in a freshly started copy of the test program instead of forking the multithreaded test process. The helper body
// runs before any test framework set-up, prints its finding on standard output and returns the exit code. A test
// that needs another user (root can read anything) drops privileges there with setgroups/setgid/setuid.
//
//   RUVO_TEST_HELPER(read_as_nobody) { ...; std::fputs(result.c_str(), stdout); return 0; }
//   auto helper = testing::run_helper("read_as_nobody", options_with_env);  // helper.status, helper.out
#include <string>

#include "platform/process.hpp"
#include "support/test_env.hpp"

namespace ruvo::testing {

using HelperBody = int (*)();

// Registers `body` under `name`; used through RUVO_TEST_HELPER at namespace scope.
bool register_helper(const char* name, HelperBody body);

#define RUVO_TEST_HELPER(name)                                                                            \
  int ruvo_test_helper_##name();                                                                          \
  [[maybe_unused]] const bool ruvo_test_helper_registered_##name =                                        \
      ::ruvo::testing::register_helper(#name, &ruvo_test_helper_##name);                                  \
  int ruvo_test_helper_##name()

// Runs the helper `name` in a new copy of this test program through the process layer. `options` supplies the
// environment edits, working directory and limits of the child; its program and arguments are set here.
CommandOutput run_helper(const std::string& name, platform::ProcessOptions options = {});

// Starts the helper `name` the same way without waiting for it, for a test that talks with it while it runs
// (set stdin_mode/stdout_mode in `options` for the pipes it needs).
ruvo::Result<platform::ChildProcess, std::string> spawn_helper(const std::string& name, platform::ProcessOptions options = {});

// Called first by main: when this process was started as a helper, runs it and answers its exit code.
std::optional<int> run_helper_if_requested();

}  // namespace ruvo::testing
