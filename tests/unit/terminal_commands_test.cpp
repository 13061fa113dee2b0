// The terminal panel's commands through the real dispatcher: argument checks, the optional guard, the folder a
// command runs in, the operation lock left before the shell starts, and the external terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "git/git_manager.hpp"
#include "runtime/fifo_mutex.hpp"
#include "commands/dispatcher.hpp"
#include "open_project_fixture.hpp"
#include "support/helper_process.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"

namespace ruvo::commands {
namespace {

namespace fs = std::filesystem;

using testing::open_in;
using testing::repository_only_state;
using testing::outcome;

void expect_no_lock_held(app::AppState& state) {
  EXPECT_EQ(state.operation_lock->pending(), 0u);
  ASSERT_TRUE(state.git_manager->mutex.try_lock());
  state.git_manager->mutex.unlock();
}

TEST(RunInTerminal, RefusesABlankCommandBeforeAnythingElseAndRunsOthersAsGiven) {
  testing::TempDir elsewhere;
  auto state = repository_only_state();
  Dispatcher dispatcher(state);
  // The guard would refuse these (nothing is open): blank is answered first.
  for (const std::string blank : {"", " \t\n ", "\xE3\x80\x80\xC2\xA0"}) {  // also Unicode white space
    EXPECT_EQ(outcome(dispatcher.invoke("run_in_terminal", {{"command", blank}, {"expectedRepo", elsewhere.path()}})),
              "Empty command");
  }
  EXPECT_EQ(outcome(dispatcher.invoke("run_in_terminal", {{"cwd", "/"}})),
            "invalid args `command` for command `run_in_terminal`: command run_in_terminal missing required key command");

  // Surrounding white space reaches the shell unchanged.
  const std::string line = "  tr '\\0' '|' < /proc/$$/cmdline \n";
  auto ran = dispatcher.invoke("run_in_terminal", {{"command", line}, {"cwd", "/"}});
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ((*ran)["stdout"], "sh|-c|" + line + "|");
}

TEST(RunInTerminal, SettlesTheFolderAndPassesTheGuardOnlyWhenAsked) {
  testing::TestRepo repo;
  testing::TestRepo other;
  testing::TempDir folder;
  auto state = repository_only_state();
  Dispatcher dispatcher(state);
  const std::string repo_path = repo.path().string();
  const std::string repo_real = fs::canonical(repo.path()).string();
  const std::string folder_path = folder.path().string();
  const std::string folder_real = fs::canonical(folder.path()).string();
  const std::string no_repo = "No repository loaded: pass an explicit cwd or open a repository first";
  const auto answer = [&](const std::string& pwd, const std::string& cwd) {
    return Json{{"stdout", pwd + "\n"}, {"stderr", ""}, {"code", 0}, {"cwd", cwd}}.dump();
  };

  struct Case {
    bool repository_open;
    Json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Nothing open: a given folder still runs; without one there is nowhere to run; the guard refuses.
      {false, {{"cwd", folder_path}}, answer(folder_real, folder_path)},
      {false, Json::object(), no_repo},
      {false, {{"cwd", folder_path}, {"expectedRepo", repo_path}}, "No repository is open"},
      // Open: the repository (as the engine holds it) is the default folder, with or without the guard; the guard's
      // refusals are unchanged.
      {true, {{"expectedRepo", repo_path}}, answer(repo_real, repo.workdir())},
      {true, Json::object(), answer(repo_real, repo.workdir())},
      {true, {{"cwd", folder_path}, {"expectedRepo", repo_path}}, answer(folder_real, folder_path)},
      {true, {{"expectedRepo", other.path().string()}}, "Operation cancelled because the active repository changed"},
      {true, {{"cwd", folder_path + "/missing"}}, "Failed to spawn command: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    if (c.repository_open) {
      ASSERT_TRUE(open_in(*state, repo_path));
    }
    Json args = c.args;
    args["command"] = "pwd -P";
    EXPECT_EQ(outcome(dispatcher.invoke("run_in_terminal", args)), c.expected);
    expect_no_lock_held(*state);
  }
}

TEST(RunInTerminal, LeavesTheOperationLockBeforeTheShellStarts) {
  testing::TestRepo repo;
  testing::TempDir dir;
  auto state = repository_only_state();
  ASSERT_TRUE(open_in(*state, repo.path().string()));
  Dispatcher dispatcher(state);
  const Json guarded = {{"expectedRepo", repo.path().string()}};

  // The command waits for a file that is written only after get_status has answered: had it kept the lock,
  // get_status would wait until the command gave up, and "released" would never be printed.
  JsonResult running;
  std::jthread command([&] {
    Json args = guarded;
    args["cwd"] = dir.path().string();
    args["command"] = ": > started; i=0; while [ ! -e go ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done; "
                      "[ -e go ] && echo released";
    running = dispatcher.invoke("run_in_terminal", args);
  });
  EXPECT_TRUE(testing::eventually([&] { return fs::exists(dir / "started"); }));
  EXPECT_EQ(outcome(dispatcher.invoke("get_status", guarded)), "[]");
  testing::write_file(dir / "go", "");
  command.join();
  ASSERT_TRUE(running.has_value()) << running.error();
  EXPECT_EQ((*running)["stdout"], "released\n");
  expect_no_lock_held(*state);
}

// Opens the repository named by RUVO_TEST_REPO and calls open_external_terminal for it in this process, whose
// TERMINAL and PATH the test chose; prints the answer.
RUVO_TEST_HELPER(open_external_terminal_for_repo) {
  const char* repo = std::getenv("RUVO_TEST_REPO");
  auto state = repository_only_state();
  if (repo == nullptr || !open_in(*state, repo)) return 2;
  Dispatcher dispatcher(state);
  std::fputs(outcome(dispatcher.invoke("open_external_terminal", {{"expectedRepo", repo}})).c_str(), stdout);
  return 0;
}

TEST(OpenExternalTerminal, StartsTheChosenTerminalInTheRepository) {
  testing::TestRepo repo;
  testing::TempDir dir;
  const auto trace = dir / "trace";
  for (const char* stub : {"own/mine", "bin/konsole", "bin/xterm"}) {
    fs::create_directories((dir / stub).parent_path());
    testing::write_file(dir / stub, "#!/bin/sh\n{ echo \"${0##*/}\"; pwd -P; } > '" + trace.string() + ".tmp'\nmv '" +
                                        trace.string() + ".tmp' '" + trace.string() + "'\n");
    fs::permissions(dir / stub, fs::perms::owner_all);
  }
  fs::create_directories(dir / "empty");
  const std::string system_path = "/usr/bin:/bin";

  struct Case {
    std::optional<std::string> terminal;
    std::string path;
    std::string answer;
    std::string started;  // the stub that ran, empty for none
  };
  const std::vector<Case> cases = {
      {(dir / "own/mine").string(), system_path, "ok", "mine"},
      {std::nullopt, (dir / "bin").string() + ":" + system_path, "ok", "konsole"},
      {std::nullopt, (dir / "empty").string(), "Could not open Terminal: no terminal emulator found (set TERMINAL)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.terminal.value_or("(no TERMINAL)") + " on " + c.path);
    fs::remove(trace);
    platform::ProcessOptions options;
    options.env_set = {{"RUVO_TEST_REPO", repo.path().string()}, {"PATH", c.path}};
    if (c.terminal) {
      options.env_set.emplace_back("TERMINAL", *c.terminal);
    } else {
      options.env_remove = {"TERMINAL"};
    }
    const auto helper = testing::run_helper("open_external_terminal_for_repo", options);
    EXPECT_EQ(helper.status, 0) << helper.err;
    EXPECT_EQ(helper.out, c.answer);
    if (c.started.empty()) continue;
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(trace); }));
    EXPECT_EQ(testing::read_file(trace), c.started + "\n" + fs::canonical(repo.path()).string() + "\n");
  }
}

TEST(OpenExternalTerminal, NeedsTheRepositorysIdentity) {
  testing::TestRepo repo;
  auto state = repository_only_state();
  ASSERT_TRUE(open_in(*state, repo.path().string()));
  Dispatcher dispatcher(state);
  EXPECT_EQ(outcome(dispatcher.invoke("open_external_terminal", Json::object())),
            "Repository identity is required for this operation");
  expect_no_lock_held(*state);
}

}  // namespace
}  // namespace ruvo::commands
