#include "support/helper_process.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace ruvo::testing {
namespace {

constexpr const char* kHelperVariable = "RUVO_TEST_HELPER";

std::map<std::string, HelperBody>& helpers() {
  static std::map<std::string, HelperBody> registered;
  return registered;
}

}  // namespace

bool register_helper(const char* name, HelperBody body) {
  helpers()[name] = body;
  return true;
}

CommandOutput run_helper(const std::string& name, platform::ProcessOptions options) {
  CommandOutput output;
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    output.err = "cannot find the test program: " + ec.message();
    return output;
  }
  options.program = self.string();
  options.args.clear();
  options.env_set.emplace_back(kHelperVariable, name);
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
  if (name == nullptr) return std::nullopt;
  const auto found = helpers().find(name);
  if (found == helpers().end()) {
    std::fprintf(stderr, "no test helper named %s\n", name);
    return 2;
  }
  const int code = found->second();
  std::fflush(stdout);
  return code;
}

}  // namespace ruvo::testing
