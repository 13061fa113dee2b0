/*
 * Drives the commands that open, close, create and unwatch projects through the dispatcher,
 * against real Git repositories in temporary folders. The tests look past the answers at the
 * shared application state: the repository held by the Git manager, the root of the file service
 * and the file watcher, which have to change together or stay as they were. Calls are answered in
 * place, except in the queueing test, which starts them on the pool while it holds the operation
 * lock and waits for the switch counter between them, so that their order is fixed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include "app/app_state.hpp"
#include "git/git_manager.hpp"
#include "files/file_service.hpp"
#include "fs_watcher/file_watcher.hpp"
#include "runtime/fifo_mutex.hpp"
#include "commands/dispatcher.hpp"
#include "ai/python_bridge.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_env.hpp"
#include "base/result.hpp"

namespace ruvo::commands {
namespace {

namespace fs = std::filesystem;
using ruvo::testing::TempDir;
using ruvo::testing::TestRepo;

class ProjectSession : public ::testing::Test {
 protected:
  JsonResult call(const std::string& name, const Json& args) { return dispatcher_.invoke(name, args, sink_); }
  std::optional<std::string> open_path() { return state_->git_manager->value.current_repo_path(); }

  // Starts a call on the pool; the future holds its answer.
  std::future<CommandResult> start(const std::string& name, const Json& args) {
    // Shared with the callback, because this function returns before the answer arrives and the
    // promise must live until then.
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    EXPECT_TRUE(dispatcher_.invoke_async(name, args, sink_, [promise](CommandResult r) { promise->set_value(std::move(r)); }));
    return future;
  }
  void wait_for_generation(std::uint64_t value) {
    (void)testing::eventually([&] { return state_->switch_generation->load() >= value; });
    // The result of the poll is dropped because the counter is loaded again here, and a failure
    // then prints both values.
    ASSERT_GE(state_->switch_generation->load(), value);
  }

  // Members are built in the order they are declared, so state_ has to stand before dispatcher_,
  // which is given it. GoogleTest makes a new fixture object for each test, so no project stays
  // open from one to the next.
  std::shared_ptr<app::AppState> state_ = app::AppState::create();
  Dispatcher dispatcher_{state_};
  std::shared_ptr<platform::RecordingEventSink> sink_ = std::make_shared<platform::RecordingEventSink>();
};

TEST_F(ProjectSession, OpensTheTopOfTheWorkTreeWithItsBranch) {
  TestRepo repo;
  repo.write("src/a.txt", "a\n");
  repo.commit_all("first");
  TempDir links;
  fs::create_directory_symlink(repo.path(), links / "link");

  // A folder inside the work tree, a link to its top and the same link with a trailing slash lead
  // to one project. The answer holds the resolved top folder and its name, not "src" or "link".
  for (const auto& opened : {repo.path() / "src", links / "link", links.path() / "link/"}) {
    auto result = call("initialize_project", Json{{"path", opened.string()}});
    ASSERT_TRUE(result.has_value()) << result.error();
    const std::string canonical = fs::canonical(repo.path()).string();
    EXPECT_EQ(result->dump(), Json({{"path", canonical}, {"name", repo.path().filename().string()}, {"git_branch", "main"}}).dump());
  }
  EXPECT_EQ(open_path(), repo.workdir());
  EXPECT_EQ(state_->file_service->project_root(), fs::path(fs::canonical(repo.path())));
}

TEST_F(ProjectSession, BranchLabels) {
  TestRepo detached;
  detached.write("a", "1");
  const auto id = detached.commit_all("one");
  detached.git({"checkout", "-q", "--detach"});
  auto result = call("initialize_project", Json{{"path", detached.path().string()}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ((*result)["git_branch"], "detached @ " + id.substr(0, 7));

  // This repository has no commit yet, so the label can come only from the name HEAD points to.
  TestRepo unborn("feature/x");
  result = call("initialize_project", Json{{"path", unborn.path().string()}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ((*result)["git_branch"], "feature/x");

  TestRepo elsewhere;
  // HEAD now names a reference outside refs/heads, so there is no branch to show and the label is
  // null, though the project opens.
  elsewhere.git({"symbolic-ref", "HEAD", "refs/other/x"});
  result = call("initialize_project", Json{{"path", elsewhere.path().string()}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE((*result)["git_branch"].is_null());

  // A branch name that is not UTF-8 cannot be shown: the label is null, the project opens.
  TestRepo bytes;
  bytes.write("a", "1");
  bytes.commit_all("one");
  bytes.git({"checkout", "-q", "-b", "caf\xff"});
  result = call("initialize_project", Json{{"path", bytes.path().string()}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE((*result)["git_branch"].is_null());
}

TEST_F(ProjectSession, FailuresKeepThePreviousProject) {
  TestRepo repo;
  ASSERT_TRUE(call("initialize_project", Json{{"path", repo.path().string()}}).has_value());

  TempDir dir;
  auto missing = call("initialize_project", Json{{"path", (dir / "gone").string()}});
  EXPECT_EQ(missing.error(), "Path does not exist");

  ruvo::testing::run_command({"git", "init", "-q", "--bare", (dir / "bare.git").string()});
  auto bare = call("initialize_project", Json{{"path", (dir / "bare.git").string()}});
  EXPECT_EQ(bare.error(),
            "Bare repositories have no working tree to open in Ruvo Vevudo. Open a checkout or create a linked worktree first.");

  auto outside = call("initialize_project", Json{{"path", dir.path().string()}});
  ASSERT_FALSE(outside.has_value());
  EXPECT_NE(outside.error().find("; class=Repository (6); code=NotFound (-3)"), std::string::npos) << outside.error();
  EXPECT_EQ(open_path(), repo.workdir());
}

// The engine opens the new repository before the watcher is asked, so a refusal has to be undone
// by opening the earlier one again, or by closing if none was open. The file root must end up
// where it was.
TEST_F(ProjectSession, AWatchRefusalRollsBackTheEngine) {
  const std::string refused = "Failed to create file watcher";
  auto refusing_watcher = [] {
    auto config = fs_watcher::default_watcher_config();
    config.platform = [](platform::FsWatchHandler, platform::FsFolderFilter)
        -> ruvo::Result<std::unique_ptr<platform::DirectoryWatcher>, std::string> { return std::unexpected("no watches left"); };
    return std::make_unique<fs_watcher::FileWatcher>(std::move(config));
  };
  struct Case {
    const char* name;
    bool previous;          // a project was open before
    bool previous_deleted;  // and its folder is gone, so it cannot be reopened
  };
  for (const Case c : {Case{"nothing open before", false, false}, Case{"previous project reopened", true, false},
                       Case{"previous project gone", true, true}}) {
    TempDir parent;
    ruvo::testing::run_command({"git", "init", "-q", (parent / "previous").string()});
    ruvo::testing::run_command({"git", "init", "-q", (parent / "next").string()});
    state_->git_manager->value.close_repository();
    std::optional<std::string> previous_path;
    if (c.previous) {
      ASSERT_TRUE(call("initialize_project", Json{{"path", (parent / "previous").string()}}).has_value()) << c.name;
      previous_path = open_path();
    }
    const auto root_before = state_->file_service->project_root();
    if (c.previous_deleted) fs::remove_all(parent / "previous");
    {
      std::lock_guard lock(state_->file_watcher->mutex);
      state_->file_watcher->value = refusing_watcher();
    }

    auto answer = call("initialize_project", Json{{"path", (parent / "next").string()}});
    ASSERT_FALSE(answer.has_value()) << c.name;
    if (c.previous_deleted) {
      // Here the rollback fails too, so the answer must carry both reasons: why the new repository
      // could not be watched and, after it, why the earlier one could not be reopened. The text of
      // the second reason is not compared.
      EXPECT_TRUE(answer.error().starts_with("Could not watch the new repository: " + refused +
                                             ". Could not restore the previous repository: "))
          << c.name << ": " << answer.error();
    } else {
      EXPECT_EQ(answer.error(), refused) << c.name;
      // With nothing open before, previous_path is empty, so the same line then checks that the
      // new repository was closed again.
      EXPECT_EQ(open_path(), previous_path) << c.name;
    }
    EXPECT_EQ(state_->file_service->project_root(), root_before) << c.name;
    std::lock_guard lock(state_->file_watcher->mutex);
    state_->file_watcher->value = std::make_unique<fs_watcher::FileWatcher>(fs_watcher::default_watcher_config());
  }
}

// Each request takes a ticket from the switch counter before it waits for the operation lock, and
// gives up if the counter has moved on by the time it gets the lock. Here the first call holds
// ticket 1 while the counter stands at 2, so only the second one opens its repository.
TEST_F(ProjectSession, OnlyTheNewestQueuedSwitchProceeds) {
  TestRepo first;
  TestRepo second;
  // Holding the lock keeps both calls queued, and the waits in between fix which of them is the
  // newer one.
  auto held = state_->operation_lock->lock();
  auto a = start("initialize_project", Json{{"path", first.path().string()}});
  wait_for_generation(1);
  auto b = start("initialize_project", Json{{"path", second.path().string()}});
  wait_for_generation(2);
  held.release();
  EXPECT_EQ(a.get().error(), "Repository switch superseded by a newer request");
  auto opened = b.get();
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(open_path(), second.workdir());

  // A close overtaken by a switch is superseded too.
  held = state_->operation_lock->lock();
  auto close = start("close_project", Json{{"expectedPath", second.path().string()}});
  wait_for_generation(3);
  auto reopen = start("initialize_project", Json{{"path", first.path().string()}});
  wait_for_generation(4);
  held.release();
  EXPECT_EQ(close.get().error(), "Repository close superseded by a newer request");
  ASSERT_TRUE(reopen.get().has_value());
  EXPECT_EQ(open_path(), first.workdir());
}

TEST_F(ProjectSession, CloseComparesTheExpectedPath) {
  TestRepo repo;
  TestRepo other;
  TempDir links;
  fs::create_directory_symlink(repo.path(), links / "link");

  auto nothing_open = call("close_project", Json{{"expectedPath", "/whatever"}});
  ASSERT_TRUE(nothing_open.has_value());
  EXPECT_TRUE(nothing_open->is_null());

  ASSERT_TRUE(call("initialize_project", Json{{"path", repo.path().string()}}).has_value());
  auto wrong = call("close_project", Json{{"expectedPath", other.path().string()}});
  EXPECT_EQ(wrong.error(), "Repository close cancelled because the active repository changed");
  EXPECT_EQ(open_path(), repo.workdir());

  auto closed = call("close_project", Json{{"expectedPath", (links / "link").string() + "/"}});
  ASSERT_TRUE(closed.has_value()) << closed.error();
  EXPECT_FALSE(open_path().has_value());
  EXPECT_FALSE(state_->file_service->project_root().has_value());
}

TEST_F(ProjectSession, CloseWithNothingOpenOnlyClearsTheFileRoot) {
  // Sets the file root without opening a repository, a state in which the two disagree. Close must
  // still clear the root, although the expected path does not match it.
  state_->file_service->set_project_root("/left/over");
  auto closed = call("close_project", Json{{"expectedPath", "/whatever"}});
  ASSERT_TRUE(closed.has_value()) << closed.error();
  EXPECT_FALSE(state_->file_service->project_root().has_value());
}

TEST_F(ProjectSession, CloseComparesUnresolvablePathsByComponents) {
  // The open folder was deleted: neither path resolves, so they are compared as written.
  for (const auto& written : {std::string("{parent}/{name}"), std::string("{parent}//{name}/"),
                              std::string("{parent}/./{name}/."), std::string("{parent}/{name}/./")}) {
    TempDir parent;
    fs::create_directory(parent / "repo");
    ruvo::testing::run_command({"git", "init", "-q", (parent / "repo").string()});
    ASSERT_TRUE(call("initialize_project", Json{{"path", (parent / "repo").string()}}).has_value());
    fs::remove_all(parent / "repo");
    std::string expected = written;
    // The parent still exists and is resolved here, because the open project's path was resolved
    // when it was opened. The markers are replaced by length, 8 characters for {parent} and 6 for
    // {name}.
    expected.replace(expected.find("{parent}"), 8, fs::canonical(parent.path()).string());
    expected.replace(expected.find("{name}"), 6, "repo");
    auto closed = call("close_project", Json{{"expectedPath", expected}});
    ASSERT_TRUE(closed.has_value()) << expected << ": " << closed.error();
    EXPECT_FALSE(open_path().has_value()) << expected;
  }
  TempDir parent;
  ruvo::testing::run_command({"git", "init", "-q", (parent / "repo").string()});
  ASSERT_TRUE(call("initialize_project", Json{{"path", (parent / "repo").string()}}).has_value());
  fs::remove_all(parent / "repo");
  // Empty and "." components are dropped, but ".." is kept, since it cannot be worked out without
  // the file system when links may be involved. So "repo/../repo" differs from "repo", and the
  // project is not closed.
  EXPECT_EQ(call("close_project", Json{{"expectedPath", (parent / "repo/../repo").string()}}).error(),
            "Repository close cancelled because the active repository changed");
}

TEST_F(ProjectSession, SaturatedTicketsStillProceed) {
  TestRepo repo;
  // One more step would wrap the counter to 0. It stays at its largest value instead, so a new
  // ticket still equals the counter and neither command takes itself for superseded.
  state_->switch_generation->store(std::numeric_limits<std::uint64_t>::max());
  auto opened = call("initialize_project", Json{{"path", repo.path().string()}});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto closed = call("close_project", Json{{"expectedPath", repo.path().string()}});
  ASSERT_TRUE(closed.has_value()) << closed.error();
  EXPECT_EQ(state_->switch_generation->load(), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(ProjectSession, NamesThatAreNotUtf8AreReplaced) {
  TempDir dir;
  const fs::path root = dir / "caf\xff";
  ruvo::testing::run_command({"git", "init", "-q", root.string()});
  auto result = call("initialize_project", Json{{"path", root.string()}});
  ASSERT_TRUE(result.has_value()) << result.error();
  // The answer shows U+FFFD in place of the 0xFF byte, because JSON text has to be valid UTF-8.
  // The file service keeps the true bytes, without which the files under this folder could not be
  // found.
  EXPECT_EQ((*result)["name"], "caf\xEF\xBF\xBD");
  EXPECT_EQ((*result)["path"], (fs::canonical(dir.path()) / "caf\xEF\xBF\xBD").string());
  EXPECT_EQ(state_->file_service->project_root(), fs::canonical(root));
}

TEST_F(ProjectSession, AWatcherThatCannotStopKeepsTheProjectOpen) {
  TestRepo repo;
  TestRepo other;
  ASSERT_TRUE(call("initialize_project", Json{{"path", other.path().string()}}).has_value());
  ASSERT_TRUE(call("initialize_project", Json{{"path", repo.path().string()}}).has_value());
  // From here on the watcher cannot get the write lock on its paths. Close has to stop the watch
  // before it lets go of anything, so the repository and the file root must both still be there.
  state_->file_watcher->value->poison_member_for_tests("watched_paths");

  EXPECT_EQ(call("close_project", Json{{"expectedPath", repo.path().string()}}).error(),
            "Could not stop watching the repository: Failed to acquire write lock on watched_paths");
  EXPECT_EQ(open_path(), repo.workdir());
  EXPECT_EQ(state_->file_service->project_root(), fs::canonical(repo.path()));
  // unwatch_project answers the watcher's text alone.
  EXPECT_EQ(call("unwatch_project", Json{{"path", other.path().string()}}).error(),
            "Failed to acquire write lock on watched_paths");
}

TEST_F(ProjectSession, UnwatchRefusesTheOpenProject) {
  TestRepo open_repo;
  TestRepo other;
  ASSERT_TRUE(call("initialize_project", Json{{"path", other.path().string()}}).has_value());
  ASSERT_TRUE(call("initialize_project", Json{{"path", open_repo.path().string()}}).has_value());
  // Switching away leaves the earlier project's watch in place, so unwatching it answers true once
  // and false the second time, when nothing is left to remove. The open project answers false as
  // well, and not with an error.
  EXPECT_EQ(*call("unwatch_project", Json{{"path", open_repo.path().string()}}), Json(false));
  EXPECT_EQ(*call("unwatch_project", Json{{"path", other.path().string()}}), Json(true));
  EXPECT_EQ(*call("unwatch_project", Json{{"path", other.path().string()}}), Json(false));
}

TEST_F(ProjectSession, InitRepositoryCreatesButNeverOpens) {
  TempDir dir;
  const auto target = dir / "a/b/new";
  auto created = call("init_repository", Json{{"path", target.string()}});
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_TRUE(created->is_null());
  EXPECT_TRUE(fs::exists(target / ".git/HEAD"));
  EXPECT_FALSE(open_path().has_value());

  testing::write_file(target / "keep.txt", "x");
  EXPECT_TRUE(call("init_repository", Json{{"path", target.string()}}).has_value());
  EXPECT_TRUE(fs::exists(target / "keep.txt"));

  // The length is given because a plain literal would end at the NUL, after "bad". With 3 + 1 + 4
  // = 8 characters the byte reaches the command, which has to refuse it and not use a shortened
  // path.
  auto nul = call("init_repository", Json{{"path", std::string("bad\0path", 8)}});
  EXPECT_EQ(nul.error(), "data contained a nul byte that could not be represented as a string");
}

TEST_F(ProjectSession, TellsALocalAiBackendAboutEachSwitch) {
  testing::FakeHttpServer backend;
  backend.route("POST", "/events", [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
  TestRepo first;
  TestRepo second;

  // No client yet: nothing is sent.
  ASSERT_TRUE(call("initialize_project", Json{{"path", first.path().string()}}).has_value());
  EXPECT_TRUE(backend.requests().empty());

  // The variable is read while the bridge is configured, so it can be removed right after, before
  // it reaches other tests in the process.
  setenv("RUVO_AI_URL", backend.url().c_str(), 1);
  ai::configure_ai_bridge(*state_->ai_bridge);
  unsetenv("RUVO_AI_URL");
  ASSERT_NE(state_->ai_bridge->value, nullptr);

  ASSERT_TRUE(call("initialize_project", Json{{"path", second.path().string()}}).has_value());
  // This open fails and must send nothing: three calls follow the setup, but only two posts are
  // expected.
  ASSERT_FALSE(call("initialize_project", Json{{"path", "/no/such/folder"}}).has_value());
  ASSERT_TRUE(call("initialize_project", Json{{"path", first.path().string()}}).has_value());
  const auto posts = backend.requests_to("POST", "/events");
  // The posts are counted without waiting, so each has to reach the backend before its command
  // answers.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body, Json({{"event", "project_loaded"}, {"path", fs::canonical(second.path()).string()}}).dump());
  EXPECT_EQ(posts[0].header("content-type"), std::optional<std::string>("application/json"));
  EXPECT_EQ(posts[1].body, Json({{"event", "project_loaded"}, {"path", fs::canonical(first.path()).string()}}).dump());
}

}  // namespace
}  // namespace ruvo::commands
