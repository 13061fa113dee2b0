// Child processes: output collection, input, environment edits, clean signal state and process groups.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/process.hpp"
#include "support/test_env.hpp"

namespace ruvo::platform {
namespace {

ProcessOptions shell(const std::string& script) {
  ProcessOptions options;
  options.program = "sh";
  options.args = {"-c", script};
  return options;
}

TEST(RunProcess, DrainsBothStreamsTogether) {
  // More than a pipe buffer on stderr before stdout ends: a reader that took one stream at a time would hang.
  auto output = run_process(shell("head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 200000 /dev/zero | tr '\\0' o; "
                                  "exit 3"));
  ASSERT_TRUE(output.has_value()) << output.error().message();
  EXPECT_EQ(output->status.code, 3);
  EXPECT_FALSE(output->status.success());
  EXPECT_EQ(output->err, std::string(300000, 'e'));
  EXPECT_EQ(output->out, std::string(200000, 'o'));
}

TEST(RunProcess, FeedsInputOrEndOfFile) {
  std::string big(1 << 20, 'x');
  big += "end";
  ProcessOptions cat;
  cat.program = "cat";
  auto echoed = run_process(cat, big);
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->out, big);

  auto nothing = run_process(cat);  // stdin is /dev/null: cat ends at once
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(nothing->out, "");
  EXPECT_TRUE(nothing->status.success());

  // A child that stops reading early does not take the application down with SIGPIPE.
  auto early = run_process(shell("head -c 1"), big);
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->out, "x");
}

TEST(RunProcess, AppliesWorkingDirectoryAndEnvironmentEdits) {
  testing::TempDir dir;
  setenv("RUVO_PROCESS_KEEP", "kept", 1);
  setenv("RUVO_PROCESS_DROP", "dropped", 1);
  setenv("RUVO_PROCESS_SET", "old", 1);
  ProcessOptions options = shell("pwd -P; echo \"${RUVO_PROCESS_KEEP-unset} ${RUVO_PROCESS_DROP-unset} $RUVO_PROCESS_SET\"");
  options.cwd = dir.path().string();
  options.env_remove = {"RUVO_PROCESS_DROP", "RUVO_PROCESS_SET"};
  options.env_set = {{"RUVO_PROCESS_SET", "new=value"}};
  auto output = run_process(options);
  unsetenv("RUVO_PROCESS_KEEP");
  unsetenv("RUVO_PROCESS_DROP");
  unsetenv("RUVO_PROCESS_SET");
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->out, std::filesystem::canonical(dir.path()).string() + "\nkept unset new=value\n");
}

TEST(RunProcess, ChildStartsWithDefaultSignalState) {
  // The test program ignores SIGPIPE; a child must not inherit that (git and shells rely on dying from it).
  ProcessOptions options;
  options.program = "grep";
  options.args = {"-E", "^Sig(Ign|Blk):", "/proc/self/status"};
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  auto output = run_process(options);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(output.has_value());
  // Only the classic signals count: the C library keeps its own real-time signals (32, 33) ignored.
  unsigned long long ignored = 0, blocked_mask = 0;
  ASSERT_EQ(std::sscanf(output->out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked_mask, &ignored), 2) << output->out;
  EXPECT_EQ(blocked_mask, 0u);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << output->out;
}

TEST(RunProcess, ReportsStartFailures) {
  struct Case {
    ProcessOptions options;
    int error;
  };
  ProcessOptions missing;
  missing.program = "ruvo-no-such-program";
  ProcessOptions bad_cwd = shell("true");
  bad_cwd.cwd = "/no/such/folder";
  ProcessOptions nul_arg = shell(std::string("echo a\0b", 8));
  ProcessOptions nul_env = shell("true");
  nul_env.env_set = {{"A", std::string("x\0y", 3)}};
  ProcessOptions empty;
  const Case cases[] = {
      {missing, ENOENT}, {bad_cwd, ENOENT}, {nul_arg, EINVAL}, {nul_env, EINVAL}, {empty, EINVAL},
  };
  for (const auto& c : cases) {
    auto output = run_process(c.options);
    ASSERT_FALSE(output.has_value()) << c.options.program;
    EXPECT_EQ(output.error().value(), c.error) << c.options.program;
  }
}

TEST(SpawnProcess, KillsTheWholeProcessGroup) {
  // The shell's background job keeps stdout open; only killing the group ends the stream.
  ProcessOptions options = shell("sleep 300 & echo started; wait");
  options.new_process_group = true;
  options.stderr_mode = StreamMode::null_device;
  auto child = spawn_process(options);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(getpgid(child->pid), child->pid);
  EXPECT_FALSE(child->stdin_fd.valid());

  std::string seen;
  char buffer[64];
  while (seen.find('\n') == std::string::npos) {
    const ssize_t n = ::read(child->stdout_fd.get(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    seen.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(seen, "started\n");
  auto running = try_wait(child->pid);
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());

  kill_process_group(child->pid, SIGKILL);
  while (::read(child->stdout_fd.get(), buffer, sizeof buffer) > 0) {
  }
  auto status = wait_for_exit(child->pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, -1);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(wait_for_exit(child->pid).has_value());  // reaped exactly once
}

}  // namespace
}  // namespace ruvo::platform
