// The file watcher's pipeline (filter, queue, debounce, flush, payload) driven by a scripted platform watcher, so that
// every report arrives exactly when the test sends it.
#include <gtest/gtest.h>

#include <set>

#include "support/file_watcher_test_support.hpp"
#include "fs_watcher/change_filter.hpp"
#include "support/test_env.hpp"
#include "base/result.hpp"

namespace ruvo::testing {
namespace {

using fs_watcher::ChangeType;
using fs_watcher::FileChangesPayload;
using fs_watcher::FileWatcher;
using platform::FsChangeKind;

// A platform watcher whose reports come from the test. The control block outlives each watcher it creates.
class ScriptedPlatform {
 public:
  // Shared state between a test and the platform watchers it causes to exist. The lambda in
  // config() and each Watcher hold a shared_ptr to it, so it stays valid even if the
  // ScriptedPlatform goes first.
  struct Control {
    std::mutex mutex;           // the script's settings and records
    std::mutex delivery_mutex;  // keeps the live handler alive during a delivery; never held with `mutex`
    // Points into the Watcher constructed last and is null once a Watcher has been destroyed.
    // There is room for one handler, so the script assumes that at most one platform watcher is
    // alive at a time.
    platform::FsWatchHandler* live_handler = nullptr;
    // Holds accepted roots; a refused call leaves no entry here or in `unwatched`.
    std::vector<fs::path> watched;
    std::vector<fs::path> unwatched;
    int created = 0;
    // When this equals `created`, no platform watcher is left alive.
    int destroyed = 0;
    bool refuse_create = false;
    bool refuse_watch = false;
    bool refuse_unwatch = false;
  };

  // Publishes the address of its own handler_ member, so the object must stay where it was built.
  // The factory makes it on the heap and hands out a unique_ptr, which keeps that address fixed.
  class Watcher final : public platform::DirectoryWatcher {
   public:
    Watcher(std::shared_ptr<Control> control, platform::FsWatchHandler handler)
        : control_(std::move(control)), handler_(std::move(handler)) {
      {
        // The inner scope releases delivery_mutex before `mutex` is taken. Since neither lock is
        // requested while the other is held, the two cannot deadlock against each other.
        std::lock_guard lock(control_->delivery_mutex);
        control_->live_handler = &handler_;
      }
      std::lock_guard lock(control_->mutex);
      ++control_->created;
    }
    ~Watcher() override {
      {
        // Waits for a delivery in progress to finish, then withdraws the handler. handler_ is
        // destroyed after this body has run, so send() can never call a dead handler. A handler
        // that destroyed its own watcher on the delivering thread would block here for good.
        std::lock_guard lock(control_->delivery_mutex);
        control_->live_handler = nullptr;
      }
      std::lock_guard lock(control_->mutex);
      ++control_->destroyed;
    }
    // The unnamed flag is ignored: the script delivers whatever the test sends, whatever depth was
    // asked for.
    ruvo::Result<void, std::string> watch(const fs::path& root, bool) override {
      std::lock_guard lock(control_->mutex);
      if (control_->refuse_watch) return std::unexpected("refused by the script");
      control_->watched.push_back(root);
      return {};
    }
    ruvo::Result<void, std::string> unwatch(const fs::path& root) override {
      std::lock_guard lock(control_->mutex);
      if (control_->refuse_unwatch) return std::unexpected("refused by the script");
      control_->unwatched.push_back(root);
      return {};
    }

   private:
    std::shared_ptr<Control> control_;
    platform::FsWatchHandler handler_;
  };

  // Keeps the default configuration and replaces only the platform factory, so the tests run with
  // the default debounce interval and ignored names.
  fs_watcher::WatcherConfig config() const {
    auto config = fs_watcher::default_watcher_config();
    // Captures the shared_ptr by value rather than `this`, so the factory does not depend on the
    // ScriptedPlatform's lifetime. The folder filter is dropped, which means a test can report
    // changes in folders that the filter would have excluded, and the watcher itself has to sort
    // them out.
    config.platform = [control = control_](platform::FsWatchHandler handler, platform::FsFolderFilter)
        -> ruvo::Result<std::unique_ptr<platform::DirectoryWatcher>, std::string> {
      {
        // This scope must end before the Watcher is built: its constructor locks the same mutex,
        // and std::mutex cannot be locked twice by one thread.
        std::lock_guard lock(control->mutex);
        if (control->refuse_create) return std::unexpected("refused by the script");
      }
      return std::make_unique<Watcher>(control, std::move(handler));
    };
    return config;
  }

  // Delivers a report as the platform's event thread would; nothing happens when no watcher is alive.
  void send(const platform::FsWatchReport& report) const {
    // The handler runs on the calling thread with this lock held, so it has returned by the time
    // send() returns. Reports sent one after another therefore reach the handler in exactly that
    // order.
    std::lock_guard lock(control_->delivery_mutex);
    if (control_->live_handler != nullptr) (*control_->live_handler)(report);
  }
  void change(FsChangeKind kind, std::vector<fs::path> paths) const { send(platform::FsChange{kind, std::move(paths)}); }
  void error(std::string message) const { send(platform::FsWatchError{std::move(message)}); }

  Control& control() const { return *control_; }

 private:
  std::shared_ptr<Control> control_ = std::make_shared<Control>();
};

// Builds a set, so order is lost and a path that occurs twice counts once. Tests that care about
// either look at the events directly.
std::set<fs::path> paths_of(const FileChangesPayload& payload) {
  std::set<fs::path> paths;
  for (const auto& event : payload.events) paths.insert(event.path);
  return paths;
}

// googletest builds a new fixture for each test, so folders, collected batches, script settings
// and the watcher are never carried over from one test to the next.
class FileWatcherTest : public ::testing::Test {
 protected:
  // Creates the folder with any missing parents, so a nested name such as "outer/vendor/inner"
  // works even if "outer" already exists.
  fs::path make_root(const std::string& name) const {
    const fs::path root = temp_ / name;
    fs::create_directories(root);
    // Tests build their expected paths from this value, and the watcher reports roots in resolved
    // form. Without canonical() the two would differ wherever the temporary folder is reached
    // through a symbolic link.
    return fs::canonical(root);
  }

  TempDir temp_;
  BatchCollector collector_;
  // A second collector for the test that replaces its callback, so it can tell which callback
  // received a batch.
  BatchCollector first_;
  Gate gate_;
  // Must stand before watcher_, whose initialiser calls config() on it.
  ScriptedPlatform platform_;
  FileWatcher watcher_{platform_.config()};  // declared last: its threads end before the collector goes
};

TEST(FileWatcherFilter, KeepsGitStateAndDropsNoiseRelativeToTheRoot) {
  struct Case {
    const char* relative;
    bool kept;
  };
  // Several rows are near misses that pin down the matching. Ignored names match whole components
  // in any letter case: "Build" is dropped, "buildx/out.o" is kept. Names inside .git are
  // case-sensitive: ".git/HEAD" is kept, ".git/head" is dropped. Entries below ".git/refs" are
  // kept, but a change of ".git/refs" itself is not.
  const Case cases[] = {
      {".git/HEAD", true},
      {".git/index", true},
      {".git/index.lock", true},
      {".git/ORIG_HEAD", true},
      {".git/MERGE_HEAD", true},
      {".git/packed-refs", true},
      {".git/COMMIT_EDITMSG", true},
      {".git/refs/heads/main", true},
      {".git/refs/remotes/origin/feature/x", true},
      {"nested/.git/refs/tags/v1", true},
      {"nested/.git/HEAD", true},
      {".gitignore", true},
      {".github/workflows/ci.yml", true},
      {"src/main.rs", true},
      {"buildx/out.o", true},
      {"", true},  // the root itself
      {".git/objects/ab/cdef0123", false},
      {".git/logs/HEAD", false},
      {".git/logs/refs/heads/main", false},
      {".git/FETCH_HEAD", false},
      {".git/config", false},
      {".git/head", false},
      {".git/refs", false},
      {"nested/.git/objects/pack/p.pack", false},
      {"node_modules/left-pad/index.js", false},
      {"web/NODE_MODULES/x.js", false},
      {"crate/target/debug/app", false},
      {"a/b/.idea/workspace.xml", false},
      {".vscode/settings.json", false},
      {"pkg/__pycache__/m.pyc", false},
      {"venv/bin/python", false},
      {".venv/lib/site.py", false},
      {"dist/app.js", false},
      {"Build", false},
      {"src\\node_modules\\x.js", false},  // backslashes count as separators
  };
  // The root lies inside a folder named like an ignored one: only the part below the root is judged.
  TempDir temp;
  const fs::path root_parent = temp / "target";
  fs::create_directories(root_parent / "project");
  // "target" is one of the ignored names, as the row "crate/target/debug/app" shows. If the full
  // path were judged, every case would be dropped and no batch would arrive.
  const fs::path root = fs::canonical(root_parent / "project");

  BatchCollector collector;
  ScriptedPlatform platform;
  FileWatcher watcher(platform.config());
  ASSERT_TRUE(watcher.watch(root));
  ASSERT_TRUE(watcher.set_callback(collector.callback()));

  std::set<fs::path> expected;
  // The table's 35 reports also stay below the event queue's capacity of 100. A table that outgrew
  // it could lose entries and gain a rescan event, and the comparison below would fail.
  watcher.hold_flushes_for_tests();  // however slowly the cases go by, they make one batch
  for (const auto& c : cases) {
    // Appending an empty path would add a trailing separator, and "root/" does not compare equal
    // to "root", so the root case is handled apart.
    const fs::path path = std::string(c.relative).empty() ? root : root / c.relative;
    platform.change(FsChangeKind::create, {path});
    if (c.kept) expected.insert(path);
  }
  watcher.release_flushes_for_tests();
  ASSERT_TRUE(collector.wait_for([](const auto& batches) { return !batches.empty(); }));
  const auto batches = collector.batches();
  ASSERT_EQ(batches.size(), 1u);
  // Comparing whole sets checks both directions: a kept path that is missing fails, and so does a
  // dropped path that got through.
  EXPECT_EQ(paths_of(batches[0]), expected);
}

// Judges folders, not changes, so the answers can differ from the table above: ".git/refs" is
// worth watching because entries below it are kept, although a change of that folder itself is
// dropped.
TEST(FileWatcherFilter, WatchesOnlyFoldersThatCanHoldKeptChanges) {
  const auto ignored = fs_watcher::default_watcher_config().ignored_names;
  // An ignored parent settles the matter for everything below it, so "node_modules/pkg/.git" is
  // refused despite its last component. ".git" is matched by exact case, so ".GIT" is refused.
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"src/app", true},
      {".github", true},
      {".git", true},
      {".git/refs", true},
      {".git/refs/heads/feature", true},
      {"nested/.git/refs/tags", true},
      {".git/objects", false},
      {".git/objects/ab", false},
      {".git/logs/refs", false},
      {".git/modules/sub", false},
      {"nested/.git/objects", false},
      {".GIT", false},
      {"node_modules", false},
      {"web/Node_Modules/pkg", false},
      {"node_modules/pkg/.git", false},
      {"crate/target", false},
      {".idea", false},
  };
  for (const auto& [folder, worth] : cases) {
    EXPECT_EQ(fs_watcher::is_folder_worth_watching(folder, ignored), worth) << folder;
  }
}

TEST_F(FileWatcherTest, ChangesOfOnePathWithinTheDebounceBecomeOneEventOfTheLaterKind) {
  const fs::path root = make_root("repo");
  ASSERT_TRUE(watcher_.watch(root));
  ASSERT_TRUE(watcher_.set_callback(collector_.callback()));

  watcher_.hold_flushes_for_tests();  // the two changes fall within one interval however slow the machine is
  platform_.change(FsChangeKind::create, {root / "notes.txt"});
  // Taken before the last change: the watcher notes the change's time itself, after this.
  const auto last_change = std::chrono::steady_clock::now();
  platform_.change(FsChangeKind::modify, {root / "notes.txt"});
  watcher_.release_flushes_for_tests();
  ASSERT_TRUE(collector_.wait_for([](const auto& batches) { return !batches.empty(); }));
  // Read after the wait, while last_change was read before the report. Delays on a slow machine
  // can only lengthen the measured span, so they cannot make the lower bound of 300 ms fail.
  const auto delivered = std::chrono::steady_clock::now();

  const auto batches = collector_.batches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].events.size(), 1u);
  EXPECT_EQ(batches[0].events[0].change_type, ChangeType::modified);
  EXPECT_EQ(batches[0].events[0].path, root / "notes.txt");
  EXPECT_EQ(batches[0].count, 1u);
  // The flush waits for a quiet debounce interval after the last change.
  EXPECT_GE(delivered - last_change, std::chrono::milliseconds(300));
}

TEST_F(FileWatcherTest, NothingHeldABatchGoesOutOnceTheDebounceIntervalHasBeenQuiet) {
  const fs::path root = make_root("repo");
  ASSERT_TRUE(watcher_.watch(root));
  ASSERT_TRUE(watcher_.set_callback(collector_.callback()));

  // Read before the report is sent, so the measured span is never shorter than the real delay.
  const auto changed = std::chrono::steady_clock::now();
  platform_.change(FsChangeKind::modify, {root / "notes.txt"});
  ASSERT_TRUE(collector_.wait_for_path(root / "notes.txt"));
  EXPECT_GE(std::chrono::steady_clock::now() - changed, std::chrono::milliseconds(300));
  const auto batches = collector_.batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(paths_of(batches[0]), std::set<fs::path>{root / "notes.txt"});
}

TEST_F(FileWatcherTest, EachRootGetsItsOwnBatchAndRenamesNameEveryPath) {
  const fs::path outer = make_root("outer");
  // Lies inside `outer`, so both roots contain its files and the watcher has to choose between
  // them.
  const fs::path inner = make_root("outer/vendor/inner");
  const fs::path other = make_root("other");
  for (const auto& root : {outer, inner, other}) ASSERT_TRUE(watcher_.watch(root));
  ASSERT_TRUE(watcher_.set_callback(collector_.callback()));

  watcher_.hold_flushes_for_tests();
  // One report with two paths must give two events, both of kind renamed.
  platform_.change(FsChangeKind::rename, {outer / "a.txt", outer / "b.txt"});
  platform_.change(FsChangeKind::modify, {inner / "lib.c"});  // belongs to the innermost root
  platform_.change(FsChangeKind::remove, {other / "gone.md"});
  // A kind with no counterpart of its own is still delivered, as unknown.
  platform_.change(FsChangeKind::other, {other / "odd"});
  watcher_.release_flushes_for_tests();
  ASSERT_TRUE(collector_.wait_for([](const auto& batches) { return batches.size() == 3; }));

  // Nested maps keyed by root and path make the comparison independent of the order in which
  // batches and events arrive.
  std::map<fs::path, std::map<fs::path, ChangeType>> seen;
  for (const auto& batch : collector_.batches()) {
    EXPECT_EQ(batch.count, batch.events.size());
    for (const auto& event : batch.events) seen[batch.project_path][event.path] = event.change_type;
  }
  const std::map<fs::path, std::map<fs::path, ChangeType>> expected = {
      {outer, {{outer / "a.txt", ChangeType::renamed}, {outer / "b.txt", ChangeType::renamed}}},
      {inner, {{inner / "lib.c", ChangeType::modified}}},
      {other, {{other / "gone.md", ChangeType::deleted}, {other / "odd", ChangeType::unknown}}},
  };
  EXPECT_EQ(seen, expected);
}

TEST_F(FileWatcherTest, AFullQueueLosesTheExcessAndTheNextFlushAsksEveryRootForARescan) {
  const fs::path first = make_root("first");
  const fs::path second = make_root("second");
  ASSERT_TRUE(watcher_.watch(first));
  ASSERT_TRUE(watcher_.watch(second));
  // The first delivery is held, so the debounce thread drains nothing while the burst arrives.
  std::atomic<int> calls{0};
  ASSERT_TRUE(watcher_.set_callback([&](const FileChangesPayload& payload) {
    // Only the first delivery stops at the gate; the counter lets the later ones through to the
    // collector.
    if (calls++ == 0) gate_.arrive_and_wait();
    collector_.callback()(payload);
  }));
  platform_.change(FsChangeKind::modify, {first / "opening"});
  // Going on before the callback has been entered would let the debounce thread drain part of the
  // burst, and the count of surviving events would no longer be fixed.
  ASSERT_TRUE(gate_.wait_for_arrival());

  // Of these 150 reports the first 100 fill the queue, and burst-100 to burst-149 are lost.
  for (int i = 0; i < 150; ++i) platform_.change(FsChangeKind::create, {first / fmt::format("burst-{:03}", i)});
  gate_.open();

  // Three batches are due: the opening change, then one for each root from the flush after the
  // gate opens.
  ASSERT_TRUE(collector_.wait_for([](const auto& batches) { return batches.size() >= 3; }));
  const auto batches = collector_.batches();
  ASSERT_EQ(batches.size(), 3u);
  std::map<fs::path, FileChangesPayload> by_root;
  // Starts at 1 to skip the opening batch, which also belongs to `first` and would otherwise share
  // its key. The map makes the order of the two roots' batches irrelevant.
  for (std::size_t i = 1; i < batches.size(); ++i) by_root[batches[i].project_path] = batches[i];

  const auto& burst = by_root.at(first);
  // The 100 changes that survived plus one rescan event, which comes last.
  ASSERT_EQ(burst.events.size(), fs_watcher::kEventQueueCapacity + 1);
  for (std::size_t i = 0; i < fs_watcher::kEventQueueCapacity; ++i) {
    EXPECT_EQ(burst.events[i].path, first / fmt::format("burst-{:03}", i));  // the first 100 made it
    EXPECT_TRUE(burst.events[i].metadata.empty());
  }
  const auto& rescan = burst.events.back();
  EXPECT_EQ(rescan.change_type, ChangeType::unknown);
  EXPECT_EQ(rescan.path, first);
  EXPECT_EQ(rescan.metadata, (std::map<std::string, std::string>{{"rescan", "true"}}));

  // Nothing was ever reported for this root, so its batch consists of the rescan event alone.
  const auto& quiet = by_root.at(second);
  ASSERT_EQ(quiet.events.size(), 1u);
  EXPECT_EQ(quiet.events[0].path, second);
  EXPECT_EQ(quiet.events[0].metadata.at("rescan"), "true");
}

TEST_F(FileWatcherTest, APlatformErrorIsLoggedAndBecomesARescanOfEveryRoot) {
  LogCapture logs("ruvo_vevudo=trace");
  const fs::path first = make_root("first");
  const fs::path second = make_root("second");
  ASSERT_TRUE(watcher_.watch(first));
  ASSERT_TRUE(watcher_.watch(second));
  ASSERT_TRUE(watcher_.set_callback(collector_.callback()));

  // No file change is sent, so each batch must hold just the rescan event. The error names no
  // path, and both roots get one.
  platform_.error("inotify event queue overflowed");
  ASSERT_TRUE(collector_.wait_for([](const auto& batches) { return batches.size() == 2; }));
  for (const auto& batch : collector_.batches()) {
    ASSERT_EQ(batch.events.size(), 1u);
    const auto json = fs_watcher::file_changes_payload(batch);
    ASSERT_TRUE(json);
    // Comparing the dumped text also checks the order of the keys. The timestamp is copied from
    // the batch because the test cannot predict it.
    EXPECT_EQ((*json)["events"][0].dump(), Json({{"change_type", "unknown"},
                                                 {"path", batch.project_path.native()},
                                                 {"timestamp", batch.events[0].timestamp},
                                                 {"metadata", {{"rescan", "true"}}}})
                                               .dump());
  }
  // The log also holds the lines from starting the two roots, so the warning is searched for
  // instead of comparing the whole log.
  const auto lines = watcher_lines(logs);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARN Filesystem watcher error; requesting repository rescan: inotify event queue overflowed"),
            lines.end());
}

TEST(FileChangesPayload, SerialisesInThePagesKeyOrder) {
  // The three timestamps all differ, so an event's time written in place of the batch's would
  // show. The first event has no metadata and must still serialise an empty object.
  FileChangesPayload payload{"/work/repo",
                             {{ChangeType::modified, "/work/repo/a.txt", 1700000000, {}},
                              {ChangeType::unknown, "/work/repo", 1700000001, {{"rescan", "true"}}}},
                             1700000002,
                             2};
  const auto json = fs_watcher::file_changes_payload(payload);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->dump(),
            R"({"project_path":"/work/repo","events":[)"
            R"({"change_type":"modified","path":"/work/repo/a.txt","timestamp":1700000000,"metadata":{}},)"
            R"({"change_type":"unknown","path":"/work/repo","timestamp":1700000001,"metadata":{"rescan":"true"}}],)"
            R"("timestamp":1700000002,"count":2})");

  platform::RecordingEventSink sink;
  fs_watcher::emit_file_changes(sink, payload);
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].first, "file-changes");
  EXPECT_EQ(sink.events()[0].second, *json);
}

TEST(FileChangesPayload, APathThatIsNotUtf8DropsTheWholeBatchSilently) {
  // The bytes 0xff and 0xfe never occur in valid UTF-8. Here the root is valid and one event path
  // is not; in bad_root the root itself is invalid too. A hex escape takes in every hex digit that
  // follows, so the character after it must not be one, as "." and "/" are not.
  const FileChangesPayload bad_event{"/work/repo", {{ChangeType::created, "/work/repo/\xff.txt", 1, {}}}, 1, 1};
  const FileChangesPayload bad_root{"/work/\xfe", {{ChangeType::created, "/work/\xfe/a", 1, {}}}, 1, 1};
  for (const auto& payload : {bad_event, bad_root}) {
    const auto json = fs_watcher::file_changes_payload(payload);
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error(), "path contains invalid UTF-8 characters");
    platform::RecordingEventSink sink;
    fs_watcher::emit_file_changes(sink, payload);
    EXPECT_TRUE(sink.events().empty());
  }
}

TEST_F(FileWatcherTest, TheEmitterSendsEachBatchToTheSinkAndSkipsUnserialisableOnes) {
  const fs::path root = make_root("repo");
  auto sink = std::make_shared<platform::RecordingEventSink>();
  ASSERT_TRUE(watcher_.watch(root));
  // The emitter runs before the collector, so once the collector has shown a batch, the sink
  // already holds whatever was emitted for it. The reverse order would let the test read the sink
  // too early.
  ASSERT_TRUE(watcher_.set_callback([&, emit = fs_watcher::file_changes_emitter(sink)](const FileChangesPayload& p) {
    emit(p);
    collector_.callback()(p);
  }));

  watcher_.hold_flushes_for_tests();  // both names in one batch
  // "fine.txt" is lost along with the bad name, because a batch is serialised as a whole or not at
  // all.
  platform_.change(FsChangeKind::create, {root / "fine.txt", root / "bad-\xff.txt"});
  watcher_.release_flushes_for_tests();
  ASSERT_TRUE(collector_.wait_for([](const auto& batches) { return batches.size() == 1; }));
  // Shows that a batch which could not be serialised does not stop later ones from being sent.
  platform_.change(FsChangeKind::create, {root / "later.txt"});
  ASSERT_TRUE(collector_.wait_for([](const auto& batches) { return batches.size() == 2; }));

  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);  // the batch with the bad name never reached the page
  EXPECT_EQ(events[0].first, "file-changes");
  EXPECT_EQ(events[0].second["events"][0]["path"], (root / "later.txt").native());
}

TEST_F(FileWatcherTest, LifecycleLogsAndAnswers) {
  // Opened before the first watch() so that the list at the end can cover the log from its first
  // line.
  LogCapture logs("ruvo_vevudo=trace");
  const fs::path root = make_root("repo");
  fs::create_symlink(root, temp_ / "link");

  ASSERT_TRUE(watcher_.watch(root));
  EXPECT_TRUE(watcher_.is_watching());
  ASSERT_TRUE(watcher_.watch(temp_ / "link"));     // another form of the same root
  ASSERT_TRUE(watcher_.watch(root / "." / ""));  // and another
  // Three successful watch() calls led to a single request to the platform, because all three
  // forms resolve to the same root.
  EXPECT_EQ(platform_.control().watched, std::vector<fs::path>{root});

  // Unwatching a path that is not watched succeeds with the value false, even though this path
  // does not exist. Failure is reserved for cases where the removal itself goes wrong.
  auto unknown = watcher_.unwatch(temp_ / "elsewhere");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  EXPECT_TRUE(platform_.control().unwatched.empty());  // the platform was not asked

  auto removed = watcher_.unwatch_path(root.native() + "/");  // the engine's form with a trailing "/"
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(watcher_.is_watching());
  // Removing the last root also releases the platform watcher, without a call to stop().
  EXPECT_EQ(platform_.control().destroyed, 1);
  auto again = watcher_.unwatch(root);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  ASSERT_TRUE(watcher_.stop());
  ASSERT_TRUE(watcher_.stop());  // idle: still succeeds

  // Compared whole and in order, so it also shows what is silent: neither unwatch() that returned
  // false logs anything, while stop() logs its line each time, even when idle.
  const std::vector<std::string> expected = {
      "INFO Started watching path: " + root.native(),
      "DEBUG Already watching path: " + root.native(),
      "DEBUG Already watching path: " + root.native(),
      "INFO Stopped watching path: " + root.native(),
      "INFO File watcher stopped",
      "INFO File watcher stopped",
  };
  EXPECT_EQ(watcher_lines(logs), expected);
}

TEST_F(FileWatcherTest, RemovingTheLastRootDropsItsPendingChangesAndALaterWatchStartsAfresh) {
  const fs::path root = make_root("repo");
  const fs::path next = make_root("next");
  ASSERT_TRUE(watcher_.watch(root));
  ASSERT_TRUE(watcher_.set_callback(collector_.callback()));
  watcher_.hold_flushes_for_tests();  // the change is still pending when its root goes
  platform_.change(FsChangeKind::modify, {root / "pending.txt"});
  // unwatch() gives a result that holds a bool: value() throws if the call failed, and the
  // assertion then checks that the root really was removed.
  ASSERT_TRUE(watcher_.unwatch(root).value());
  EXPECT_EQ(platform_.control().destroyed, 1);
  platform_.change(FsChangeKind::modify, {root / "unheard.txt"});  // no platform watcher: nothing to hear it

  ASSERT_TRUE(watcher_.watch(next));
  // The first platform watcher went with the last root, so watching again has to create a second
  // one.
  EXPECT_EQ(platform_.control().created, 2);
  platform_.change(FsChangeKind::modify, {next / "fresh.txt"});
  watcher_.release_flushes_for_tests();
  ASSERT_TRUE(collector_.wait_for_path(next / "fresh.txt"));
  const auto batches = collector_.batches();
  // Flushes were held from before the first change until after the last, so a surviving
  // "pending.txt" would have come out as a batch of its own.
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].project_path, next);
  EXPECT_EQ(paths_of(batches[0]), std::set<fs::path>{next / "fresh.txt"});
}

TEST_F(FileWatcherTest, UnwatchingOneOfTwoRootsKeepsTheOtherAndDropsTheRemovedOnesChanges) {
  const fs::path kept = make_root("kept");
  const fs::path dropped = make_root("dropped");
  ASSERT_TRUE(watcher_.watch(kept));
  ASSERT_TRUE(watcher_.watch(dropped));
  ASSERT_TRUE(watcher_.set_callback(collector_.callback()));
  watcher_.hold_flushes_for_tests();  // both changes are still pending when one root goes
  platform_.change(FsChangeKind::modify, {dropped / "x.txt"});
  platform_.change(FsChangeKind::modify, {kept / "y.txt"});
  ASSERT_TRUE(watcher_.unwatch(dropped).value());
  // With another root left, the platform watcher stays alive and is told to give up just this
  // folder.
  EXPECT_EQ(platform_.control().unwatched, std::vector<fs::path>{dropped});
  EXPECT_TRUE(watcher_.is_watching());
  watcher_.release_flushes_for_tests();

  ASSERT_TRUE(collector_.wait_for_path(kept / "y.txt"));
  const auto batches = collector_.batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].project_path, kept);
}

TEST_F(FileWatcherTest, FailuresAnswerWithTheirSentenceAndChangeNothing) {
  const fs::path root = make_root("repo");
  const fs::path missing = temp_ / "missing";

  auto unresolved = watcher_.watch(missing);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().message, "Failed to resolve watch path: " + missing.native());
  // The cause is kept apart from the message and carries the system's text with its error number.
  EXPECT_EQ(unresolved.error().cause, "No such file or directory (os error 2)");

  // Each refusal is switched on for one call and off again, so every step fails for its own reason
  // alone.
  platform_.control().refuse_create = true;
  auto not_created = watcher_.watch(root);
  ASSERT_FALSE(not_created);
  EXPECT_EQ(not_created.error().message, "Failed to create file watcher");
  platform_.control().refuse_create = false;

  platform_.control().refuse_watch = true;
  auto refused = watcher_.watch(root);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Failed to watch path: " + root.native());
  // The refused creation changed neither count, while the refused watch raised both by one.
  EXPECT_EQ(platform_.control().destroyed, platform_.control().created);  // the new platform watcher was discarded
  EXPECT_FALSE(watcher_.is_watching());
  EXPECT_TRUE(watcher_.watched_paths().empty());
  platform_.control().refuse_watch = false;

  ASSERT_TRUE(watcher_.watch(root));
  platform_.control().refuse_unwatch = true;
  auto stuck = watcher_.unwatch(root);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message, "Failed to unwatch path: " + root.native());
  // A failed removal leaves the root in the list. The change sent at the end shows that it is also
  // still being heard.
  EXPECT_EQ(watcher_.watched_paths(), std::vector<fs::path>{root});
  platform_.control().refuse_unwatch = false;

  ASSERT_TRUE(watcher_.set_callback(collector_.callback()));
  platform_.change(FsChangeKind::create, {root / "still-heard"});
  EXPECT_TRUE(collector_.wait_for_path(root / "still-heard"));
}

TEST_F(FileWatcherTest, AnUnusableMemberLockFailsWithItsSentence) {
  struct Case {
    const char* member;
    std::function<ruvo::Result<void, fs_watcher::WatcherError>(FileWatcher&, const fs::path&)> operation;
    const char* sentence;
  };
  // Each row makes one member unusable and expects the sentence for that member. Reaching a later
  // lock, such as "config" in watch(), requires the earlier steps to have passed. A member appears
  // again where another operation takes its lock.
  const Case cases[] = {
      {"watched_paths", [](FileWatcher& w, const fs::path& p) { return w.watch(p); },
       "Failed to acquire read lock on watched_paths"},
      {"watcher", [](FileWatcher& w, const fs::path& p) { return w.watch(p); }, "Failed to acquire write lock on watcher"},
      {"config", [](FileWatcher& w, const fs::path& p) { return w.watch(p); }, "Failed to acquire read lock on config"},
      {"watcher", [](FileWatcher& w, const fs::path& p) {
         // unwatch() returns a bool on success, so the result is reduced to success or error to
         // fit the table's common signature.
         auto removed = w.unwatch(p);
         return removed ? ruvo::Result<void, fs_watcher::WatcherError>() : std::unexpected(removed.error());
       },
       "Failed to acquire write lock on watcher"},
      {"callback", [](FileWatcher& w, const fs::path&) { return w.set_callback(nullptr); },
       "Failed to acquire write lock on callback"},
      {"watcher", [](FileWatcher& w, const fs::path&) { return w.stop(); }, "Failed to acquire write lock on watcher"},
      {"event_sender", [](FileWatcher& w, const fs::path&) { return w.stop(); },
       "Failed to acquire write lock on event_sender"},
      {"watched_paths", [](FileWatcher& w, const fs::path&) { return w.stop(); },
       "Failed to acquire write lock on watched_paths"},
      {"state", [](FileWatcher& w, const fs::path&) { return w.stop(); }, "Failed to acquire write lock on state"},
  };
  // A real folder is needed: watch() would otherwise fail to resolve the path instead of reporting
  // the lock.
  const fs::path root = make_root("repo");
  for (const auto& c : cases) {
    // A new platform and watcher for each row keep one row's unusable member from affecting the
    // next.
    ScriptedPlatform platform;
    FileWatcher watcher(platform.config());
    watcher.poison_member_for_tests(c.member);
    const auto result = c.operation(watcher, root);
    ASSERT_FALSE(result) << c.member << " / " << c.sentence;
    EXPECT_EQ(result.error().message, c.sentence);
  }

  // stop() fails at the first unusable member; the steps before it stay done.
  ScriptedPlatform platform;
  FileWatcher watcher(platform.config());
  ASSERT_TRUE(watcher.watch(root));
  // stop() deals with the platform watcher before it reaches watched_paths, so it fails here with
  // the platform watcher already gone.
  watcher.poison_member_for_tests("watched_paths");
  ASSERT_FALSE(watcher.stop());
  EXPECT_EQ(platform.control().destroyed, 1);  // the platform watcher is released
}

TEST_F(FileWatcherTest, ALaterCallbackReceivesTheLaterBatchesAndReplacingWaitsForADelivery) {
  const fs::path root = make_root("repo");
  ASSERT_TRUE(watcher_.watch(root));
  ASSERT_TRUE(watcher_.set_callback([&](const FileChangesPayload& payload) {
    gate_.arrive_and_wait();
    first_.callback()(payload);
  }));
  platform_.change(FsChangeKind::modify, {root / "one"});
  ASSERT_TRUE(gate_.wait_for_arrival());

  // The replacement waits for the delivery in progress, which still reaches the first callback.
  std::atomic<bool> replaced{false};
  // Needs a thread of its own: set_callback() waits for the delivery, and the delivery waits for
  // the gate that this test opens, so calling it here directly would block forever.
  std::thread replacer([&] {
    // A failed ASSERT inside the lambda leaves only the lambda. `replaced` then stays false, and
    // the check after join() catches it.
    ASSERT_TRUE(watcher_.set_callback(collector_.callback()));
    replaced = true;
  });
  // The replacer may or may not have reached set_callback() by now; the checks below hold in both
  // cases.
  gate_.open();
  replacer.join();
  EXPECT_TRUE(replaced);
  EXPECT_TRUE(first_.wait_for_path(root / "one"));

  platform_.change(FsChangeKind::modify, {root / "two"});
  ASSERT_TRUE(collector_.wait_for_path(root / "two"));
  // The first callback must not see the later change, so the replacement takes over completely
  // instead of being added alongside.
  EXPECT_FALSE(BatchCollector::holds(first_.batches(), root / "two"));
}

// Unlike set_callback(), these two calls must not wait for a delivery in progress.
TEST_F(FileWatcherTest, StopAndUnwatchReturnWhileADeliveryIsStuck) {
  const fs::path root = make_root("repo");
  const fs::path other = make_root("other");
  ASSERT_TRUE(watcher_.watch(root));
  ASSERT_TRUE(watcher_.watch(other));
  ASSERT_TRUE(watcher_.set_callback([&](const FileChangesPayload&) { gate_.arrive_and_wait(); }));
  platform_.change(FsChangeKind::modify, {root / "slow"});
  ASSERT_TRUE(gate_.wait_for_arrival());

  // The gate is still closed, so a call that waited for the delivery could not complete.
  EXPECT_TRUE(finishes([&] { EXPECT_TRUE(watcher_.unwatch(other).value()); }));
  EXPECT_TRUE(finishes([&] { EXPECT_TRUE(watcher_.stop()); }));
  EXPECT_FALSE(watcher_.is_watching());
  // Must come before the fixture is torn down: watcher_ is destroyed first and ends its threads,
  // and one of them is still inside the callback until the gate opens.
  gate_.open();
}

}  // namespace
}  // namespace ruvo::testing
