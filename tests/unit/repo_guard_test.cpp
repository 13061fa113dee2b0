// The expected-repository guard, the operation lock and the standard sequence of repository-bound commands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/repo_guard.hpp"
#include "commands/repo_lease.hpp"
#include "git/git_manager.hpp"
#include "open_project_fixture.hpp"
#include "runtime/fifo_mutex.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"

namespace ruvo::commands {
namespace {

namespace fs = std::filesystem;

using testing::repository_only_state;

void open(app::AppState& state, const fs::path& path) {
  auto opened = testing::open_in(state, path.string());
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
}

// Waits (without a clock) until `count` callers hold or wait for the operation lock.
void wait_for_queue(const app::AppState& state, std::uint64_t count) {
  while (state.operation_lock->pending() < count) std::this_thread::yield();
}

using Body = std::function<git::GitResult<Json>(const std::string&)>;

CommandResult call(const std::shared_ptr<app::AppState>& state, const Json& args, const Body& body,
                   LockPolicy policy = LockPolicy::repo_read) {
  CommandContext ctx(state, "get_status", args, std::make_shared<platform::NullEventSink>(), policy);
  return run_repo_command(ctx, body);
}

TEST(EnsureExpectedRepo, ChecksInOrder) {
  testing::TestRepo repo;
  testing::TestRepo other;
  testing::TempDir links;
  fs::create_directories(repo.path() / "sub");
  fs::create_directory_symlink(repo.path(), links / "to-repo");
  const std::string missing = (links / "missing").string();
  const std::string not_found = "No such file or directory (os error 2)";

  struct Case {
    bool open_repo;
    std::optional<std::string> expected;
    std::optional<std::string> error;  // none: accepted
  };
  const Case cases[] = {
      {false, std::nullopt, "Repository identity is required for this operation"},
      {true, std::nullopt, "Repository identity is required for this operation"},
      {false, missing, "Expected repository is no longer available: " + not_found},
      {false, "", "Expected repository is no longer available: " + not_found},
      {true, missing, "Expected repository is no longer available: " + not_found},
      {true, repo.path().string() + std::string(1, '\0') + "x",
       "Expected repository is no longer available: file name contained an unexpected NUL byte"},
      {false, repo.path().string(), "No repository is open"},
      {true, other.path().string(), "Operation cancelled because the active repository changed"},
      {true, (repo.path() / "sub").string(), "Operation cancelled because the active repository changed"},
      {true, repo.path().string(), std::nullopt},
      {true, repo.path().string() + "/", std::nullopt},
      {true, repo.path().string() + "//./", std::nullopt},
      {true, (links / "to-repo").string(), std::nullopt},
      {true, (repo.path() / "sub/..").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto state = repository_only_state();
    if (c.open_repo) open(*state, repo.path());
    auto held = ensure_expected_repo(*state, c.expected);
    const std::string label = c.expected.value_or("<none>");
    if (c.error) {
      ASSERT_FALSE(held.has_value()) << label;
      EXPECT_EQ(held.error(), *c.error) << label;
      EXPECT_EQ(state->operation_lock->pending(), 0u) << "refusal must release the lock: " << label;
    } else {
      ASSERT_TRUE(held.has_value()) << label << ": " << held.error();
      EXPECT_TRUE(held->holds());
      EXPECT_EQ(state->operation_lock->pending(), 1u);
      held->release();
      EXPECT_EQ(state->operation_lock->pending(), 0u);
    }
  }
}

TEST(EnsureExpectedRepo, ResolvesTheExpectedPathBeforeTheOpenOne) {
  testing::TestRepo other;
  auto state = repository_only_state();
  std::string gone_path;
  {
    testing::TestRepo gone;
    gone_path = gone.path().string();
    open(*state, gone.path());
  }  // the open repository's folder is deleted while it is open
  auto for_gone = ensure_expected_repo(*state, gone_path);
  ASSERT_FALSE(for_gone.has_value());
  EXPECT_EQ(for_gone.error(), "Expected repository is no longer available: No such file or directory (os error 2)");
  auto for_other = ensure_expected_repo(*state, other.path().string());
  ASSERT_FALSE(for_other.has_value());
  EXPECT_EQ(for_other.error(), "Could not resolve active repository: No such file or directory (os error 2)");
}

TEST(EnsureExpectedRepo, MissingIdentityWaitsForTheLockFirst) {
  auto state = repository_only_state();
  auto holder = state->operation_lock->lock();
  auto refused = std::async(std::launch::async, [&] { return ensure_expected_repo(*state, std::nullopt); });
  wait_for_queue(*state, 2);
  // Still queued behind the holder: it cannot have answered yet.
  EXPECT_NE(refused.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  holder.release();
  auto result = refused.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Repository identity is required for this operation");
}

TEST(RunRepoCommand, AnswersWithTheBodysValueOrErrorText) {
  testing::TestRepo repo;
  auto state = repository_only_state();
  open(*state, repo.path());
  const Json args = {{"expectedRepo", repo.path().string()}, {"extra", 1}};

  std::string seen_path;
  auto ok = call(state, args, [&](const std::string& path) -> git::GitResult<Json> {
    seen_path = path;
    return Json{{"value", 42}};
  });
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(std::move(*ok).page_text(), R"({"value":42})");
  EXPECT_EQ(seen_path, repo.workdir());

  auto failed = call(state, args, [](const std::string&) -> git::GitResult<Json> {
    return std::unexpected(git::GitError{"reference not found", -3, 4});
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "reference not found; class=Reference (4); code=NotFound (-3)");

  auto thrown = call(state, args, [](const std::string&) -> git::GitResult<Json> {
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_TRUE(thrown.error().starts_with("Task join error: ")) << thrown.error();
  EXPECT_NE(thrown.error().find("boom"), std::string::npos) << thrown.error();
  EXPECT_EQ(state->operation_lock->pending(), 0u);  // a failed body still releases the lock

  auto refused = call(state, Json::object(), [](const std::string&) -> git::GitResult<Json> {
    ADD_FAILURE() << "body ran without repository identity";
    return Json();
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Repository identity is required for this operation");
}

TEST(RunRepoCommand, HoldsTheLocksForTheWholeBody) {
  testing::TestRepo repo;
  auto state = repository_only_state();
  open(*state, repo.path());
  const Json args = {{"expectedRepo", repo.path().string()}};
  for (const auto policy : {LockPolicy::repo_read, LockPolicy::repo_write}) {
    const bool hold_open_lock = policy == LockPolicy::repo_write;
    auto result = call(state, args, [&](const std::string&) -> git::GitResult<Json> {
      EXPECT_EQ(state->operation_lock->pending(), 1u);
      // git_manager is held shared: a project switch (exclusive) has to wait.
      EXPECT_FALSE(state->git_manager->mutex.try_lock());
      auto& open_lock = state->git_manager->value.open_lock();
      const bool open_lock_free = open_lock.try_lock();
      if (open_lock_free) open_lock.unlock();
      EXPECT_EQ(open_lock_free, !hold_open_lock);
      return Json(nullptr);
    }, policy);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(state->git_manager->mutex.try_lock());
    state->git_manager->mutex.unlock();
  }
}

// Every answer of a lease-holding handler, refusals and early answers included, leaves no lock behind.
TEST(RepoLease, EveryAnswerReleasesEveryLock) {
  testing::TestRepo repo;
  testing::TestRepo other;
  auto state = repository_only_state();
  open(*state, repo.path());
  Dispatcher dispatcher(state);
  const std::string expected = repo.path().string();
  const Json hunk = {{"old_start", 1}, {"old_lines", 0}, {"new_start", 1}, {"new_lines", 1}, {"header", "@@ -1,0 +1 @@"},
                     {"lines", Json::array({{{"line_type", "add"}, {"content", "x\n"}}})}};
  struct Case {
    const char* command;
    Json args;
    std::string answer;  // the error text, or the value's JSON
  };
  const Case cases[] = {
      {"commit", {{"message", " \n"}, {"expectedRepo", expected}}, "Commit message cannot be empty or whitespace-only"},
      {"commit", {{"message", "m"}, {"expectedRepo", other.path().string()}},
       "Operation cancelled because the active repository changed"},
      {"commit", {{"message", "m"}}, "Repository identity is required for this operation"},
      {"stage_hunk", {{"path", "../x"}, {"hunk", hunk}, {"isStaged", false}, {"expectedRepo", expected}},
       "Path must stay inside the repository worktree"},
      {"discard_lines", {{"path", "x"}, {"hunk", hunk}, {"lineIndices", Json::array()}, {"expectedRepo", expected}},
       "null"},
      {"set_git_config", {{"key", "nodot"}, {"value", "v"}, {"global", false}, {"expectedRepo", expected}}, ""},
      {"stage_files", {{"paths", {"../outside"}}, {"expectedRepo", expected}}, ""},
      {"get_status", {{"expectedRepo", expected}}, "[]"},
      {"add_remote", {{"name", "n"}, {"url", " "}, {"expectedRepo", expected}}, "Remote URL must not be empty"},
      {"remove_remote", {{"name", "missing"}, {"expectedRepo", expected}}, ""},
  };
  for (const auto& c : cases) {
    auto result = dispatcher.invoke(c.command, c.args);
    const std::string answer = result ? result->dump() : result.error();
    if (!c.answer.empty()) {
      EXPECT_EQ(answer, c.answer) << c.command;
    } else {
      EXPECT_FALSE(result.has_value()) << c.command << ": " << answer;
    }
    EXPECT_EQ(state->operation_lock->pending(), 0u) << c.command;
    ASSERT_TRUE(state->git_manager->mutex.try_lock()) << c.command;
    state->git_manager->mutex.unlock();
    ASSERT_TRUE(state->git_manager->value.open_lock().try_lock()) << c.command;
    state->git_manager->value.open_lock().unlock();
  }
}

// Commands that change the repository.
TEST(RunRepoCommand, WritingCallsNeverOverlapAndRunInArrivalOrder) {
  testing::TestRepo repo;
  auto state = repository_only_state();
  open(*state, repo.path());
  const Json args = {{"expectedRepo", repo.path().string()}};

  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  auto holder = state->operation_lock->lock();
  constexpr int kCalls = 12;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      auto result = call(
          state, args,
          [&, i](const std::string&) -> git::GitResult<Json> {
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        {
          std::lock_guard lock(order_mutex);
          order.push_back(i);
        }
        std::this_thread::yield();
        inside.fetch_sub(1);
        return Json(i);
          },
          LockPolicy::repo_write);
      EXPECT_TRUE(result.has_value());
    });
    wait_for_queue(*state, static_cast<std::uint64_t>(i) + 2);  // caller i has taken its place in the queue
  }
  holder.release();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(overlaps.load(), 0);
  std::vector<int> expected(kCalls);
  for (int i = 0; i < kCalls; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

// A read-only command that never ends (a hanging filter, a FIFO) holds up no other reader, even one that arrives
// after a writer has queued; the writer still waits for every reader that runs, and readers that arrive while a
// writer runs wait for it.
TEST(RunRepoCommand, AStuckReaderHoldsUpNoOtherReader) {
  testing::TestRepo repo;
  auto state = repository_only_state();
  open(*state, repo.path());
  const Json args = {{"expectedRepo", repo.path().string()}};

  std::promise<void> release_stuck;
  std::shared_future<void> stuck_released = release_stuck.get_future().share();
  std::promise<void> stuck_inside;
  auto stuck = std::async(std::launch::async, [&] {
    return call(state, args, [&](const std::string&) -> git::GitResult<Json> {
      stuck_inside.set_value();
      stuck_released.wait();
      return Json("stuck");
    });
  });
  stuck_inside.get_future().wait();

  std::atomic<bool> writer_ran{false};
  std::atomic<bool> writer_overlapped{false};
  std::atomic<int> readers_inside{0};
  auto writer = std::async(std::launch::async, [&] {
    return call(
        state, args,
        [&](const std::string&) -> git::GitResult<Json> {
          if (readers_inside.load() != 0) writer_overlapped = true;
          writer_ran = true;
          return Json("writer");
        },
        LockPolicy::repo_write);
  });
  wait_for_queue(*state, 2);  // the writer waits behind the stuck reader

  // A reader sent now answers while the stuck one still runs, ahead of the queued writer.
  auto reader = call(state, args, [&](const std::string&) -> git::GitResult<Json> {
    readers_inside.fetch_add(1);
    readers_inside.fetch_sub(1);
    return Json("reader");
  });
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EXPECT_EQ(std::move(*reader).to_json(), Json("reader"));
  EXPECT_FALSE(writer_ran.load());

  release_stuck.set_value();
  auto stuck_answer = stuck.get();
  auto writer_answer = writer.get();
  ASSERT_TRUE(stuck_answer.has_value() && writer_answer.has_value());
  EXPECT_EQ(std::move(*stuck_answer).to_json(), Json("stuck"));
  EXPECT_EQ(std::move(*writer_answer).to_json(), Json("writer"));
  EXPECT_FALSE(writer_overlapped.load());
  EXPECT_EQ(state->operation_lock->pending(), 0u);
}

TEST(FifoMutex, ReadersShareOnlyWhileNoWriterHoldsAndWritersKeepTheirTurn) {
  runtime::FifoMutex lock;
  auto writer = lock.lock();
  std::atomic<bool> reader_in{false};
  auto reader = std::async(std::launch::async, [&] {
    auto held = lock.lock_shared();
    reader_in = true;
  });
  while (lock.pending() < 2) std::this_thread::yield();
  EXPECT_FALSE(reader_in.load());  // a writer holds it
  EXPECT_FALSE(lock.try_lock().holds());
  writer.release();
  reader.get();
  EXPECT_TRUE(reader_in.load());

  // Readers share; a writer neither enters beside them nor by try_lock.
  auto first = lock.lock_shared();
  auto second = lock.lock_shared();
  EXPECT_EQ(lock.pending(), 2u);
  EXPECT_FALSE(lock.try_lock().holds());
  first.release();
  second.release();
  EXPECT_TRUE(lock.try_lock().holds());
  EXPECT_EQ(lock.pending(), 0u);
}

// Readers pass a queued writer only while a reader older than the writer still runs; once those are gone, a later
// reader waits for the writer, so overlapping readers never starve it.
TEST(FifoMutex, ReadersPassAWriterOnlyWhileAnOlderReaderRuns) {
  runtime::FifoMutex lock;
  auto older = lock.lock_shared();
  std::atomic<bool> writer_done{false};
  auto writer = std::async(std::launch::async, [&] {
    auto held = lock.lock();
    writer_done = true;
  });
  while (lock.pending() < 2) std::this_thread::yield();

  auto passing = lock.lock_shared();  // enters beside the older reader the writer waits for
  older.release();

  std::promise<void> release_late;
  std::shared_future<void> late_released = release_late.get_future().share();
  std::atomic<bool> late_saw_writer_done{false};
  auto late = std::async(std::launch::async, [&] {
    auto held = lock.lock_shared();
    late_saw_writer_done = writer_done.load();
    late_released.wait();
  });
  while (lock.pending() < 3) std::this_thread::yield();  // the passing reader, the writer and the late reader
  passing.release();
  release_late.set_value();
  writer.get();
  late.get();
  EXPECT_TRUE(late_saw_writer_done.load());
  EXPECT_EQ(lock.pending(), 0u);
}

// A reader past the writers' limit (at once here) keeps no writer out: the first writer in line runs beside it. The
// writers still run one at a time in arrival order, and a reader that comes while one runs or waits queues behind it.
TEST(FifoMutex, WritersPassAnOverdueReaderButNeverEachOther) {
  runtime::FifoMutex lock;
  lock.let_writers_pass_readers_after(std::chrono::seconds(0));
  auto stuck = lock.lock_shared();
  auto entering = std::async(std::launch::async, [&] { return lock.lock(); });  // beside the overdue reader
  const bool passed = entering.wait_for(testing::kHangGuard) == std::future_status::ready;
  if (!passed) stuck.release();
  ASSERT_TRUE(passed) << "the writer waited for the overdue reader";
  auto first = entering.get();
  EXPECT_EQ(lock.pending(), 2u);

  std::mutex order_mutex;
  std::vector<std::string> order;
  auto enter = [&](std::string name, bool shared) {
    auto held = shared ? lock.lock_shared() : lock.lock();
    std::lock_guard guard(order_mutex);
    order.push_back(std::move(name));
  };
  auto second = std::async(std::launch::async, enter, "second writer", false);
  while (lock.pending() < 3) std::this_thread::yield();
  auto reader = std::async(std::launch::async, enter, "reader", true);
  while (lock.pending() < 4) std::this_thread::yield();
  {
    std::lock_guard guard(order_mutex);
    EXPECT_TRUE(order.empty());  // both wait for the first writer
  }
  first.release();
  second.get();
  reader.get();
  EXPECT_EQ(order, (std::vector<std::string>{"second writer", "reader"}));
  stuck.release();
  EXPECT_EQ(lock.pending(), 0u);
}

// A reader within the writers' limit keeps them out as before.
TEST(FifoMutex, AReaderWithinTheLimitKeepsWritersOut) {
  runtime::FifoMutex lock;
  lock.let_writers_pass_readers_after(std::chrono::hours(1));
  auto reader = lock.lock_shared();
  std::atomic<bool> writer_in{false};
  auto writer = std::async(std::launch::async, [&] {
    auto held = lock.lock();
    writer_in = true;
  });
  while (lock.pending() < 2) std::this_thread::yield();
  EXPECT_FALSE(writer_in.load());
  reader.release();
  writer.get();
  EXPECT_TRUE(writer_in.load());
  EXPECT_EQ(lock.pending(), 0u);
}

TEST(RunRepoCommand, QueuedCallsDoNotStarveTheHolderOrOtherCommands) {
  testing::TestRepo repo;
  auto state = repository_only_state();
  open(*state, repo.path());
  const auto args = std::make_shared<Json>(Json{{"expectedRepo", repo.path().string()}});

  constexpr int kCalls = 50;
  std::promise<void> unrelated_done;
  std::shared_future<void> unrelated = unrelated_done.get_future().share();
  std::atomic<int> first_claimed{0};
  std::vector<std::future<CommandResult>> answers;
  auto& pool = runtime::get().blocking();
  for (int i = 0; i < kCalls; ++i) {
    auto answer = std::make_shared<std::promise<CommandResult>>();
    answers.push_back(answer->get_future());
    pool.post([state, args, answer, unrelated, &first_claimed] {
      // Writers: they queue behind the holder (readers would share it).
      answer->set_value(call(
          state, *args,
          [&](const std::string&) -> git::GitResult<Json> {
            // The first body to get the lock keeps it until an unrelated command has finished meanwhile.
            if (first_claimed.fetch_add(1) == 0) unrelated.wait();
            return Json(true);
          },
          LockPolicy::repo_write));
    });
  }
  wait_for_queue(*state, kCalls);  // one holder and 49 waiters, each parked on its own pool thread

  pool.post([&unrelated_done] { unrelated_done.set_value(); });  // not repository-bound: takes no operation lock
  for (auto& answer : answers) {
    auto result = answer.get();
    ASSERT_TRUE(result.has_value()) << result.error();
  }
  EXPECT_EQ(first_claimed.load(), kCalls);
  EXPECT_EQ(state->operation_lock->pending(), 0u);
}

}  // namespace
}  // namespace ruvo::commands
