// A commit whose program is killed: the git it started goes with it (no commit lands once its hook finishes), and
// git's automatic maintenance, started only after the commit answered, is left to finish on its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "git/index/commit.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/helper_process.hpp"
#include "support/proc_state.hpp"
#include "support/program_lookup.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::make_executable;
using ruvo::testing::TempDir;
using ruvo::testing::TestRepo;
using ruvo::testing::trimmed;
namespace fs = std::filesystem;

// Commits what is staged in RUVO_TEST_REPO, says so on standard output, then waits to be killed.
RUVO_TEST_HELPER(commit_then_wait) {
  CommitRequest request;
  request.message = "made by the program";
  auto made = commit(std::getenv("RUVO_TEST_REPO"), request);
  std::fputs(made ? "committed\n" : ("failed: " + made.error().display() + "\n").c_str(), stdout);
  std::fflush(stdout);
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}

// Waits for a state the test then judges, naming it when it never comes.
::testing::AssertionResult eventually(const std::function<bool()>& reached, const char* what) {
  if (ruvo::testing::eventually(reached)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << " never happened";
}

// Lets a reader blocked on the FIFO go on; false when nobody reads it any more.
bool release(const fs::path& fifo) {
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer < 0) return false;
  const bool written = ::write(writer, "go\n", 3) == 3;
  ::close(writer);
  return written;
}

// One line of the helper's standard output.
std::string read_line(int fd) {
  std::string line;
  const auto watchdog = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  char c = 0;
  while (std::chrono::steady_clock::now() < watchdog) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

class CommitKilled : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("a.txt", "1\n");
    repo.commit_all("first");
    repo.write("a.txt", "2\n");
    repo.git({"add", "a.txt"});
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  }

  ruvo::Result<platform::ChildProcess, std::string> start_program(const std::string& path_prefix = "") {
    platform::ProcessOptions options;
    options.stdin_mode = platform::StreamMode::pipe;
    options.stdout_mode = platform::StreamMode::pipe;
    // The killed program cannot remove its message file: it goes to this test's own folder, not the machine's /tmp.
    options.env_set = {{"RUVO_TEST_REPO", repo.path().string()}, {"TMPDIR", scratch.path().string()}};
    if (!path_prefix.empty()) options.env_set.emplace_back("PATH", path_prefix + ":" + std::getenv("PATH"));
    return ruvo::testing::spawn_helper("commit_then_wait", options);
  }

  std::string subject() { return trimmed(repo.git({"log", "-1", "--format=%s"})); }

  TestRepo repo;
  TempDir scratch;
  const fs::path fifo = scratch / "release";
  const fs::path marker = scratch / "started";
};

// Killed with -9 while git waits for the pre-commit hook, the program takes git and the hook along: the commit is not
// made, and git, sent SIGTERM first, leaves no index.lock behind.
TEST_F(CommitKilled, AKillDuringTheHookLandsNoCommit) {
  make_executable(repo.path() / ".git/hooks/pre-commit",
                  "#!/bin/sh\necho \"$PPID $$\" > '" + marker.string() + ".tmp'\nmv '" + marker.string() + ".tmp' '" +
                      marker.string() + "'\nread line < '" + fifo.string() + "'\nexit 0\n");
  auto program = start_program();
  ASSERT_TRUE(program.has_value()) << program.error();
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }, "the hook's start"));
  const std::string pids = ruvo::testing::read_file(marker);
  const pid_t git = ruvo::testing::as_pid(pids);
  const pid_t hook = ruvo::testing::as_pid(pids.substr(pids.find(' ') + 1));

  program->kill(SIGKILL);
  ASSERT_TRUE(program->wait().has_value());
  EXPECT_TRUE(eventually([&] { return !ruvo::testing::is_alive(git); }, "git's end"));
  EXPECT_TRUE(eventually([&] { return !ruvo::testing::is_alive(hook); }, "the hook's end"));
  EXPECT_FALSE(release(fifo));  // nobody waits for the word any more
  EXPECT_EQ(subject(), "first");
  EXPECT_FALSE(fs::exists(repo.path() / ".git/index.lock"));

  // git alone, as control: the same hook lets the commit through once released.
  fs::remove(marker);
  auto control = std::async(std::launch::async, [&] { return repo.try_git({"commit", "-q", "-m", "by git"}); });
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }, "the control's hook"));
  ASSERT_TRUE(eventually([&] { return release(fifo); }, "the control's release"));
  EXPECT_EQ(control.get().status, 0);
  EXPECT_EQ(subject(), "by git");
}

// The commit answers while the maintenance it starts is still held; a kill of the program then leaves the
// maintenance running to its end, and the repository checks clean.
TEST_F(CommitKilled, MaintenanceStartsAfterTheAnswerAndOutlivesAKill) {
  TempDir bin;
  const auto found = ruvo::testing::find_program("git");
  ASSERT_TRUE(found.has_value());
  const std::string real_git = found->string();
  const fs::path done = scratch / "maintained";
  // A git that holds its maintenance until released, then runs the real one.
  make_executable(bin / "git", "#!/bin/sh\ncase \" $* \" in *' maintenance run '*)\n  echo $$ > '" +
                                   marker.string() + ".tmp'\n  mv '" + marker.string() + ".tmp' '" + marker.string() +
                                   "'\n  read line < '" + fifo.string() + "'\n  '" + real_git + "' \"$@\"\n  echo $? > '" +
                                   done.string() + "'\n  exit 0;;\nesac\nexec '" + real_git + "' \"$@\"\n");
  repo.git({"config", "gc.auto", "1"});
  auto program = start_program(bin.path().string());
  ASSERT_TRUE(program.has_value()) << program.error();
  EXPECT_EQ(read_line(program->stdout_fd()), "committed");
  EXPECT_EQ(subject(), "made by the program");
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }, "the maintenance's start"));
  const pid_t maintenance = ruvo::testing::as_pid(ruvo::testing::read_file(marker));

  program->kill(SIGKILL);
  ASSERT_TRUE(program->wait().has_value());
  EXPECT_TRUE(ruvo::testing::is_alive(maintenance));
  ASSERT_TRUE(eventually([&] { return release(fifo); }, "the maintenance's release"));
  ASSERT_TRUE(eventually([&] { return fs::exists(done) && !ruvo::testing::read_file(done).empty(); },
                         "the maintenance's end"));
  EXPECT_EQ(trimmed(ruvo::testing::read_file(done)), "0");
  EXPECT_EQ(repo.try_git({"fsck", "--no-progress"}).status, 0);
}

}  // namespace
}  // namespace ruvo::git
