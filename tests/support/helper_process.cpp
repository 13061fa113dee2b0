/*
 * Restarts the test program as a child that runs one registered function instead of the tests.
 * Registration fills a map before main; run_helper and spawn_helper pass the chosen name in an
 * environment variable, and run_helper_if_requested looks it up in the child.
 */
#include "support/helper_process.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace ruvo::testing {
namespace {

constexpr const char* kHelperVariable = "RUVO_TEST_HELPER";

// Registrations run while globals of other source files are initialized, in no fixed order, so the
// map is created at first use.
std::map<std::string, HelperBody>& helpers() {
  static std::map<std::string, HelperBody> registered;
  return registered;
}

}  // namespace

bool register_helper(const char* name, HelperBody body) {
  helpers()[name] = body;
  return true;
}

namespace {

// The options that start this test program as the helper `name`; the reason when the program cannot be found.
ruvo::Result<platform::ProcessOptions, std::string> helper_options(const std::string& name, platform::ProcessOptions options) {
  // On Linux this link names the running executable, whatever the working directory or argv[0].
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the test program: " + ec.message());
  options.program = self.string();
  options.args.clear();
  options.env_set.emplace_back(kHelperVariable, name);
  return options;
}

}  // namespace

ruvo::Result<platform::ChildProcess, std::string> spawn_helper(const std::string& name, platform::ProcessOptions options) {
  RUVO_ASSIGN_OR_RETURN(prepared, helper_options(name, std::move(options)));
  auto started = platform::spawn_process(*prepared);
  if (!started) return std::unexpected("cannot start the helper " + name + ": " + started.error().message());
  return std::move(*started);
}

CommandOutput run_helper(const std::string& name, platform::ProcessOptions options) {
  CommandOutput output;
  auto prepared = helper_options(name, std::move(options));
  if (!prepared) {
    output.err = prepared.error();
    return output;
  }
  options = std::move(*prepared);
  auto ran = platform::run_process(options);
  if (!ran) {
    output.err = "cannot start the helper " + name + ": " + ran.error().message();
    return output;
  }
  output.status = ran->status.code;
  output.out = std::move(ran->out);
  output.err = std::move(ran->err);
  return output;
}

std::optional<int> run_helper_if_requested() {
  const char* name = std::getenv(kHelperVariable);
  // An unset variable marks a normal test run, so main carries on.
  if (name == nullptr) return std::nullopt;
  const auto found = helpers().find(name);
  if (found == helpers().end()) {
    std::fprintf(stderr, "no test helper named %s\n", name);
    return 2;
  }
  const int code = found->second();
  // Output to a pipe is buffered in full, so it is pushed out here before the exit code goes back
  // to main.
  std::fflush(stdout);
  return code;
}

}  // namespace ruvo::testing
