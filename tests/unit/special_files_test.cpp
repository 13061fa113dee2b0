// Commands that meet a FIFO (or another file that is neither a regular file nor a link) where they expect a file
// answer at once with a sentence and leave no index lock: libgit2 would open it and wait for a writer for ever,
// holding the operation lock that every later repository command queues behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "open_project_fixture.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"

namespace ruvo::testing {
namespace {

namespace fs = std::filesystem;

// Runs the command, and when it has not answered within the hang guard lets whatever waits on the FIFO go (a writer
// and a reader that leave at once) so that the test fails instead of hanging.
std::string answer_within_seconds(const std::function<std::string()>& command, const fs::path& fifo) {
  auto running = std::async(std::launch::async, command);
  if (running.wait_for(ruvo::testing::kHangGuard) == std::future_status::ready) return running.get();
  while (running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    for (const int flags : {O_WRONLY | O_NONBLOCK, O_RDONLY | O_NONBLOCK}) {
      const int fd = ::open(fifo.c_str(), flags | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  ADD_FAILURE() << "the command waited on the FIFO";
  return running.get();
}

TEST(SpecialFiles, CommandsRefuseAFifoInsteadOfWaitingOnIt) {
  struct Case {
    const char* what;
    const char* fifo;       // made after the base commit
    const char* command;
    Json args;
    std::string expected;
  };
  const Case cases[] = {
      {"staging an untracked FIFO", "pipe", "stage_files", Json{{"paths", {"pipe"}}}, "pipe is not a regular file"},
      {"staging a FIFO that replaced a tracked file", "tracked.txt", "stage_files", Json{{"paths", {"tracked.txt"}}},
       "tracked.txt is not a regular file"},
      {"staging the folder of a FIFO that replaced a tracked file", "dir/inner.txt", "stage_files",
       Json{{"paths", {"dir"}}}, "dir/inner.txt is not a regular file"},
      {"stashing beside a FIFO that replaced a tracked file", "tracked.txt", "stash_push",
       Json{{"includeUntracked", true}, {"includeIgnored", false}}, "tracked.txt is not a regular file"},
      {"discarding a FIFO that replaced a tracked file", "tracked.txt", "discard_changes",
       Json{{"paths", {"tracked.txt"}}}, "tracked.txt is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestRepo repo;
    repo.write("tracked.txt", "kept\n");
    repo.write("dir/inner.txt", "inner\n");
    repo.commit_all("base");
    repo.write("untracked.txt", "new\n");
    OpenProject project(repo);
    const fs::path fifo = repo.path() / c.fifo;
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const std::string answer =
        answer_within_seconds([&] { return outcome(project.call(c.command, c.args)); }, fifo);
    EXPECT_EQ(answer, c.expected);
    EXPECT_FALSE(fs::exists(repo.path() / ".git/index.lock"));
    // Nothing was staged or lost.
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
  }
}

}  // namespace
}  // namespace ruvo::testing
