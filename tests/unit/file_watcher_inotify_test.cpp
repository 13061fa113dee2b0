// The inotify layer and the whole watcher on real folders: change kinds, new folders, ignored folders, nested roots,
// kernel overflow, a real `git commit`, a burst of 10,000 files, and teardown during an event storm.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>

#include "support/file_watcher_test_support.hpp"
#include "fs_watcher/change_filter.hpp"
#include "support/test_env.hpp"

namespace ruvo::testing {
namespace {

using fs_watcher::ChangeType;
using fs_watcher::FileChangesPayload;
using fs_watcher::FileWatcher;
using platform::FsChange;
using platform::FsChangeKind;
using platform::FsWatchError;

// Keeps every report of a platform watcher in arrival order.
class ReportLog {
 public:
  platform::FsWatchHandler handler() {
    return [this](const platform::FsWatchReport& report) {
      if (hold_first_ && !held_.exchange(true)) hold_first_->arrive_and_wait();
      std::lock_guard lock(mutex_);
      reports_.push_back(report);
      changed_.notify_all();
    };
  }
  // The first report waits at `gate`, holding up the event thread.
  void hold_first_report(Gate* gate) { hold_first_ = gate; }

  bool wait_for(const std::function<bool(const std::vector<platform::FsWatchReport>&)>& condition) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return condition(reports_); });
  }
  bool wait_for_change(FsChangeKind kind, const fs::path& path) {
    return wait_for([&](const auto& reports) { return index_of(reports, kind, path).has_value(); });
  }
  bool wait_for_error() {
    return wait_for([](const auto& reports) {
      return std::any_of(reports.begin(), reports.end(), [](const auto& r) { return std::holds_alternative<FsWatchError>(r); });
    });
  }
  std::vector<platform::FsWatchReport> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  // Paths reported (any kind) before the first report of `sentinel`.
  std::set<fs::path> paths_before(const fs::path& sentinel) const {
    std::set<fs::path> paths;
    for (const auto& report : reports()) {
      const auto* change = std::get_if<FsChange>(&report);
      if (change == nullptr) continue;
      for (const auto& path : change->paths) {
        if (path == sentinel) return paths;
        paths.insert(path);
      }
    }
    return paths;
  }

  static std::optional<std::size_t> index_of(const std::vector<platform::FsWatchReport>& reports, FsChangeKind kind,
                                             const fs::path& path) {
    for (std::size_t i = 0; i < reports.size(); ++i) {
      const auto* change = std::get_if<FsChange>(&reports[i]);
      if (change == nullptr || change->kind != kind) continue;
      for (const auto& p : change->paths) {
        if (p == path) return i;
      }
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<platform::FsWatchReport> reports_;
  Gate* hold_first_ = nullptr;
  std::atomic<bool> held_{false};
};

void touch(const fs::path& path) { write_file(path, "x"); }

void append(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::app);
  out << text;
}

platform::FsFolderFilter default_folder_filter() {
  return [ignored = fs_watcher::default_watcher_config().ignored_names](const fs::path&, const fs::path& folder) {
    return fs_watcher::is_folder_worth_watching(folder, ignored);
  };
}

std::unique_ptr<platform::DirectoryWatcher> make_inotify(ReportLog& log) {
  auto created = platform::create_inotify_watcher(log.handler(), default_folder_filter());
  if (!created) throw std::runtime_error(created.error());
  return std::move(*created);
}

class InotifyWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = fs::canonical(temp_.path()); }

  TempDir temp_;
  fs::path root_;
  Gate gate_;
  ReportLog log_;
};

TEST_F(InotifyWatcherTest, ReportsEachKindOfChangeWithItsAbsolutePath) {
  for (const char* name : {"existing.txt", "old-name.txt", "doomed.txt"}) touch(root_ / name);
  auto watcher = make_inotify(log_);
  ASSERT_TRUE(watcher->watch(root_, true));

  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::pair<FsChangeKind, fs::path>> expected;
  };
  const Step steps[] = {
      {"create", [&] { touch(root_ / "new.txt"); }, {{FsChangeKind::create, root_ / "new.txt"}}},
      {"append", [&] { append(root_ / "existing.txt", "more"); }, {{FsChangeKind::modify, root_ / "existing.txt"}}},
      {"chmod", [&] { fs::permissions(root_ / "new.txt", fs::perms::owner_read); },
       {{FsChangeKind::modify, root_ / "new.txt"}}},
      {"rename", [&] { fs::rename(root_ / "old-name.txt", root_ / "new-name.txt"); },
       {{FsChangeKind::rename, root_ / "old-name.txt"}, {FsChangeKind::rename, root_ / "new-name.txt"}}},
      {"delete", [&] { fs::remove(root_ / "doomed.txt"); }, {{FsChangeKind::remove, root_ / "doomed.txt"}}},
      {"mkdir", [&] { fs::create_directory(root_ / "folder"); }, {{FsChangeKind::create, root_ / "folder"}}},
  };
  for (const auto& step : steps) {
    step.act();
    for (const auto& [kind, path] : step.expected) EXPECT_TRUE(log_.wait_for_change(kind, path)) << step.what;
  }
}

TEST_F(InotifyWatcherTest, ReadingFilesAndListingFoldersReportsNothing) {
  touch(root_ / "read-me.txt");
  fs::create_directory(root_ / "sub");
  auto watcher = make_inotify(log_);
  ASSERT_TRUE(watcher->watch(root_, true));

  EXPECT_EQ(read_file(root_ / "read-me.txt"), "x");
  for (const auto& entry : fs::directory_iterator(root_ / "sub")) (void)entry;
  const int fd = ::open((root_ / "read-me.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  touch(root_ / "sentinel");
  ASSERT_TRUE(log_.wait_for_change(FsChangeKind::create, root_ / "sentinel"));
  EXPECT_TRUE(log_.paths_before(root_ / "sentinel").empty());
}

TEST_F(InotifyWatcherTest, EveryFolderOfAnExistingTreeIsWatchedWithOrWithoutSubfolders) {
  // Folders with and without subfolders, files or not, one whose only subfolder is ignored, one holding many files
  // beside a single subfolder: the first watch finds each folder that is not ignored.
  const std::vector<std::string> watched = {"", "leaf", "empty", "a", "a/b", "a/b/c", "crowd", "crowd/one",
                                            "only-ignored"};
  for (const auto& folder : watched) fs::create_directories(root_ / folder);
  fs::create_directories(root_ / "only-ignored/node_modules");
  for (int i = 0; i < 40; ++i) touch(root_ / "crowd" / fmt::format("f{:02}", i));
  for (const char* file : {"leaf/x", "a/x", "a/b/x", "a/b/c/x"}) touch(root_ / file);
  auto watcher = make_inotify(log_);
  ASSERT_TRUE(watcher->watch(root_, true));

  for (const auto& folder : watched) touch(root_ / folder / "new");
  touch(root_ / "only-ignored/node_modules/new");
  touch(root_ / "sentinel");
  ASSERT_TRUE(log_.wait_for_change(FsChangeKind::create, root_ / "sentinel"));
  const auto seen = log_.paths_before(root_ / "sentinel");
  for (const auto& folder : watched) EXPECT_TRUE(seen.contains(root_ / folder / "new")) << folder;
  EXPECT_FALSE(seen.contains(root_ / "only-ignored/node_modules/new"));
}

TEST_F(InotifyWatcherTest, NewFoldersAreWatchedAndListedForWhatAppearedBeforeTheirWatch) {
  auto watcher = make_inotify(log_);
  ASSERT_TRUE(watcher->watch(root_, true));

  // Made in one go: the deeper folders and files usually exist before the watch on "a" does.
  std::vector<fs::path> files;
  fs::create_directories(root_ / "a/b/c");
  for (int i = 0; i < 50; ++i) {
    files.push_back(root_ / "a/b/c" / fmt::format("f{}", i));
    touch(files.back());
  }
  for (const auto& file : files) ASSERT_TRUE(log_.wait_for_change(FsChangeKind::create, file)) << file;

  // The deepest folder now has a watch of its own.
  append(root_ / "a/b/c/f7", "more");
  EXPECT_TRUE(log_.wait_for_change(FsChangeKind::modify, root_ / "a/b/c/f7"));
}

TEST_F(InotifyWatcherTest, MovedFoldersAreWatchedWhereTheyArriveAndNotWhereTheyLeft) {
  TempDir outside;
  for (const char* folder : {"old/inner", "leaving/inner", "renamed-away/inner"}) fs::create_directories(root_ / folder);
  fs::create_directories(outside / "incoming/inner");
  auto watcher = make_inotify(log_);
  ASSERT_TRUE(watcher->watch(root_, true));

  // Within the root: the watches move along, with no gap after the rename.
  fs::rename(root_ / "old", root_ / "new");
  touch(root_ / "new/inner/after-move");
  ASSERT_TRUE(log_.wait_for_change(FsChangeKind::create, root_ / "new/inner/after-move"));

  // In from outside: watched, and listed for what appeared before its watch.
  fs::rename(outside / "incoming", root_ / "incoming");
  touch(root_ / "incoming/inner/arrived");
  ASSERT_TRUE(log_.wait_for_change(FsChangeKind::create, root_ / "incoming/inner/arrived"));

  // Out of the root, and to an ignored name: no longer heard.
  fs::rename(root_ / "leaving", outside / "left");
  fs::rename(root_ / "renamed-away", root_ / "target");
  ASSERT_TRUE(log_.wait_for_change(FsChangeKind::rename, root_ / "target"));
  touch(outside / "left/inner/unheard");
  touch(root_ / "target/inner/unheard");
  touch(root_ / "sentinel");
  ASSERT_TRUE(log_.wait_for_change(FsChangeKind::create, root_ / "sentinel"));

  for (const auto& path : log_.paths_before(root_ / "sentinel")) {
    const std::string& text = path.native();
    EXPECT_FALSE(text.starts_with((root_ / "old/").native())) << text;  // no stale names
    EXPECT_FALSE(text.starts_with(outside.path().native())) << text;
    EXPECT_NE(text, (root_ / "target/inner/unheard").native());
  }
}

TEST_F(InotifyWatcherTest, IgnoredFoldersAreNotWatchedButGitStateIs) {
  for (const char* folder : {"node_modules/pkg", ".git/objects/ab", ".git/refs/heads", ".git/logs", "web"}) {
    fs::create_directories(root_ / folder);
  }
  auto watcher = make_inotify(log_);
  ASSERT_TRUE(watcher->watch(root_, true));

  fs::create_directories(root_ / "web/node_modules/lib");  // created later: its entries stay unwatched too
  ASSERT_TRUE(log_.wait_for_change(FsChangeKind::create, root_ / "web/node_modules"));
  const std::vector<fs::path> unheard = {root_ / "node_modules/pkg/index.js", root_ / ".git/objects/ab/cdef",
                                         root_ / ".git/logs/HEAD", root_ / "web/node_modules/lib/x.js"};
  for (const auto& path : unheard) touch(path);
  const std::vector<fs::path> heard = {root_ / ".git/refs/heads/topic", root_ / ".git/HEAD"};
  for (const auto& path : heard) touch(path);
  touch(root_ / "sentinel");
  ASSERT_TRUE(log_.wait_for_change(FsChangeKind::create, root_ / "sentinel"));

  const auto seen = log_.paths_before(root_ / "sentinel");
  for (const auto& path : heard) EXPECT_TRUE(seen.contains(path)) << path;
  for (const auto& path : unheard) EXPECT_FALSE(seen.contains(path)) << path;
}

TEST_F(InotifyWatcherTest, NestedRootsKeepSharedFoldersWatchedUntilTheLastOneGoes) {
  const fs::path outer = root_;
  const fs::path inner = root_ / "sub";
  fs::create_directories(inner / "deep");
  auto watcher = make_inotify(log_);
  ASSERT_TRUE(watcher->watch(outer, true));
  ASSERT_TRUE(watcher->watch(inner, true));

  ASSERT_TRUE(watcher->unwatch(inner));
  touch(inner / "deep/after-inner-left");
  EXPECT_TRUE(log_.wait_for_change(FsChangeKind::create, inner / "deep/after-inner-left"));

  ASSERT_TRUE(watcher->watch(inner, true));
  ASSERT_TRUE(watcher->unwatch(outer));
  touch(outer / "after-outer-left");  // nobody watches the outer folder any more
  touch(inner / "deep/after-outer-left");
  EXPECT_TRUE(log_.wait_for_change(FsChangeKind::create, inner / "deep/after-outer-left"));
  EXPECT_FALSE(log_.paths_before(inner / "deep/after-outer-left").contains(outer / "after-outer-left"));

  EXPECT_FALSE(watcher->unwatch(outer));  // not watched any more
}

TEST_F(InotifyWatcherTest, AKernelQueueOverflowArrivesAsAnErrorAndWatchingGoesOn) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  std::size_t limit = 0;
  if (!(limit_file >> limit) || limit > 200000) GTEST_SKIP() << "inotify queue limit unknown or too large: " << limit;

  log_.hold_first_report(&gate_);
  auto watcher = make_inotify(log_);
  ASSERT_TRUE(watcher->watch(root_, true));
  touch(root_ / "first");
  ASSERT_TRUE(gate_.wait_for_arrival());  // the event thread is now held up

  // Each new file costs at least two queued events (create, close after write).
  for (std::size_t i = 0; i < limit / 2 + 1000; ++i) touch(root_ / fmt::format("burst-{}", i));
  gate_.open();

  ASSERT_TRUE(log_.wait_for_error());
  for (const auto& report : log_.reports()) {
    if (const auto* error = std::get_if<FsWatchError>(&report)) {
      EXPECT_EQ(error->message, "inotify event queue overflowed; changes were lost");
    }
  }
  touch(root_ / "after");
  EXPECT_TRUE(log_.wait_for_change(FsChangeKind::create, root_ / "after"));
}

TEST_F(InotifyWatcherTest, DestroyingTheWatcherDuringAnEventStormReturns) {
  auto watcher = make_inotify(log_);
  ASSERT_TRUE(watcher->watch(root_, true));
  std::atomic<bool> storming{true};
  std::thread storm([&] {
    for (int i = 0; storming; ++i) {
      const fs::path folder = root_ / fmt::format("d{}", i % 20);
      std::error_code ec;
      fs::create_directories(folder / "x/y", ec);
      touch(folder / "x/y/f");
      fs::remove_all(folder, ec);
    }
  });
  ASSERT_TRUE(log_.wait_for([](const auto& reports) { return reports.size() > 100; }));
  EXPECT_TRUE(finishes([&] { watcher.reset(); }));
  storming = false;
  storm.join();
}

// The whole watcher on real folders.
class FileWatcherOnDiskTest : public ::testing::Test {
 protected:
  BatchCollector collector_;
  Gate gate_;
  FileWatcher watcher_;
};

TEST_F(FileWatcherOnDiskTest, TwoSavesWithinTheDebounceGiveOneEvent) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path file = root / "draft.md";
  touch(file);
  touch(root / "sentinel");
  ASSERT_TRUE(watcher_.watch(root));
  ASSERT_TRUE(watcher_.set_callback(collector_.callback()));

  // Held, the saves fall within one interval however slow the machine is; the sentinel, reported after them, tells
  // when both have reached the watcher.
  watcher_.hold_flushes_for_tests();
  write_file(file, "first save");
  write_file(file, "second save");
  // Taken before the last change starts: the watcher can see its event before touch returns.
  const auto last_change = std::chrono::steady_clock::now();
  touch(root / "sentinel");
  ASSERT_TRUE(watcher_.wait_until_held_for_tests(root / "sentinel", kPatience));
  watcher_.release_flushes_for_tests();
  ASSERT_TRUE(collector_.wait_for_path(file));
  const auto delay = std::chrono::steady_clock::now() - last_change;
  EXPECT_GE(delay, std::chrono::milliseconds(300));
  std::cout << "[ measured ] batch " << std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()
            << " ms after the last change\n";

  const auto batches = collector_.batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].project_path, root);
  std::map<fs::path, ChangeType> events;
  for (const auto& event : batches[0].events) events.emplace(event.path, event.change_type);
  EXPECT_EQ(events.size(), batches[0].events.size());  // one event per path
  const std::map<fs::path, ChangeType> expected = {{file, ChangeType::modified}, {root / "sentinel", ChangeType::modified}};
  EXPECT_EQ(events, expected);
}

TEST_F(FileWatcherOnDiskTest, AGitCommitGivesOneBatchNamingRefsAndIndex) {
  TestRepo repo;
  const fs::path root = fs::canonical(repo.path());
  repo.write("README.md", "hello\n");
  repo.commit_all("first");
  ASSERT_TRUE(watcher_.watch(root));
  ASSERT_TRUE(watcher_.set_callback(collector_.callback()));

  // Each step is held until its sentinel, reported after anything the step changed, has reached the watcher: a slow
  // machine cannot split a step over two batches.
  auto held_step = [&](const std::function<void()>& step, const fs::path& sentinel) {
    watcher_.hold_flushes_for_tests();
    step();
    touch(sentinel);
    ASSERT_TRUE(watcher_.wait_until_held_for_tests(sentinel, kPatience));
    watcher_.release_flushes_for_tests();
    ASSERT_TRUE(collector_.wait_for_path(sentinel));
  };
  ASSERT_NO_FATAL_FAILURE(held_step(
      [&] {
        repo.write("README.md", "hello again\n");
        repo.git({"add", "README.md"});
      },
      root / "added"));
  ASSERT_TRUE(BatchCollector::holds(collector_.batches(), root / ".git/index"));
  collector_.clear();

  ASSERT_NO_FATAL_FAILURE(held_step([&] { repo.git({"commit", "-q", "-m", "second"}); }, root / "committed"));

  const auto batches = collector_.batches();
  ASSERT_EQ(batches.size(), 1u);
  std::set<fs::path> paths;
  for (const auto& event : batches[0].events) paths.insert(event.path);
  EXPECT_TRUE(paths.contains(root / ".git/refs/heads/main"));
  EXPECT_TRUE(paths.contains(root / ".git/index"));
  for (const auto& path : paths) {
    const std::string text = path.native();
    EXPECT_EQ(text.find("/.git/objects"), std::string::npos) << text;
    EXPECT_EQ(text.find("/.git/logs"), std::string::npos) << text;
  }
}

// The inodes of the folders the process's inotify instances watch, from /proc/self/fdinfo ("inotify wd:1 ino:1a2b").
std::set<ino_t> watched_inodes() {
  std::set<ino_t> inodes;
  for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(entry.path());
    std::string line;
    while (std::getline(info, line)) {
      if (!line.starts_with("inotify wd:")) continue;
      const auto at = line.find(" ino:");
      if (at != std::string::npos) inodes.insert(static_cast<ino_t>(std::stoull(line.substr(at + 5), nullptr, 16)));
    }
  }
  return inodes;
}

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A work tree whose Git directory lies outside it (a separate one, a linked worktree's) changes nothing inside the
// work tree when git commits or checks out there; the watcher still reports those as changes of the work tree's
// ".git", exactly as for an ordinary ".git" folder (the control), and watches none of its objects or logs.
TEST_F(FileWatcherOnDiskTest, GitStateOutsideTheWorkTreeIsReportedAsItsGitFolder) {
  enum class Layout { ordinary, separate, linked };
  struct Case {
    const char* name;
    Layout layout;
  };
  for (const auto& [name, layout] : {Case{"ordinary .git folder", Layout::ordinary},
                                     Case{"separate Git directory", Layout::separate},
                                     Case{"linked worktree", Layout::linked}}) {
    SCOPED_TRACE(name);
    TestRepo repo;
    TempDir elsewhere;
    repo.write("README.md", "hello\n");
    repo.commit_all("first");
    fs::path root = fs::canonical(repo.path());
    std::string branch = "main";
    std::vector<fs::path> git_dirs = {root / ".git"};
    if (layout == Layout::separate) {
      repo.git({"init", "-q", "--separate-git-dir=" + (elsewhere.path() / "store").string()});
      ASSERT_TRUE(fs::is_regular_file(root / ".git"));
      git_dirs = {fs::canonical(elsewhere.path() / "store")};
    } else if (layout == Layout::linked) {
      repo.git({"worktree", "add", "-q", "-b", "side", (elsewhere.path() / "side").string()});
      git_dirs = {root / ".git", root / ".git/worktrees/side"};
      root = fs::canonical(elsewhere.path() / "side");
      branch = "side";
    }
    auto git = [&](const std::vector<std::string>& args) {
      std::vector<std::string> argv{"git", "-C", root.string()};
      argv.insert(argv.end(), args.begin(), args.end());
      const auto result = run_command(argv);
      ASSERT_EQ(result.status, 0) << result.err;
    };
    ASSERT_TRUE(watcher_.watch(root));
    ASSERT_TRUE(watcher_.set_callback(collector_.callback()));

    // Each step is held until its sentinel has reached the watcher, then must have named `expected`.
    auto step = [&](const std::vector<std::string>& args, const fs::path& expected, const char* sentinel) {
      watcher_.hold_flushes_for_tests();
      git(args);
      touch(root / sentinel);
      ASSERT_TRUE(watcher_.wait_until_held_for_tests(root / sentinel, kPatience));
      watcher_.release_flushes_for_tests();
      ASSERT_TRUE(collector_.wait_for_path(root / sentinel));
      EXPECT_TRUE(BatchCollector::holds(collector_.batches(), expected)) << "git " << args.front();
    };
    write_file(root / "README.md", "hello again\n");
    ASSERT_NO_FATAL_FAILURE(step({"add", "README.md"}, root / ".git/index", "added"));
    ASSERT_NO_FATAL_FAILURE(step({"commit", "-q", "-m", "second"}, root / ".git/refs/heads" / branch, "committed"));
    ASSERT_NO_FATAL_FAILURE(step({"checkout", "-q", "-b", "topic"}, root / ".git/HEAD", "checked-out"));

    for (const auto& batch : collector_.batches()) {
      EXPECT_EQ(batch.project_path, root);
      for (const auto& event : batch.events) {
        const std::string text = event.path.native();
        EXPECT_TRUE(fs_watcher::strip_root(event.path, root)) << text;
        EXPECT_EQ(text.find("/.git/objects"), std::string::npos) << text;
        EXPECT_EQ(text.find("/.git/logs"), std::string::npos) << text;
      }
    }
    // The same few folders are watched as inside an ordinary ".git": never one of the objects or logs.
    const auto watched = watched_inodes();
    for (const auto& git_dir : git_dirs) {
      EXPECT_TRUE(watched.contains(inode_of(git_dir))) << git_dir;
      if (fs::exists(git_dir / "refs/heads")) {
        EXPECT_TRUE(watched.contains(inode_of(git_dir / "refs/heads"))) << git_dir;
      }
      for (const char* noise : {"objects", "logs"}) {
        if (!fs::exists(git_dir / noise)) continue;
        EXPECT_FALSE(watched.contains(inode_of(git_dir / noise))) << git_dir / noise;
        for (const auto& entry : fs::recursive_directory_iterator(git_dir / noise)) {
          if (!entry.is_directory()) continue;
          EXPECT_FALSE(watched.contains(inode_of(entry.path()))) << entry.path();
        }
      }
    }
    ASSERT_EQ(watcher_.unwatch(root).value_or(false), true);
    EXPECT_TRUE(watched_inodes().empty());
    collector_.clear();
  }
}

TEST_F(FileWatcherOnDiskTest, TenThousandNewFilesGiveFewBatchesOrARescanAndWatchingGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer with full malloc stacks the event thread crawls through the overflow rescan; beside the
  // rest of the suite the probe then sometimes misses its minute. The plain build runs this burst.
  GTEST_SKIP() << "timing-bound burst; runs in the plain build";
#endif
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  ASSERT_TRUE(watcher_.watch(root));
  ASSERT_TRUE(watcher_.set_callback(collector_.callback()));

  constexpr int kFiles = 10000;
  fs::create_directory(root / "burst");
  for (int i = 0; i < kFiles; ++i) touch(root / "burst" / fmt::format("file-{:05}", i));
  touch(root / "sentinel");
  ASSERT_TRUE(collector_.wait_for([&](const auto& batches) {
    return BatchCollector::holds(batches, root / "sentinel") || BatchCollector::has_rescan(batches);
  }));
  // No lost wake-up: a change after the burst still arrives.
  touch(root / "probe");
  ASSERT_TRUE(collector_.wait_for_path(root / "probe"));

  const auto batches = collector_.batches();
  const bool rescanned = BatchCollector::has_rescan(batches);
  std::set<fs::path> seen;
  for (const auto& batch : batches) {
    for (const auto& event : batch.events) seen.insert(event.path);
  }
  int missing = 0;
  for (int i = 0; i < kFiles; ++i) missing += seen.contains(root / "burst" / fmt::format("file-{:05}", i)) ? 0 : 1;
  EXPECT_TRUE(rescanned || missing == 0) << missing << " files were lost without a rescan";
  EXPECT_LE(batches.size(), static_cast<std::size_t>(kFiles / 100));
  std::cout << "[ measured ] " << batches.size() << " batches, rescan: " << rescanned << ", files named: "
            << kFiles - missing << "\n";
}

TEST_F(FileWatcherOnDiskTest, UnwatchAndStopReturnDuringAnEventStorm) {
  TempDir first_dir;
  TempDir second_dir;
  const fs::path first = fs::canonical(first_dir.path());
  const fs::path second = fs::canonical(second_dir.path());
  ASSERT_TRUE(watcher_.watch(first));
  ASSERT_TRUE(watcher_.watch(second));
  ASSERT_TRUE(watcher_.set_callback(collector_.callback()));

  std::atomic<bool> storming{true};
  std::atomic<int> rounds{0};
  auto storm_in = [&](const fs::path& root) {
    return std::thread([&, root] {
      for (int i = 0; storming; ++i, ++rounds) {
        const fs::path folder = root / fmt::format("d{}", i % 10);
        std::error_code ec;
        fs::create_directories(folder / "sub", ec);
        touch(folder / "sub" / fmt::format("f{}", i % 100));
        if (i % 50 == 0) fs::remove_all(folder, ec);
      }
    });
  };
  std::thread storm_first = storm_in(first);
  std::thread storm_second = storm_in(second);
  // The storm keeps postponing every flush; wait until it is well under way.
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (rounds < 2000 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(rounds, 2000);

  EXPECT_TRUE(finishes([&] { EXPECT_TRUE(watcher_.unwatch(second).value()); }));
  EXPECT_TRUE(finishes([&] { EXPECT_TRUE(watcher_.stop()); }));
  EXPECT_FALSE(watcher_.is_watching());
  storming = false;
  storm_first.join();
  storm_second.join();

  // The watcher works again afterwards.
  ASSERT_TRUE(watcher_.watch(first));
  touch(first / "after-the-storm");
  EXPECT_TRUE(collector_.wait_for_path(first / "after-the-storm"));
}

size_t entries_of(const char* folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
  return count;
}

// Every first root makes an inotify instance and two threads; removing the last root must give all of them back,
// however often the project is opened and closed.
TEST_F(FileWatcherOnDiskTest, RepeatedWatchAndUnwatchCyclesKeepNoDescriptorsOrThreads) {
  TempDir first;
  TempDir second;
  const fs::path roots[] = {fs::canonical(first.path()), fs::canonical(second.path())};
  ASSERT_TRUE(watcher_.watch(roots[0]));  // warm up lazily made helpers before counting
  ASSERT_TRUE(watcher_.unwatch(roots[0]));
  const size_t fds_before = entries_of("/proc/self/fd");
  const size_t threads_before = entries_of("/proc/self/task");

  for (int cycle = 0; cycle < 40; ++cycle) {
    for (const auto& root : roots) ASSERT_TRUE(watcher_.watch(root)) << cycle;
    touch(roots[cycle % 2] / "f");
    for (const auto& root : roots) ASSERT_EQ(watcher_.unwatch(root).value_or(false), true) << cycle;
  }

  EXPECT_EQ(entries_of("/proc/self/fd"), fds_before);
  // A debounce thread that has just been told to end may still be on its way out; forty leaked ones may not.
  EXPECT_LE(entries_of("/proc/self/task"), threads_before + 2);
}

}  // namespace
}  // namespace ruvo::testing
