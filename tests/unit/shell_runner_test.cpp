// Shell commands run to their end: outcomes, capture limits, background jobs holding the pipes, time-outs, start
// failures, concurrent calls, and the `kill` program never being used.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/helper_process.hpp"
#include "support/proc_state.hpp"
#include "platform/process.hpp"
#include "base/result.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"
#include "terminal/shell_runner.hpp"

namespace ruvo::terminal {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFourMiB = 4'194'304;
const std::string kOutHeld = "\n[stdout capture ended while a child process still held the pipe]";
const std::string kErrHeld = "\n[stderr capture ended while a child process still held the pipe]";
const std::string kPartial = "\n[partial output captured before timeout]";

CommandOutput run(const std::string& command, const std::string& cwd = "/", std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto output = run_shell_command(command, cwd, limit);
  EXPECT_TRUE(output.has_value()) << command << ": " << (output ? "" : output.error());
  return output.value_or(CommandOutput{});
}

TEST(ShellRunner, ReturnsTheCommandsOwnOutcome) {
  struct Case {
    const char* command;
    std::string out;
    std::string err;
    int code;
  };
  const Case cases[] = {
      {"exit 3", "", "", 3},
      {"kill -9 $$", "", "", -1},                              // ended by a signal
      {"printf x", "x", "", 0},                                // nothing is added to a last line without a line feed
      {"printf 'a\\377b'; printf '\\300' >&2", "a\xEF\xBF\xBD" "b", "\xEF\xBF\xBD", 0},  // not UTF-8: U+FFFD
      {"echo out; echo err >&2; exit 1", "out\n", "err\n", 1},
  };
  for (const auto& c : cases) {
    const auto output = run(c.command, "/tmp");
    EXPECT_EQ(output.out, c.out) << c.command;
    EXPECT_EQ(output.err, c.err) << c.command;
    EXPECT_EQ(output.code, c.code) << c.command;
    EXPECT_EQ(output.cwd, "/tmp") << c.command;
  }
}

TEST(ShellRunner, WritesItsRecordInTheDeclaredKeyOrder) {
  const CommandOutput output{"o\xEF\xBF\xBD", "e", -1, "/w"};
  EXPECT_EQ(to_json(output).dump(), "{\"stdout\":\"o\xEF\xBF\xBD\",\"stderr\":\"e\",\"code\":-1,\"cwd\":\"/w\"}");
}

TEST(ShellRunner, KeepsFourMebibytesPerStreamAndRunsToTheEnd) {
  struct Case {
    std::string command;
    std::size_t out_bytes;
    std::string out_note;
    std::size_t err_bytes;
    std::string err_note;
  };
  const Case cases[] = {
      {"head -c 4194304 /dev/zero; echo end >&2", kFourMiB, "", 0, "end\n"},
      {"head -c 4194305 /dev/zero; echo end >&2", kFourMiB, "\n[stdout truncated after 4 MiB]", 0, "end\n"},
      {"head -c 9000000 /dev/zero >&2; echo end", 0, "end\n", kFourMiB, "\n[stderr truncated after 4 MiB]"},
  };
  for (const auto& c : cases) {
    const auto output = run(c.command);
    EXPECT_EQ(output.code, 0) << c.command;
    EXPECT_EQ(output.out, std::string(c.out_bytes, '\0') + c.out_note) << c.command;
    EXPECT_EQ(output.err, std::string(c.err_bytes, '\0') + c.err_note) << c.command;
  }
}

TEST(ShellRunner, EndsCaptureAndKillsTheGroupWhenABackgroundJobHoldsThePipes) {
  // The shell prints its own pid (the group id) and the job's, then exits while the job holds one or both pipes.
  struct Case {
    const char* command;
    bool ids_on_stderr;
    bool out_held;
    bool err_held;
  };
  const Case cases[] = {
      {"sleep 300 & echo $$ $!", false, true, true},
      {"sleep 300 2>/dev/null & echo $$ $!", false, true, false},
      {"sleep 300 >/dev/null & echo $$ $! >&2", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto output = run(c.command);
    EXPECT_EQ(output.code, 0);
    const std::string& printed = c.ids_on_stderr ? output.err : output.out;
    const std::string line = printed.substr(0, printed.find('\n') + 1);
    ASSERT_NE(line.find(' '), std::string::npos) << printed;
    EXPECT_EQ(output.out, (c.ids_on_stderr ? "" : line) + (c.out_held ? kOutHeld : ""));
    EXPECT_EQ(output.err, (c.ids_on_stderr ? line : "") + (c.err_held ? kErrHeld : ""));
    EXPECT_TRUE(testing::is_dead(testing::as_pid(line.substr(line.find(' ') + 1))));
    EXPECT_TRUE(testing::group_is_gone(testing::as_pid(line)));
  }
}

// A time-out case only shows something once its command got as far as it should before the limit ran out. A case
// whose command did not (a machine too busy to start a shell in time) runs again with twice the limit, a few times:
// a slow machine makes it take longer, never fail.
constexpr std::chrono::seconds kFirstLimit{2};
constexpr int kLongerLimits = 5;

std::string time_out_note(std::chrono::seconds limit) {
  return "[command timed out after " + std::to_string(limit.count()) + "s and was killed]";
}

TEST(ShellRunner, ATimeOutKillsTheGroupAndKeepsThePartialOutput) {
  // A background job in every case: the whole group must be gone afterwards, not only the shell. Each command writes,
  // then leaves its marker and sleeps until it is killed.
  testing::TempDir dir;
  struct Case {
    std::string writes;
    std::string out;
    std::string err;  // before the note
  };
  const std::vector<Case> cases = {
      {"echo hi", "hi\n" + kPartial, ""},
      {"echo hi >&2", "", "hi\n" + kPartial + "\n"},
      {"true", "", ""},
      {"head -c 4194305 /dev/zero", std::string(kFourMiB, '\0') + "\n[output truncated after 4 MiB]" + kPartial, ""},
  };
  std::vector<CommandOutput> outputs(cases.size());
  std::vector<std::chrono::seconds> limits(cases.size(), kFirstLimit);
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < cases.size(); ++i) pending.push_back(i);
  for (int round = 0; !pending.empty() && round <= kLongerLimits; ++round) {
    {
      // The cases run side by side: each one waits out its limit.
      std::vector<std::jthread> runs;
      for (const std::size_t i : pending) {
        const std::string name = std::to_string(i);
        fs::remove(dir / (name + ".ready"));
        const std::string command = "sleep 300 & echo $$ > " + name + ".pid; " + cases[i].writes + "; : > " + name +
                                    ".ready; sleep 300";
        runs.emplace_back([&, i, command] { outputs[i] = run(command, dir.path().string(), limits[i]); });
      }
    }
    std::vector<std::size_t> again;
    for (const std::size_t i : pending) {
      if (fs::exists(dir / (std::to_string(i) + ".ready"))) continue;
      limits[i] *= 2;
      again.push_back(i);
    }
    pending = std::move(again);
  }
  ASSERT_TRUE(pending.empty()) << "a command never got to its marker within " << limits[pending.front()].count() / 2
                               << "s";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].writes);
    EXPECT_EQ(outputs[i].out, cases[i].out);
    EXPECT_EQ(outputs[i].err, cases[i].err + time_out_note(limits[i]));
    EXPECT_EQ(outputs[i].code, -1);
    EXPECT_EQ(outputs[i].cwd, dir.path().string());
    EXPECT_TRUE(testing::group_is_gone(testing::as_pid(testing::read_file(dir / (std::to_string(i) + ".pid")))));
  }
}

// Starts processes that leave the shell's group: one in a session of its own (setsid), a double fork whose middle
// process leads a new session and keeps a child of its own, and one in a session of its own with a cleared
// environment (env -i); and one background job that stays in the group. The detached ones write their pids once they
// have left the group.
const std::string kDetaching =
    "(setsid sh -c 'echo $$ > setsid.pid; exec sleep 300' >/dev/null 2>&1 &); "
    "(setsid sh -c 'sleep 300 & echo $! > inner.pid; echo $$ > leader.pid; wait' >/dev/null 2>&1 &); "
    "(env -i setsid sh -c 'echo $$ > cleared.pid; exec sleep 300' >/dev/null 2>&1 &); "
    "sleep 300 >/dev/null 2>&1 & echo $! > member.pid; ";
const char* const kDetachedPids[] = {"setsid.pid", "inner.pid", "leader.pid", "cleared.pid", "member.pid"};

bool pid_files_written(const fs::path& dir) {
  for (const char* name : kDetachedPids) {
    const auto file = dir / name;
    if (!fs::exists(file) || testing::read_file(file).find('\n') == std::string::npos) return false;
  }
  return true;
}

TEST(ShellRunner, ATimeOutOrAStopEndsWhatTheCommandDetachedToo) {
  // A process of the test's own, outside the command's tree, must live on.
  platform::ProcessOptions bystander_options;
  bystander_options.program = "sleep";
  bystander_options.args = {"300"};
  auto bystander = platform::spawn_process(bystander_options);
  ASSERT_TRUE(bystander);
  const auto all_dead = [](const fs::path& dir) {
    for (const char* name : kDetachedPids) {
      EXPECT_TRUE(testing::is_dead(testing::as_pid(testing::read_file(dir / name)))) << name;
    }
  };

  {
    SCOPED_TRACE("time-out");
    // Counts only once every detached process was there (its pid file written) before the limit ran out.
    auto limit = kFirstLimit;
    for (int round = 0;; ++round) {
      testing::TempDir dir;
      auto output = run_shell_command(kDetaching + "sleep 300", dir.path().string(), limit);
      ASSERT_TRUE(output) << output.error();
      if (!pid_files_written(dir.path())) {
        ASSERT_LT(round, kLongerLimits) << "the detached processes never started within " << limit.count() << "s";
        limit *= 2;
        continue;
      }
      EXPECT_EQ(output->err, time_out_note(limit));
      EXPECT_EQ(output->code, -1);
      all_dead(dir.path());
      break;
    }
  }
  {
    SCOPED_TRACE("stop");
    testing::TempDir dir;
    std::stop_source stop;
    Result<CommandOutput> output;
    std::jthread runner([&] {
      output = run_shell_command(kDetaching + "sleep 300", dir.path().string(), std::chrono::seconds(300), Confinement::none, stop.get_token());
    });
    const bool written = testing::eventually([&] { return pid_files_written(dir.path()); });
    stop.request_stop();
    runner.join();
    ASSERT_TRUE(written);
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->err, "[command was stopped and killed]");
    EXPECT_EQ(output->code, -1);
    all_dead(dir.path());
  }
  EXPECT_TRUE(testing::is_alive(bystander->pid()));
}

TEST(ShellRunner, EverythingACommandStartedEndsWithItsCall) {
  // The command waits until its detached processes have written their pids, and one more holds its output pipe from
  // a session of its own; when the call returns, none of them is left.
  testing::TempDir dir;
  std::string wait_for_pids = "until";
  for (const char* name : kDetachedPids) wait_for_pids += std::string(" [ -s ") + name + " ] &&";
  wait_for_pids += " [ -s holder.pid ]; do sleep 0.01; done; ";
  const auto output = run(kDetaching + "(setsid sh -c 'echo $$ > holder.pid; exec sleep 300' &); " + wait_for_pids +
                              "echo done",
                          dir.path().string());
  EXPECT_EQ(output.out, "done\n" + kOutHeld);
  EXPECT_EQ(output.code, 0);
  ASSERT_TRUE(pid_files_written(dir.path()));
  for (const char* name : {"setsid.pid", "inner.pid", "leader.pid", "cleared.pid", "member.pid", "holder.pid"}) {
    EXPECT_FALSE(testing::is_alive(testing::as_pid(testing::read_file(dir / name)))) << name;  // already reaped
  }
}

// The kill at the limit and its note are the time-out case above; this is the limit the program uses, checked
// without waiting it out.
TEST(ShellRunner, TheDefaultLimitIsThirtySeconds) {
  EXPECT_EQ(kCommandTimeLimit, std::chrono::seconds(30));
  EXPECT_EQ(command_time_limit(), std::chrono::seconds(30)) << "no test limit is set here";
  set_test_command_time_limit(std::chrono::seconds(5));
  EXPECT_EQ(command_time_limit(), std::chrono::seconds(5));
  set_test_command_time_limit(std::nullopt);
  EXPECT_EQ(command_time_limit(), std::chrono::seconds(30));
}

TEST(ShellRunner, UsesTheFolderAsGiven) {
  testing::TempDir dir;
  // Relative: resolved against the application's own working folder, and returned as it was given.
  const std::string relative = fs::relative(dir.path(), fs::current_path()).string();
  const auto output = run("pwd -P", relative);
  EXPECT_EQ(output.out, fs::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(output.cwd, relative);

  for (const std::string& missing : {(dir / "missing").string(), std::string()}) {
    auto failed = run_shell_command("echo never", missing);
    ASSERT_FALSE(failed.has_value()) << missing;
    EXPECT_EQ(failed.error(), "Failed to spawn command: No such file or directory (os error 2)") << missing;
  }
}

TEST(ShellRunner, ConcurrentCommandsNeverHoldEachOthersPipes) {
  // Short commands are running (their pipes open) when a long one starts, and end while it still runs. The long one
  // must hold no end of their pipes: a write end would keep each of them waiting out the grace (and ending with a
  // "capture ended" note). Each shell writes down what its descriptors lead to.
  testing::TempDir dir;
  const auto wait_for = [](const std::string& file) {
    return "i=0; while [ ! -e " + file + " ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done; ";
  };
  const std::string own_pipes = "p=$(readlink /proc/$$/fd/1 /proc/$$/fd/2); echo \"$p\" > ";
  const std::string all_descriptors = "p=$(for f in /proc/$$/fd/*; do readlink \"$f\"; done); echo \"$p\" > ";
  std::vector<CommandOutput> short_ones(4);
  std::vector<std::jthread> runs;
  for (std::size_t i = 0; i < short_ones.size(); ++i) {
    const std::string name = "short" + std::to_string(i);
    runs.emplace_back([&, name, i] {
      short_ones[i] = run(own_pipes + name + ".tmp; mv " + name + ".tmp " + name + "; " + wait_for("long") +
                              "echo short; echo e >&2",
                          dir.path().string());
    });
  }
  for (std::size_t i = 0; i < short_ones.size(); ++i) {
    const auto started = dir / ("short" + std::to_string(i));
    (void)testing::eventually([&] { return fs::exists(started); });
  }
  CommandOutput long_one;
  std::jthread long_runner([&] {
    long_one = run(all_descriptors + "long.tmp; mv long.tmp long; " + wait_for("go") + "echo long", dir.path().string());
  });
  runs.clear();  // joins the short ones, which end once the long one has started
  testing::write_file(dir / "go", "");
  long_runner.join();

  for (const auto& output : short_ones) {
    EXPECT_EQ(output.out, "short\n");
    EXPECT_EQ(output.err, "e\n");
  }
  EXPECT_EQ(long_one.out, "long\n");
  const std::string held = testing::read_file(dir / "long");
  ASSERT_NE(held.find("pipe:"), std::string::npos) << held;  // its own output pipes at least
  for (std::size_t i = 0; i < short_ones.size(); ++i) {
    std::istringstream pipes(testing::read_file(dir / ("short" + std::to_string(i))));
    for (std::string pipe; std::getline(pipes, pipe);) {
      ASSERT_EQ(pipe.rfind("pipe:", 0), 0u) << pipe;
      EXPECT_EQ(held.find(pipe), std::string::npos) << pipe << " is held by\n" << held;
    }
  }
}

// Runs `cat` while this process's own standard input has a line waiting; prints what the command read.
RUVO_TEST_HELPER(shell_runner_with_input_waiting) {
  int fds[2];
  if (::pipe(fds) != 0 || ::write(fds[1], "typed by the user\n", 18) != 18 || ::dup2(fds[0], STDIN_FILENO) < 0) return 2;
  auto output = run_shell_command("cat; echo end", "/");
  if (!output) return 1;
  std::fputs(output->out.c_str(), stdout);
  return 0;
}

TEST(ShellRunner, NeverReadsTheApplicationsInput) {
  // The command-line chat reads the user's lines on standard input: a command must neither take them nor wait there.
  const auto helper = testing::run_helper("shell_runner_with_input_waiting");
  EXPECT_EQ(helper.status, 0) << helper.err;
  EXPECT_EQ(helper.out, "end\n");
}

// Runs the killing cases with a `kill` stub first on PATH; prints "never run" when the stub left no trace.
RUVO_TEST_HELPER(shell_runner_with_kill_stub) {
  const char* trace = std::getenv("RUVO_KILL_TRACE");
  if (trace == nullptr) return 2;
  for (const char* command : {"kill -9 $$", "sleep 300 & echo $!", "echo hi; sleep 300"}) {
    auto output = run_shell_command(command, "/", std::chrono::seconds(1));
    if (!output) {
      std::printf("%s failed: %s\n", command, output.error().c_str());
      return 1;
    }
  }
  std::fputs(std::filesystem::exists(trace) ? "stub ran" : "never run", stdout);
  return 0;
}

TEST(ShellRunner, NeverRunsTheKillProgram) {
  testing::TempDir dir;
  const auto stub = dir / "kill";
  const auto trace = dir / "trace";
  testing::write_file(stub, "#!/bin/sh\necho \"$@\" >> '" + trace.string() + "'\n");
  fs::permissions(stub, fs::perms::owner_all);
  platform::ProcessOptions options;
  options.env_set = {{"PATH", dir.path().string() + ":" + std::getenv("PATH")},
                     {"RUVO_KILL_TRACE", trace.string()}};
  const auto helper = testing::run_helper("shell_runner_with_kill_stub", options);
  EXPECT_EQ(helper.status, 0) << helper.err;
  EXPECT_EQ(helper.out, "never run");
  // The stub itself works: the shell runs it when asked by path.
  EXPECT_EQ(run("'" + stub.string() + "' -KILL -1; cat '" + trace.string() + "'").out, "-KILL -1\n");
}

}  // namespace
}  // namespace ruvo::terminal
