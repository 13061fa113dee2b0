// Child processes: output collection, input, environment edits, clean signal state and process groups.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/keeper_kind.hpp"
#include "platform/process.hpp"
#include "support/proc_state.hpp"
#include "support/eventually.hpp"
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
  // The test program ignores SIGPIPE; a child must not inherit that (git and shells rely on dying from it). A
  // contained child is started by its keeper, which ignores nearly every signal itself.
  for (const bool contained : {false, true}) {
    SCOPED_TRACE(contained ? "contained" : "plain");
    ProcessOptions options;
    options.program = "grep";
    options.args = {"-E", "^Sig(Ign|Blk):", "/proc/self/status"};
    options.contain_descendants = contained;
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    auto output = run_process(options);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(output.has_value());
    // Only the classic signals count: the C library keeps its own real-time signals (32, 33) ignored.
    unsigned long long ignored = 0, blocked_mask = 0;
    ASSERT_EQ(std::sscanf(output->out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked_mask, &ignored), 2)
        << output->out;
    EXPECT_EQ(blocked_mask, 0u);
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << output->out;
  }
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
  // A file that is not a program is found on no path search but can be named; it fails only at the start itself.
  testing::TempDir dir;
  const auto not_a_program = dir.path() / "not-a-program";
  std::FILE* file = std::fopen(not_a_program.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  ProcessOptions not_executable;
  not_executable.program = not_a_program.string();
  for (const bool contained : {false, true}) {
    SCOPED_TRACE(contained ? "contained" : "plain");
    for (auto c : cases) {
      c.options.contain_descendants = contained;
      auto output = run_process(c.options);
      ASSERT_FALSE(output.has_value()) << c.options.program;
      EXPECT_EQ(output.error().value(), c.error) << c.options.program;
    }
    not_executable.contain_descendants = contained;
    auto output = run_process(not_executable);
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().value(), EACCES);
  }
}

// Reads from `fd` until a whole line has arrived.
std::string read_line(int fd) {
  std::string seen;
  char c;
  while (::read(fd, &c, 1) == 1) {
    seen.push_back(c);
    if (c == '\n') break;
  }
  return seen;
}

using testing::as_pid;
using testing::is_alive;
using testing::is_dead;
using testing::process_state;

TEST(SpawnProcess, KillsTheWholeProcessGroup) {
  // The shell's background job keeps stdout open; only killing the group ends the stream.
  ProcessOptions options = shell("sleep 300 & echo started; wait");
  options.new_process_group = true;
  options.stderr_mode = StreamMode::null_device;
  auto child = spawn_process(options);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(getpgid(child->pid()), child->pid());
  EXPECT_TRUE(child->leads_group());
  EXPECT_EQ(child->stdin_fd(), -1);
  EXPECT_EQ(read_line(child->stdout_fd()), "started\n");
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());

  kill_process_group(child->pid(), SIGKILL);
  char buffer[64];
  while (::read(child->stdout_fd(), buffer, sizeof buffer) > 0) {
  }
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->status.code, -1);
  EXPECT_EQ(status->status.signal, SIGKILL);
  EXPECT_EQ(status->end, RunEnd::exited);  // killed by someone else, not by a limit
  EXPECT_TRUE(child->reaped());
  EXPECT_FALSE(child->wait().has_value());  // reaped exactly once
  EXPECT_FALSE(child->try_wait().has_value());
}

TEST(RunProcess, ATimeOutKillsTheWholeGroupAndKeepsWhatWasWritten) {
  // A child that writes nothing is killed at its limit.
  auto silent = run_process(shell("exec sleep 300"), std::nullopt, {.timeout = std::chrono::milliseconds(100)});
  ASSERT_TRUE(silent.has_value()) << silent.error().message();
  EXPECT_EQ(silent->end, RunEnd::timed_out);
  EXPECT_EQ(silent->status.signal, SIGKILL);
  EXPECT_EQ(silent->out, "");

  for (const bool own_group : {true, false}) {
    SCOPED_TRACE(own_group ? "own group" : "application's group");
    // A background job holds the pipes too; with its own group it dies with the child, otherwise it is left and
    // capture ends after the drain grace. The child has written everything (and said so with a marker file) before
    // the wait and its limit begin, so a slow start cannot make the limit run out first.
    testing::TempDir dir;
    ProcessOptions options = shell("sleep 300 & echo $!; printf partial; echo warn >&2; : > written; exec sleep 300");
    options.cwd = dir.path().string();
    options.new_process_group = own_group;
    auto child = spawn_process(options);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir / "written"); }));
    auto output = child->communicate(
        {}, {.timeout = std::chrono::milliseconds(100), .drain_grace = std::chrono::milliseconds(200)});
    ASSERT_TRUE(output.has_value()) << output.error().message();
    EXPECT_EQ(output->end, RunEnd::timed_out);
    EXPECT_EQ(output->status.signal, SIGKILL);
    EXPECT_EQ(output->err, "warn\n");
    const auto newline = output->out.find('\n');
    ASSERT_NE(newline, std::string::npos) << output->out;
    EXPECT_EQ(output->out.substr(newline + 1), "partial");
    const pid_t background = as_pid(output->out.substr(0, newline));
    EXPECT_EQ(output->pipes_held_open, !own_group);
    if (own_group) {
      EXPECT_TRUE(is_dead(background));
    } else {
      EXPECT_TRUE(is_alive(background));  // still there: outside our reach
      ::kill(background, SIGKILL);
    }
  }
}

TEST(RunProcess, CaptureEndsAfterTheGraceWhenADescendantHoldsThePipes) {
  // The child ends at once; its background job keeps both pipes open and would keep a plain reader waiting forever.
  for (const bool kill_leftovers : {false, true}) {
    SCOPED_TRACE(kill_leftovers ? "leftovers killed" : "leftovers kept");
    ProcessOptions options = shell("sleep 300 & echo $!; echo done; exit 4");
    options.new_process_group = true;
    auto output = run_process(options, std::nullopt,
                              {.drain_grace = std::chrono::milliseconds(200),
                               .kill_group_left_holding_pipes = kill_leftovers});
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->end, RunEnd::exited);
    EXPECT_EQ(output->status.code, 4);
    EXPECT_TRUE(output->pipes_held_open);
    EXPECT_TRUE(output->out_held_open);
    EXPECT_TRUE(output->err_held_open);
    const auto newline = output->out.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(output->out.substr(newline + 1), "done\n");
    const pid_t background = as_pid(output->out.substr(0, newline));
    if (kill_leftovers) {
      EXPECT_TRUE(is_dead(background));
    } else {
      EXPECT_TRUE(is_alive(background));
      ::kill(background, SIGKILL);
    }
  }

  // Each stream says whether it was the one still held: here only standard error.
  ProcessOptions one_stream = shell("sleep 300 >/dev/null & echo $! >&2");
  one_stream.new_process_group = true;
  auto held_err = run_process(one_stream, std::nullopt,
                              {.drain_grace = std::chrono::milliseconds(200), .kill_group_left_holding_pipes = true});
  ASSERT_TRUE(held_err.has_value());
  EXPECT_TRUE(held_err->pipes_held_open);
  EXPECT_FALSE(held_err->out_held_open);
  EXPECT_TRUE(held_err->err_held_open);
  EXPECT_TRUE(is_dead(as_pid(held_err->err)));

  // Output a descendant writes within the grace is still captured, and its closing the pipe ends capture at once.
  auto late = run_process(shell("(sleep 0.1; echo late) & echo early"), std::nullopt,
                          {.drain_grace = std::chrono::seconds(60)});
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->out, "early\nlate\n");
  EXPECT_FALSE(late->pipes_held_open);
  EXPECT_FALSE(late->out_held_open);
  EXPECT_FALSE(late->err_held_open);
}

TEST(RunProcess, AStopRequestKillsTheChild) {
  // Requested before the start: the child is killed before it can do anything lasting.
  std::stop_source early;
  early.request_stop();
  auto before = run_process(shell("exec sleep 300"), std::nullopt, {.stop = early.get_token()});
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->end, RunEnd::stopped);
  EXPECT_EQ(before->status.signal, SIGKILL);

  // Requested from another thread while the run is blocked waiting: the run wakes and keeps the output so far.
  testing::TempDir dir;
  const auto marker = dir.path() / "written";
  std::stop_source during;
  std::jthread stopper([&] {
    (void)testing::eventually([&] { return std::filesystem::exists(marker); });
    during.request_stop();
  });
  auto waited = run_process(shell("printf so-far; : > '" + marker.string() + "'; exec sleep 300"), std::nullopt,
                            {.stop = during.get_token()});
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(waited->end, RunEnd::stopped);
  EXPECT_EQ(waited->status.signal, SIGKILL);
  EXPECT_EQ(waited->out, "so-far");
}

TEST(ChildProcess, WaitHonoursTheTimeLimitAndTheStopToken) {
  ProcessOptions options = shell("sleep 300 & echo $!; wait");
  options.new_process_group = true;
  auto child = spawn_process(options);
  ASSERT_TRUE(child.has_value());
  const pid_t background = as_pid(read_line(child->stdout_fd()));
  auto waited = child->wait({.timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(waited->end, RunEnd::timed_out);
  EXPECT_EQ(waited->status.signal, SIGKILL);
  EXPECT_TRUE(child->reaped());
  EXPECT_TRUE(is_dead(background));

  auto quick = spawn_process(shell("exit 7"));
  ASSERT_TRUE(quick.has_value());
  std::stop_source unused;
  auto ended = quick->wait({.timeout = testing::kHangGuard, .stop = unused.get_token()});
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->end, RunEnd::exited);
  EXPECT_EQ(ended->status.code, 7);

  auto stoppable = spawn_process(shell("exec sleep 300"));
  ASSERT_TRUE(stoppable.has_value());
  std::stop_source source;
  source.request_stop();
  auto stopped = stoppable->wait({.stop = source.get_token()});
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->end, RunEnd::stopped);
}

// The two waits without limits: one only for a kill, the other on a thread of its own.
TEST(ChildProcess, KillAndReapAndReapingInTheBackground) {
  for (const bool contained : {false, true}) {
    ProcessOptions options = shell("exec sleep 300");
    options.contain_descendants = contained;
    auto child = spawn_process(options);
    ASSERT_TRUE(child.has_value()) << contained;
    const pid_t pid = child->pid();
    auto killed = child->kill_and_reap();
    ASSERT_TRUE(killed.has_value()) << contained;
    EXPECT_EQ(killed->signal, SIGKILL) << contained;
    EXPECT_TRUE(child->reaped());
    EXPECT_FALSE(process_state(pid).has_value()) << contained;

    // Left to a thread: the caller goes on at once, and `reaped` is told once the child has ended and been reaped.
    ProcessOptions waiting = shell("read line; exit 0");
    waiting.contain_descendants = contained;
    waiting.stdin_mode = StreamMode::pipe;
    auto background = spawn_process(waiting);
    ASSERT_TRUE(background.has_value()) << contained;
    const pid_t left = background->pid();
    const int input = ::dup(background->stdin_fd());
    ASSERT_GE(input, 0);
    auto told = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(reap_in_background(std::move(*background), [told] { *told = true; }).has_value());
    EXPECT_FALSE(*told);
    EXPECT_TRUE(is_alive(left));
    ASSERT_EQ(write_to_child(input, "go\n"), 3);
    ::close(input);
    EXPECT_TRUE(testing::eventually([&] { return told->load(); })) << contained;
    EXPECT_FALSE(process_state(left).has_value()) << contained;
  }
}

enum class KeeperKind { program, forked };

// The promises a keeper keeps, of either kind: a start failure is the command's alone (the next keeper is still of the
// same kind), the command's tree ends with it, and the command's environment, signal state and exit code come through
// unchanged.
void expect_keeper_promises(KeeperKind kind) {
  std::error_code ignored;
  const auto own_program = std::filesystem::read_symlink("/proc/self/exe", ignored).string();

  ProcessOptions missing;
  missing.program = "ruvo-no-such-program";
  missing.contain_descendants = true;
  ProcessOptions bad_cwd = shell("true");
  bad_cwd.cwd = "/no/such/folder";
  bad_cwd.contain_descendants = true;
  for (const auto& failing : {missing, bad_cwd}) {
    auto output = run_process(failing);
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().value(), ENOENT);
  }

  // A process that left the command's session is ended with it.
  ProcessOptions options = shell("(setsid sh -c 'echo $$; exec sleep 300' &); exec sleep 300");
  options.contain_descendants = true;
  options.new_process_group = true;
  options.stderr_mode = StreamMode::null_device;
  auto child = spawn_process(options);
  ASSERT_TRUE(child.has_value());
  const pid_t keeper = child->pid();
  const pid_t detached = as_pid(read_line(child->stdout_fd()));
  const auto keeper_program = std::filesystem::read_symlink("/proc/" + std::to_string(keeper) + "/exe", ignored);
  if (kind == KeeperKind::forked) {
    EXPECT_EQ(keeper_program.string(), own_program);
  } else {
    EXPECT_TRUE(keeper_program.string().starts_with("/memfd:ruvo-keeper")) << keeper_program;
  }
  EXPECT_EQ(getpgid(keeper), keeper);
  EXPECT_TRUE(is_alive(detached));
  auto killed = child->kill_and_reap();
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->signal, SIGKILL);
  EXPECT_TRUE(is_dead(detached));
  EXPECT_FALSE(process_state(keeper).has_value());

  ProcessOptions status = shell("grep -E '^Sig(Ign|Blk):' /proc/self/status; echo \"$RUVO_KEEPER_TEST\"; exit 3");
  status.contain_descendants = true;
  status.env_set = {{"RUVO_KEEPER_TEST", "seen"}};
  auto output = run_process(status);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->status.code, 3);
  EXPECT_TRUE(output->out.ends_with("\nseen\n")) << output->out;
  unsigned long long ignored_mask = 0, blocked_mask = 0;
  ASSERT_EQ(std::sscanf(output->out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked_mask, &ignored_mask), 2)
      << output->out;
  EXPECT_EQ(blocked_mask, 0u);
  EXPECT_EQ(ignored_mask & 0x7fffffffULL, 0u) << output->out;
}

// Keepers run a small program of their own, or, where it cannot run, a fork of the application: either keeps the
// same promises.
TEST(ContainedChild, EitherKindOfKeeperEndsTheTreeAndTellsFailures) {
  struct ForkedKeepers {
    explicit ForkedKeepers(bool forked) { fork_keepers(forked); }
    ~ForkedKeepers() { fork_keepers(false); }
  };
  for (const KeeperKind kind : {KeeperKind::program, KeeperKind::forked}) {
    SCOPED_TRACE(kind == KeeperKind::forked ? "forked keeper" : "keeper program");
    const ForkedKeepers switched(kind == KeeperKind::forked);
    expect_keeper_promises(kind);
  }
}

// Run in a process of its own: once exec has refused the keeper program, keepers stay forked for the process.
[[noreturn]] void keep_promises_after_the_program_is_refused() {
  std::error_code ignored;
  // The first contained child runs the program, which makes its in-memory copy.
  ProcessOptions first = shell("exec sleep 300");
  first.contain_descendants = true;
  if (auto child = spawn_process(first); child.has_value()) {
    const auto program = std::filesystem::read_symlink("/proc/" + std::to_string(child->pid()) + "/exe", ignored);
    EXPECT_TRUE(program.string().starts_with("/memfd:ruvo-keeper")) << program;
    EXPECT_TRUE(child->kill_and_reap().has_value());
  } else {
    ADD_FAILURE() << child.error().message();
  }
  // The copy's descriptor now holds a device, which exec refuses (EACCES) as it refuses a program where /proc is
  // missing (ENOENT) or a policy forbids executing in-memory files.
  int copy = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
    if (std::filesystem::read_symlink(entry.path(), ignored).string().starts_with("/memfd:ruvo-keeper")) {
      copy = std::stoi(entry.path().filename().string());
    }
  }
  EXPECT_GE(copy, 0);
  const int device = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(copy >= 0 && device >= 0 && ::dup3(device, copy, O_CLOEXEC) == copy);
  if (device >= 0) ::close(device);
  if (!::testing::Test::HasFailure()) expect_keeper_promises(KeeperKind::forked);
  // The child's failures are told through its standard error, which the death test shows.
  const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result->total_part_count(); ++i) {
    std::fprintf(stderr, "%s\n", result->GetTestPartResult(i).message());
  }
  std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Where exec refuses the keeper program, the child is started under a forked keeper instead, this one and every later
// one, and a start failure of the command is still the command's own.
TEST(ContainedChild, FallsBackToForkedKeepersWhereExecRefusesTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(keep_promises_after_the_program_is_refused(), ::testing::ExitedWithCode(0), "");
}

TEST(ChildProcess, DestructionKillsAndReaps) {
  pid_t leader = -1;
  pid_t background = -1;
  pid_t moved_out = -1;
  {
    ProcessOptions options = shell("sleep 300 & echo $!; wait");
    options.new_process_group = true;
    auto child = spawn_process(options);
    ASSERT_TRUE(child.has_value());
    leader = child->pid();
    background = as_pid(read_line(child->stdout_fd()));

    // A moved-from object owns nothing; assigning over a live one ends the old process first.
    ChildProcess holder = std::move(*child);
    EXPECT_EQ(child->pid(), -1);
    auto other = spawn_process(shell("exec sleep 300"));
    ASSERT_TRUE(other.has_value());
    moved_out = other->pid();
    ChildProcess replaced = std::move(*other);
    replaced = std::move(holder);
    EXPECT_EQ(replaced.pid(), leader);
    EXPECT_FALSE(process_state(moved_out).has_value());  // killed and reaped: no zombie left
    EXPECT_TRUE(is_alive(leader));
  }
  // Reaped by pid: the leader is gone altogether (not a zombie); its group went with it.
  EXPECT_FALSE(process_state(leader).has_value());
  EXPECT_TRUE(is_dead(background));

  ChildProcess empty;  // an empty object is harmless to destroy
  EXPECT_EQ(empty.pid(), -1);
}

TEST(RunProcess, ReplacesTheEnvironmentAndStartsStreamsAsAsked) {
  setenv("RUVO_PROCESS_OUTSIDE", "app", 1);
  struct Case {
    std::optional<std::vector<std::pair<std::string, std::string>>> environment;
    std::vector<std::pair<std::string, std::string>> env_set;
    std::string expected;
  };
  const Case cases[] = {
      {std::vector<std::pair<std::string, std::string>>{{"ONLY", "1"}, {"B", "x=y"}}, {}, "ONLY=1\nB=x=y\n"},
      {std::vector<std::pair<std::string, std::string>>{}, {}, ""},
      {std::vector<std::pair<std::string, std::string>>{{"ONLY", "1"}}, {{"ONLY", "2"}, {"C", "3"}}, "ONLY=2\nC=3\n"},
  };
  for (const auto& c : cases) {
    ProcessOptions options;
    options.program = "/usr/bin/env";
    options.environment = c.environment;
    options.env_set = c.env_set;
    auto output = run_process(options);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->out, c.expected);
  }
  ProcessOptions bad;
  bad.program = "/usr/bin/env";
  bad.environment = std::vector<std::pair<std::string, std::string>>{{"A=B", "1"}};
  EXPECT_EQ(run_process(bad).error().value(), EINVAL);
  unsetenv("RUVO_PROCESS_OUTSIDE");

  // Standard input: /dev/null by default, or not open at all.
  const std::pair<StreamMode, std::string> inputs[] = {
      {StreamMode::null_device, "/dev/null\n"},
      {StreamMode::closed, "closed\n"},
  };
  for (const auto& [mode, expected] : inputs) {
    ProcessOptions options = shell("if [ -e /proc/self/fd/0 ]; then readlink /proc/self/fd/0; else echo closed; fi");
    options.stdin_mode = mode;
    auto output = run_process(options);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->out, expected);
  }
}

TEST(RunProcess, CapsWhatItKeepsAndStillDrains) {
  auto output = run_process(shell("head -c 1000000 /dev/zero | tr '\\0' o; echo e >&2"), std::nullopt,
                            {.max_output = 1000});
  ASSERT_TRUE(output.has_value());
  EXPECT_TRUE(output->status.success());  // the writer was never blocked
  EXPECT_EQ(output->out, std::string(1000, 'o'));
  EXPECT_TRUE(output->out_truncated);
  EXPECT_EQ(output->err, "e\n");
  EXPECT_FALSE(output->err_truncated);
}

}  // namespace
}  // namespace ruvo::platform
