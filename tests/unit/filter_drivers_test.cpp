// Content filter drivers (filter.<name>.clean / smudge, as Git LFS configures them): status, staging, commits and
// discards agree with git's own results.
#include "git/filter_drivers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <stop_token>
#include <string>
#include <thread>

#include "open_project_fixture.hpp"
#include "runtime/fifo_mutex.hpp"
#include "support/eventually.hpp"
#include "support/peak_memory.hpp"
#include "support/test_env.hpp"

namespace ruvo::testing {
namespace {

TEST(FilterCommand, PercentFBecomesTheShellQuotedPath) {
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"git-lfs clean -- %f", "a b.dat"}, "git-lfs clean -- 'a b.dat'"},
      {{"x %f %f", "it's"}, "x 'it'\\''s' 'it'\\''s'"},
      {{"tr %s %% %", "f"}, "tr %s %% %"},
      {{"keep %F", "f"}, "keep %F"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(git::filter_command_for(input.first, input.second), expected) << input.first;
  }
}

class FilterDrivers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stored upper-case, checked out lower-case; the path reaches the clean command through %f.
    repo_.git({"config", "filter.up.clean", "tr a-z A-Z"});
    repo_.git({"config", "filter.up.smudge", "tr A-Z a-z"});
    repo_.git({"config", "filter.up.required", "true"});
    repo_.git({"config", "filter.named.clean", "printf '%s:' %f; cat"});
    repo_.write(".gitattributes", "*.dat filter=up\n*.nam filter=named\n*.p filter=proc\n");
    repo_.write("f.dat", "hello\n");
    repo_.write("it's here.nam", "x\n");
    repo_.commit_all("base");
  }
  std::string git_status() const { return repo_.git({"status", "--porcelain"}); }
  std::string our_status() const {
    auto status = project_.call("get_status", Json::object());
    return status ? status->dump() : status.error();
  }

  TestRepo repo_;
  OpenProject project_{repo_};
};

TEST_F(FilterDrivers, StatusStagingCommitAndDiscardMatchGit) {
  EXPECT_EQ(repo_.git({"cat-file", "-p", "HEAD:f.dat"}), "HELLO\n");
  EXPECT_EQ(repo_.git({"cat-file", "-p", "HEAD:it's here.nam"}), "it's here.nam:x\n");
  // Unchanged but touched (stat data differs): the content is compared through the filter.
  std::filesystem::last_write_time(repo_.path() / "f.dat", std::filesystem::file_time_type::clock::now() +
                                                               std::chrono::hours(1));
  std::filesystem::last_write_time(repo_.path() / "it's here.nam",
                                   std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_EQ(git_status(), "");
  EXPECT_EQ(our_status(), "[]");

  // Staged and committed blobs are the ones `git add` makes.
  repo_.write("f.dat", "hello world\n");
  repo_.write("it's here.nam", "y\n");
  ASSERT_EQ(outcome(project_.call("stage_files", Json{{"paths", {"f.dat", "it's here.nam"}}})), "ok");
  EXPECT_EQ(repo_.git({"cat-file", "-p", ":f.dat"}), "HELLO WORLD\n");
  EXPECT_EQ(repo_.git({"cat-file", "-p", ":it's here.nam"}), "it's here.nam:y\n");
  EXPECT_EQ(repo_.git({"hash-object", "f.dat"}), repo_.git({"rev-parse", ":f.dat"}));
  EXPECT_EQ(git_status(), "M  f.dat\nM  \"it's here.nam\"\n");
  auto made = project_.call("commit", Json{{"message", "filtered"}});
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(repo_.git({"cat-file", "-p", "HEAD:f.dat"}), "HELLO WORLD\n");
  EXPECT_EQ(git_status(), "");
  EXPECT_EQ(our_status(), "[]");

  // Discarding writes the smudged content.
  repo_.write("f.dat", "changed\n");
  ASSERT_EQ(outcome(project_.call("discard_changes", Json{{"paths", {"f.dat"}}})), "ok");
  EXPECT_EQ(repo_.read("f.dat"), "hello world\n");
  EXPECT_EQ(git_status(), "");
}

TEST_F(FilterDrivers, RequiredDriverWithOnlyTheLongRunningProtocolIsRefused) {
  repo_.git({"config", "filter.proc.process", "some-filter-process"});
  repo_.git({"config", "filter.proc.required", "true"});
  repo_.write("a.p", "secret content\n");
  EXPECT_EQ(outcome(project_.call("stage_files", Json{{"paths", {"a.p"}}})),
            "a.p needs the 'proc' filter, which cannot be run here; stage it from a terminal");
  EXPECT_EQ(repo_.git({"ls-files", "--", "a.p"}), "");
}

TEST_F(FilterDrivers, GitLfsStoresThePointerNeverTheFile) {
  if (run_command({"git", "lfs", "version"}).status != 0) GTEST_SKIP() << "git-lfs is not installed";
  repo_.git({"lfs", "install", "--local", "--skip-repo"});
  repo_.write(".gitattributes", repo_.read(".gitattributes") + "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  const std::string content(4096, 'z');
  repo_.write("big.bin", content);
  ASSERT_EQ(outcome(project_.call("stage_files", Json{{"paths", {".gitattributes", "big.bin"}}})), "ok");
  auto made = project_.call("commit", Json{{"message", "lfs"}});
  ASSERT_TRUE(made.has_value()) << made.error();
  const std::string stored = repo_.git({"cat-file", "-p", "HEAD:big.bin"});
  EXPECT_TRUE(stored.starts_with("version https://git-lfs.github.com/spec/v1\n")) << stored.substr(0, 80);
  EXPECT_EQ(stored.find("zzzz"), std::string::npos);
  EXPECT_EQ(repo_.git({"hash-object", "big.bin"}), repo_.git({"rev-parse", "HEAD:big.bin"}));
  EXPECT_EQ(git_status(), "");
  EXPECT_EQ(our_status(), "[]");
}

// A required clean command that fails refuses the working diff of its file, as git's diff refuses it, whether the
// file's size changed (its content is read for the patch) or not (it is hashed to tell whether it changed). The
// file and the index stay as they were.
TEST_F(FilterDrivers, AFailingCleanCommandRefusesTheWorkingDiffAsGitDoes) {
  repo_.git({"config", "filter.up.clean", "false"});
  for (const char* content : {"hello there\n", "jello\n"}) {
    SCOPED_TRACE(content);
    repo_.write("f.dat", content);
    const auto by_git = repo_.try_git({"diff", "--", "f.dat"});
    EXPECT_NE(by_git.status, 0);
    EXPECT_NE(by_git.err.find("clean filter 'up' failed"), std::string::npos) << by_git.err;
    const std::string index = repo_.git({"ls-files", "-s"});
    for (const Json& path : {Json("f.dat"), Json(nullptr)}) {
      EXPECT_EQ(outcome(project_.call("get_working_diff", Json{{"staged", false}, {"path", path}})),
                "The 'up' filter failed for f.dat");
    }
    EXPECT_EQ(repo_.read("f.dat"), content);
    EXPECT_EQ(repo_.git({"ls-files", "-s"}), index);
  }
}

// Sets the driver limits for one test and puts the previous ones back.
class LimitsForTest {
 public:
  explicit LimitsForTest(git::FilterLimits limits) : saved_(git::filter_limits()) { git::set_filter_limits(limits); }
  ~LimitsForTest() { git::set_filter_limits(saved_); }

 private:
  git::FilterLimits saved_;
};

TEST_F(FilterDrivers, ADriverThatNeverEndsIsKilledAtTheTimeLimitOrOnStop) {
  // The driver says by a file that it runs, so the stop below comes while it does.
  const auto running = repo_.path() / ".git" / "hang-running";
  repo_.git({"config", "filter.hang.clean", ": > '" + running.string() + "'; exec sleep 600"});
  repo_.write(".gitattributes", repo_.read(".gitattributes") + "*.hang filter=hang\n");
  repo_.write("h.hang", "content\n");
  {
    LimitsForTest limits({.timeout = std::chrono::milliseconds(300)});
    EXPECT_EQ(outcome(project_.call("stage_files", Json{{"paths", {"h.hang"}}})),
              "The 'hang' filter did not finish for h.hang within 1 second");
  }
  {
    std::stop_source shutdown;
    LimitsForTest limits({.stop = shutdown.get_token()});
    std::filesystem::remove(running);
    std::jthread stopper([&] {
      (void)eventually([&] { return std::filesystem::exists(running); });
      shutdown.request_stop();
    });
    EXPECT_EQ(outcome(project_.call("stage_files", Json{{"paths", {"h.hang"}}})),
              "The 'hang' filter was stopped before it finished h.hang");
  }
  EXPECT_FALSE(std::filesystem::exists(repo_.path() / ".git/index.lock"));
  EXPECT_EQ(repo_.git({"ls-files", "--", "h.hang"}), "");
}

// A command's time limit runs out once: the status's fallback (after the refresh failed) does not start the
// endless driver again.
TEST_F(FilterDrivers, AStatusSpendsOneTimeLimitOnADriverThatNeverEnds) {
  TempDir logs;
  const std::string log = (logs / "runs").string();
  repo_.write("h.hang", "content\n");
  repo_.write(".gitattributes", repo_.read(".gitattributes") + "*.hang filter=hang\n");
  repo_.commit_all("hang");
  repo_.git({"config", "filter.hang.clean", "echo run >> '" + log + "'; sleep 600"});
  // Touched: the content must be compared through the drivers, f.dat's ('up') before h.hang's; once the limit ran
  // out, the status answers with the driver that used it up.
  for (const char* name : {"h.hang", "f.dat"}) {
    std::filesystem::last_write_time(repo_.path() / name,
                                     std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  }
  // The case counts once the driver had started (and logged its run) before the limit ran out; a machine too busy
  // for that runs it again with twice the limit, a few times.
  std::chrono::milliseconds limit(300);
  for (int round = 0;; ++round) {
    std::filesystem::remove(log);
    std::string status;
    {
      LimitsForTest limits({.timeout = limit});
      status = our_status();
    }
    if (!std::filesystem::exists(log) && round < 5) {
      limit *= 2;
      continue;
    }
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
    EXPECT_EQ(status, "The 'hang' filter did not finish for h.hang within " + std::to_string(seconds) +
                          (seconds == 1 ? " second" : " seconds"));
    EXPECT_EQ(read_file(log), "run\n");
    break;
  }
}

// A status stuck on a driver that never ends holds up no other reading command: the branch list answers while the
// status still waits, and the status answers once the driver is stopped.
TEST_F(FilterDrivers, AStatusStuckOnADriverHoldsUpNoOtherReader) {
  TempDir scratch;
  const auto started = scratch / "started";
  repo_.write("h.hang", "content\n");
  repo_.write(".gitattributes", repo_.read(".gitattributes") + "*.hang filter=hang\n");
  repo_.commit_all("hang");
  repo_.git({"config", "filter.hang.clean", "touch '" + started.string() + "'; sleep 600"});
  // Both files' content is compared through their drivers: f.dat's ('up') before h.hang's. Once stopped, the status
  // answers with the driver that was stopped, not with one a second reading would start.
  for (const char* name : {"h.hang", "f.dat"}) {
    std::filesystem::last_write_time(repo_.path() / name,
                                     std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  }
  std::stop_source stop;
  LimitsForTest limits({.stop = stop.get_token()});
  auto status = std::async(std::launch::async, [&] { return outcome(project_.call("get_status", Json::object())); });
  // Waits for the state; the bound only ends a test whose state never comes.
  const auto watchdog = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < watchdog) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(started));

  auto branches = std::async(std::launch::async, [&] { return project_.call("get_branches", Json::object()); });
  const bool answered = branches.wait_until(watchdog) == std::future_status::ready;
  EXPECT_NE(status.wait_for(std::chrono::seconds(0)), std::future_status::ready);  // still stuck meanwhile
  stop.request_stop();
  EXPECT_TRUE(answered) << "get_branches waited behind the stuck status";
  const auto listed = branches.get();
  EXPECT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(status.get(), "The 'hang' filter was stopped before it finished h.hang");
}

// A working diff stuck on a driver that never ends (the text of an untracked file, which git's commit never reads)
// holds up no writer past the limit (none here): a commit sent meanwhile answers while the diff still waits.
TEST_F(FilterDrivers, ADiffStuckOnADriverHoldsUpNoWriter) {
  TempDir scratch;
  const auto started = scratch / "started";
  repo_.write(".gitattributes", repo_.read(".gitattributes") + "*.hang filter=hang\n");
  repo_.commit_all("hang");
  repo_.git({"config", "filter.hang.clean", "touch '" + started.string() + "'; sleep 600"});
  repo_.write("u.hang", "content\n");
  repo_.write("f.dat", "changed\n");
  repo_.git({"add", "f.dat"});
  std::stop_source stop;
  LimitsForTest limits({.stop = stop.get_token()});
  auto& lock = *shared_app_state()->operation_lock;
  lock.let_writers_pass_readers_after(std::chrono::seconds(0));
  struct Restore {
    runtime::FifoMutex& lock;
    ~Restore() { lock.let_writers_pass_readers_after(app::AppState::kStuckCommandLimit); }
  } restore{lock};

  auto diff = std::async(std::launch::async, [&] {
    auto answer = project_.call("get_working_diff", Json{{"staged", false}});
    return answer ? answer->dump() : answer.error();
  });
  // Waits for the state; the bound only ends a test whose state never comes.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }));
  auto commit = std::async(std::launch::async, [&] { return project_.call("commit", Json{{"message", "beside"}}); });
  const bool answered = commit.wait_for(kHangGuard) == std::future_status::ready;
  EXPECT_NE(diff.wait_for(std::chrono::seconds(0)), std::future_status::ready);  // still stuck meanwhile
  stop.request_stop();
  EXPECT_TRUE(answered) << "the commit waited behind the stuck diff";
  const auto committed = commit.get();
  EXPECT_TRUE(committed.has_value()) << committed.error();
  EXPECT_EQ(repo_.git({"log", "-1", "--format=%s"}), "beside\n");
  EXPECT_EQ(diff.get(), "The 'hang' filter was stopped before it finished u.hang");
}

TEST_F(FilterDrivers, CleanOutputPastTheLimitIsRefusedWithoutHoldingIt) {
  // 1 GiB for an 8-byte file.
  repo_.git({"config", "filter.flood.clean", "head -c 1073741824 /dev/zero"});
  repo_.write(".gitattributes", repo_.read(".gitattributes") + "*.flood filter=flood\n");
  repo_.write("f.flood", "content\n");
  PeakMemoryGrowth growth;
  EXPECT_EQ(outcome(project_.call("stage_files", Json{{"paths", {"f.flood"}}})),
            "The 'flood' filter produced more than 64 MiB for f.flood; stage it from a terminal");
  std::cout << "peak memory growth staging a 1 GiB clean output: " << (growth.bytes() >> 20) << " MiB\n";
  EXPECT_LT(growth.bytes(), std::uint64_t{100} << 20);
  EXPECT_FALSE(std::filesystem::exists(repo_.path() / ".git/index.lock"));
  EXPECT_EQ(repo_.git({"ls-files", "--", "f.flood"}), "");
}

TEST_F(FilterDrivers, SmudgeOutputPastTheLimitStreamsToTheWorkTree) {
  // Each stored byte becomes 1000 in the work tree: far past a limit of 1 KiB.
  repo_.git({"config", "filter.wide.smudge", "cat >/dev/null; head -c 100000 /dev/zero | tr '\\0' w"});
  repo_.git({"config", "filter.wide.clean", "head -c 100"});
  repo_.write(".gitattributes", repo_.read(".gitattributes") + "*.wide filter=wide\n");
  repo_.commit_all("attributes");
  repo_.write("w.wide", std::string(100, 'w'));
  repo_.commit_all("wide");
  repo_.write("w.wide", "changed\n");
  LimitsForTest limits({.clean_output_limit = 1024});
  ASSERT_EQ(outcome(project_.call("discard_changes", Json{{"paths", {"w.wide"}}})), "ok");
  EXPECT_EQ(repo_.read("w.wide"), std::string(100000, 'w'));
}

}  // namespace
}  // namespace ruvo::testing
