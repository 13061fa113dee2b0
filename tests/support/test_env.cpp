#include "support/test_env.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace ruvo::testing {

const fs::path& test_home() {
  static const fs::path home = [] {
    char pattern[] = "/tmp/ruvo-test-home-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) throw std::runtime_error("cannot create the test home");
    return fs::path(made);
  }();
  return home;
}

TempDir::TempDir() {
  char pattern[] = "/tmp/ruvo-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) throw std::runtime_error("cannot create a temporary folder");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Permission tests may leave read-only folders behind.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

namespace {

void drain(int fd, std::string& into) {
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
}

}  // namespace

CommandOutput run_command(const std::vector<std::string>& argv, const fs::path& cwd) {
  CommandOutput output;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return output;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc == 0) {
    std::thread err_reader([&] { drain(err_pipe[0], output.err); });
    drain(out_pipe[0], output.out);
    err_reader.join();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    output.err = "cannot start " + argv[0];
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  return output;
}

void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TestRepo::TestRepo(const std::string& initial_branch) {
  git({"init", "-q", "-b", initial_branch});
  git({"config", "user.name", "Test User"});
  git({"config", "user.email", "test@example.com"});
  git({"config", "commit.gpgsign", "false"});
}

std::string TestRepo::workdir() const { return fs::canonical(path()).string() + "/"; }

CommandOutput TestRepo::try_git(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"git", "-C", path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

std::string TestRepo::git(const std::vector<std::string>& args) const {
  auto output = try_git(args);
  if (output.status != 0) {
    ADD_FAILURE() << "git failed (" << output.status << "): " << output.err << output.out;
  }
  return output.out;
}

std::string TestRepo::git(std::initializer_list<std::string> args) const { return git(std::vector<std::string>(args)); }

void TestRepo::write(const fs::path& rel, const std::string& content) const { write_file(path() / rel, content); }

std::string TestRepo::read(const fs::path& rel) const { return read_file(path() / rel); }

std::string TestRepo::commit_all(const std::string& message) const {
  git({"add", "-A"});
  git({"commit", "-q", "-m", message});
  return trimmed(git({"rev-parse", "HEAD"}));
}

}  // namespace ruvo::testing
