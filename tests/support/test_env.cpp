/*
 * Provides the temporary folders, file helpers and command runner that tests build on, and a git
 * repository made from them. TestRepo's git calls pass through try_git to run_command, which runs
 * the real program and captures its output. Errors surface in different ways: a folder that cannot
 * be made throws, a command that cannot start is reported in its output, and a failing git() call
 * records a test failure.
 */
#include "support/test_env.hpp"

#include "platform/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

namespace ruvo::testing {

const fs::path& test_home() {
  // Made once per process, on the first call. mkdtemp returns a pointer into the local `pattern`,
  // so the path has to be copied out before the lambda returns.
  static const fs::path home = [] {
    char pattern[] = "/tmp/ruvo-test-home-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) throw std::runtime_error("cannot create the test home");
    return fs::path(made);
  }();
  return home;
}

TempDir::TempDir() : TempDir(fs::path("/tmp")) {}

TempDir::TempDir(const fs::path& base) {
  // mkdtemp replaces the six X's in place, which is why the string is mutable. `base` must already
  // exist.
  std::string pattern = (base / "ruvo-test-XXXXXX").string();
  const char* made = mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("cannot create a temporary folder");
  path_ = made;
}

// Both calls take an error code, so a failed cleanup is ignored and does not throw from the
// destructor.
TempDir::~TempDir() {
  std::error_code ec;
  // Permission tests may leave read-only folders behind.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

CommandOutput run_command(const std::vector<std::string>& argv, const fs::path& cwd) {
  platform::ProcessOptions options;
  // at() makes an empty argv throw here, before argv.begin() + 1 is formed.
  options.program = argv.at(0);
  options.args.assign(argv.begin() + 1, argv.end());
  if (!cwd.empty()) options.cwd = cwd.string();
  CommandOutput output;
  auto ran = platform::run_process(options);
  // The status stays at its initial -1, so a caller that checks for 0 sees a program that could
  // not start as a failure, with the reason in err.
  if (!ran) {
    output.err = "cannot start " + argv[0] + ": " + ran.error().message();
    return output;
  }
  output.status = ran->status.code;
  output.out = std::move(ran->out);
  output.err = std::move(ran->err);
  return output;
}

// Replaces existing content. The stream is closed on return, so a script written here can be run
// straight afterwards.
void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void make_executable(const fs::path& path, const std::string& script) {
  write_file(path, script);
  // These bits add up to mode 0755.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A file that is missing or cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The settings go into the repository's own config, so init has to come first. With them commits
// need neither a user's identity nor a signing key.
TestRepo::TestRepo(const std::string& initial_branch) {
  git({"init", "-q", "-b", initial_branch});
  git({"config", "user.name", "Test User"});
  git({"config", "user.email", "test@example.com"});
  git({"config", "commit.gpgsign", "false"});
}

// The folder has to exist, since canonical() throws otherwise.
std::string TestRepo::workdir() const { return fs::canonical(path()).string() + "/"; }

CommandOutput TestRepo::try_git(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"git", "-C", path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

// ADD_FAILURE does not stop the test: the caller carries on with whatever git printed. Use try_git
// where a failure is expected.
std::string TestRepo::git(const std::vector<std::string>& args) const {
  auto output = try_git(args);
  if (output.status != 0) {
    ADD_FAILURE() << "git failed (" << output.status << "): " << output.err << output.out;
  }
  return output.out;
}

// Building the vector explicitly selects the other overload; passing `args` on as it is would call
// this one again.
std::string TestRepo::git(std::initializer_list<std::string> args) const { return git(std::vector<std::string>(args)); }

void TestRepo::write(const fs::path& rel, const std::string& content) const { write_file(path() / rel, content); }

std::string TestRepo::read(const fs::path& rel) const { return read_file(path() / rel); }

// With nothing to commit, git fails and the test is marked failed, but the id returned is then
// that of the existing HEAD.
std::string TestRepo::commit_all(const std::string& message) const {
  git({"add", "-A"});
  git({"commit", "-q", "-m", message});
  return trimmed(git({"rev-parse", "HEAD"}));
}

}  // namespace ruvo::testing
