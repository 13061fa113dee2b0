// The external terminal: which emulator is chosen, where and how it starts, and that it is reaped when it ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/terminal_launcher.hpp"
#include "support/proc_state.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"

namespace ruvo::platform {
namespace {

namespace fs = std::filesystem;

// An emulator stand-in that writes down its name, working folder and argument count, then ends.
void make_stub(const fs::path& path, const fs::path& trace) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, "#!/bin/sh\n{ echo \"${0##*/}\"; pwd -P; echo \"$#\"; } > '" + trace.string() +
                                ".tmp'\nmv '" + trace.string() + ".tmp' '" + trace.string() + "'\n");
  fs::permissions(path, fs::perms::owner_all);
}

// Waits (bounded) until the stub has written its trace.
std::string wait_for_trace(const fs::path& trace) {
  (void)testing::eventually([&] { return fs::exists(trace); });
  return testing::read_file(trace);
}

TEST(TerminalLauncher, ChoosesTheUsersTerminalThenTheListInItsOrder) {
  testing::TempDir dir;
  const auto first = dir / "first";
  const auto second = dir / "second";
  const auto trace = dir / "trace";
  make_stub(first / "xterm", trace);
  make_stub(first / "mine", trace);
  make_stub(second / "konsole", trace);
  make_stub(dir / "elsewhere" / "own-term", trace);
  testing::write_file(first / "x-terminal-emulator", "#!/bin/sh\n");  // not executable: not available
  fs::create_directories(first / "gnome-terminal");                   // a folder: not available
  const std::string path = first.string() + ":" + second.string();

  struct Case {
    std::optional<std::string> preferred;
    std::string path;
    std::optional<fs::path> chosen;
  };
  const std::vector<Case> cases = {
      {"mine", path, first / "mine"},                                                  // TERMINAL first
      {(dir / "elsewhere" / "own-term").string(), path, dir / "elsewhere" / "own-term"},  // or a path of its own
      {"missing", path, second / "konsole"},  // not found: the list decides, not the folders' order
      {std::nullopt, path, second / "konsole"},
      {std::nullopt, first.string(), first / "xterm"},
      {"mine", (dir / "empty").string(), std::nullopt},
      // A relative entry names a folder only from where the program works: never searched, even where it leads
      // to a terminal.
      {"own-term", fs::relative(dir / "elsewhere", fs::current_path()).string() + ":" + (dir / "empty").string(),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preferred.value_or("(no TERMINAL)") + " on " + c.path);
    const auto found = find_terminal_emulator({c.preferred, c.path});
    ASSERT_EQ(found.has_value(), c.chosen.has_value());
    if (found) {
      EXPECT_EQ(fs::path(*found), *c.chosen);
    }
  }
}

TEST(TerminalLauncher, StartsInTheFolderWithoutArgumentsAndReapsIt) {
  testing::TempDir dir;
  testing::TempDir repo;
  const auto trace = dir / "trace";
  make_stub(dir / "bin" / "konsole", trace);

  auto pid = open_terminal(repo.path().string(), {std::nullopt, (dir / "bin").string()});
  ASSERT_TRUE(pid.has_value()) << pid.error().start_error.message();
  EXPECT_EQ(wait_for_trace(trace), "konsole\n" + fs::canonical(repo.path()).string() + "\n0\n");
  // Ended and reaped by the launcher: no zombie is left behind.
  (void)testing::eventually([&] { return !testing::process_state(*pid); });
  EXPECT_FALSE(testing::process_state(*pid).has_value()) << "state " << testing::process_state(*pid).value_or('?');
}

TEST(TerminalLauncher, TellsNoneFoundFromAFailedStart) {
  testing::TempDir dir;
  auto none = open_terminal(dir.path().string(), {std::nullopt, (dir / "empty").string()});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().none_found());

  // Found and executable, but it cannot run: its interpreter does not exist.
  testing::write_file(dir / "broken", "#!/no/such/interpreter\n");
  fs::permissions(dir / "broken", fs::perms::owner_all);
  auto broken = open_terminal(dir.path().string(), {(dir / "broken").string(), "/nonexistent"});
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(broken.error().none_found());
  EXPECT_EQ(broken.error().start_error.value(), ENOENT);
}

}  // namespace
}  // namespace ruvo::platform
