#include "git/index/status.hpp"

#include <git2.h>

#include <git2/sys/repository.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "git/diff/diff.hpp"
#include "git/git_manager.hpp"
#include "git/index/index_file.hpp"
#include "git/index/index_refresh.hpp"
#include "git/index/staging.hpp"
#include "git/index/worktree_scan.hpp"
#include "git/index/stored_content.hpp"
#include "git/refs/stash.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "support/helper_process.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using testing::TestRepo;
namespace fs = std::filesystem;

using Entries = std::vector<StatusEntry>;

}  // namespace

void PrintTo(const StatusEntry& entry, std::ostream* out) {
  *out << "[" << entry.path << ", " << entry.type << ", " << entry.kind << "]";
}

namespace {

Entries status_of(const TestRepo& repo, const StatusTuning& tuning = {}) {
  auto entries = get_status(repo.workdir(), tuning);
  EXPECT_TRUE(entries) << entries.error().display();
  return entries ? *entries : Entries{};
}

// The first position where two lists differ, for a readable failure.
std::string first_difference(const Entries& got, const Entries& want) {
  for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    auto show = [&](const Entries& list) {
      return i < list.size() ? fmt::format("[{}, {}, {}]", list[i].path, list[i].type, list[i].kind) : "(end)";
    };
    if (i >= got.size() || i >= want.size() || !(got[i] == want[i])) {
      std::string around;
      for (std::size_t j = i > 2 ? i - 2 : 0; j < i + 3; ++j) {
        around += fmt::format("\n  {}: {} | {}", j, j < got.size() ? got[j].path + " " + got[j].type : "(end)",
                              j < want.size() ? want[j].path + " " + want[j].type : "(end)");
      }
      return fmt::format("at {}: {} instead of {}{}", i, show(got), show(want), around);
    }
  }
  return "none";
}

// Every way of computing the status must give the same entries, in the same order.
Entries status_all_ways(const TestRepo& repo) {
  const Entries single = status_of(repo, {.threads = 1});
  const Entries parallel = status_of(repo, {.parallel_min_entries = 0, .threads = 3});
  const Entries parallel_lists = status_of(repo, {.parallel_min_entries = 0, .threads = 3, .direct_max_paths = 0});
  const Entries parallel_many = status_of(repo, {.parallel_min_entries = 0, .threads = 7, .refresh_min_candidates = 1});
  const Entries automatic = status_of(repo);
  EXPECT_EQ(parallel, single) << first_difference(parallel, single);
  EXPECT_EQ(parallel_lists, single) << first_difference(parallel_lists, single);
  EXPECT_EQ(parallel_many, single) << first_difference(parallel_many, single);
  EXPECT_EQ(automatic, single) << first_difference(automatic, single);
  return single;
}

// Gives a file other stat data than the index holds for it, its content unchanged: an hour back, so that the index
// is newer than the file (not racily clean about it) without the test waiting for the clock to move on.
void restamp(const fs::path& file) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// Adds a submodule at `path` (a clone of a one-commit repository) and commits it.
void add_submodule(const TestRepo& repo, const std::string& path) {
  TestRepo inner;
  inner.write("lib.c", "1\n");
  inner.commit_all("one");
  repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner.path().string(), path});
  repo.commit_all("add submodule");
}

// Moves the commit checked out in the submodule at `path` on: a gitlink change for the outer repository.
void move_submodule(const TestRepo& repo, const std::string& path) {
  const auto moved = testing::run_command({"git", "-C", (repo.path() / path).string(), "-c", "user.name=T", "-c",
                                           "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m", "moved"});
  EXPECT_EQ(moved.status, 0) << moved.err;
}

std::string lines_of(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += fmt::format("line {} of a file long enough to be similar\n", i);
  return text;
}

// `git status --porcelain=v1 -z` in the entry form of get_status (kinds left out), sorted.
std::vector<std::pair<std::string, std::string>> git_porcelain_at(const fs::path& tree) {
  const auto run = testing::run_command({"git", "-C", tree.string(), "status", "--porcelain=v1", "-z"});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string& out = run.out;
  std::vector<std::pair<std::string, std::string>> entries;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\0', at);
    const std::string record = out.substr(at, end - at);
    at = end + 1;
    const char x = record[0];
    const char y = record[1];
    const std::string path = record.substr(3);
    const std::string xy = record.substr(0, 2);
    if (xy == "??") {
      entries.emplace_back(path, "untracked");
      continue;
    }
    if (xy == "UU" || xy == "AA" || xy == "DD" || xy == "AU" || xy == "UA" || xy == "DU" || xy == "UD") {
      entries.emplace_back(path, "conflict");
      continue;
    }
    switch (x) {
      case 'M': entries.emplace_back(path, "index_modified"); break;
      case 'A': entries.emplace_back(path, "index_added"); break;
      case 'D': entries.emplace_back(path, "index_deleted"); break;
      case 'T': entries.emplace_back(path, "index_typechanged"); break;
      case 'R': {
        entries.emplace_back(path, "index_renamed");
        const std::size_t old_end = out.find('\0', at);
        entries.emplace_back(out.substr(at, old_end - at), "index_deleted");
        at = old_end + 1;
        break;
      }
      default: break;
    }
    switch (y) {
      case 'M': entries.emplace_back(path, "wt_modified"); break;
      case 'D': entries.emplace_back(path, "wt_deleted"); break;
      case 'T': entries.emplace_back(path, "wt_typechanged"); break;
      default: break;
    }
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::vector<std::pair<std::string, std::string>> git_porcelain(const TestRepo& repo) {
  return git_porcelain_at(repo.path());
}

std::vector<std::pair<std::string, std::string>> without_kinds(const Entries& entries) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : entries) out.emplace_back(entry.path, entry.type);
  std::sort(out.begin(), out.end());
  return out;
}

struct Fixture {
  const char* name;
  std::function<void(const TestRepo&)> build;
};

const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> table = {
      {"clean", [](const TestRepo& r) { r.write("a.txt", "a\n"); r.commit_all("one"); }},
      {"empty repository", [](const TestRepo&) {}},
      {"every kind of change",
       [](const TestRepo& r) {
         r.write("modified.txt", "a\n");
         r.write("staged.txt", "a\n");
         r.write("both.txt", "a\n");
         r.write("deleted.txt", "a\n");
         r.write("unstaged-delete.txt", "a\n");
         r.write("dir/inner.txt", "a\n");
         r.write(".gitignore", "*.log\nignored-dir/\n");
         r.commit_all("one");
         r.write("modified.txt", "b\n");
         r.write("staged.txt", "b\n");
         r.write("both.txt", "b\n");
         r.git({"add", "staged.txt", "both.txt"});
         r.write("both.txt", "c\n");
         r.git({"rm", "-q", "deleted.txt"});
         fs::remove(r.path() / "unstaged-delete.txt");
         r.write("added.txt", "new\n");
         r.git({"add", "added.txt"});
         r.write("added.txt", "newer\n");
         r.write("untracked.txt", "u\n");
         r.write("build/out.o", "o\n");
         r.write("build/sub/more.o", "o\n");
         r.write("noise.log", "x\n");
         r.write("ignored-dir/x.txt", "x\n");
         r.write("dir/new.txt", "n\n");
         fs::create_directories(r.path() / "empty-dir");
       }},
      {"names that sort around their folders",
       [](const TestRepo& r) {
         for (const char* name : {"a/x", "a.b", "a-c", "a0", "b/x", "b.txt", "b/y/z", "c d/e f.txt", "\xc3\xa9t\xc3\xa9.txt"}) {
           r.write(name, "1\n");
         }
         r.commit_all("one");
         for (const char* name : {"a.b", "a-c", "b/x", "b/y/z", "c d/e f.txt", "\xc3\xa9t\xc3\xa9.txt"}) r.write(name, "2\n");
         r.write("a/inside.txt", "new\n");
         r.write("b/y/new/deep.txt", "new\n");
         r.write("b.new/f.txt", "new\n");
       }},
      {"everything in one folder",
       [](const TestRepo& r) {
         r.git({"config", "status.renames", "false"});
         for (const char* name : {"src/a/x.c", "src/a.b", "src/a-c/y.c", "src/b/deep/z.c", "src/b/deep/w.c", "src/c.c",
                                  "src/d/e.c", "src/lib/sub/one.c", "src/lib/sub/two.c", "src/lib/three.c", "README"}) {
           r.write(name, lines_of(3));
         }
         r.commit_all("one");
         r.write("src/a/x.c", "changed\n");
         r.git({"rm", "-q", "src/c.c"});
         fs::remove(r.path() / "src/b/deep/w.c");
         r.write("src/new/file.c", "n\n");
         r.write("src/lib/sub/three.c", "n\n");
         r.write("src/a.b.orig", "n\n");
         r.write("src/lib/three.c", "staged\n");
         r.git({"add", "src/lib/three.c"});
       }},
      {"staged rename",
       [](const TestRepo& r) {
         r.write("a.txt", lines_of(20));
         r.write("keep.txt", "k\n");
         r.commit_all("one");
         r.git({"mv", "a.txt", "b.txt"});
       }},
      {"staged rename with renames off",
       [](const TestRepo& r) {
         r.write("a.txt", lines_of(20));
         r.write("z/keep.txt", "k\n");
         r.commit_all("one");
         r.git({"config", "status.renames", "off"});
         r.git({"mv", "a.txt", "z/b.txt"});
         r.write("z/keep.txt", "changed\n");
       }},
      {"deletions spread over folders with renames off",
       [](const TestRepo& r) {
         for (int i = 0; i < 6; ++i) r.write(fmt::format("d{}/f.txt", i), lines_of(5));
         r.commit_all("one");
         r.git({"config", "diff.renames", "false"});
         r.git({"rm", "-q", "d1/f.txt"});
         fs::remove(r.path() / "d4/f.txt");
         r.write("d5/new.txt", lines_of(5));
         r.write("d0/f.txt", "changed\n");
       }},
      {"index removal kept on disk",
       [](const TestRepo& r) {
         r.write("a.txt", "a\n");
         r.commit_all("one");
         r.git({"rm", "-q", "--cached", "a.txt"});
       }},
      {"type change",
       [](const TestRepo& r) {
         r.write("target.txt", "t\n");
         r.write("link", "was a file\n");
         r.commit_all("one");
         fs::remove(r.path() / "link");
         fs::create_symlink("target.txt", r.path() / "link");
       }},
      {"nested repository",
       [](const TestRepo& r) {
         r.write("a.txt", "a\n");
         r.commit_all("one");
         r.write("vendor/lib/.keep", "");
         testing::run_command({"git", "init", "-q", (r.path() / "vendor/lib").string()});
         r.write("vendor/lib/file.c", "c\n");
       }},
      {"conflict",
       [](const TestRepo& r) {
         r.write("a.txt", "base\n");
         r.write("other.txt", "o\n");
         r.commit_all("one");
         r.git({"checkout", "-q", "-b", "side"});
         r.write("a.txt", "side\n");
         r.write("other.txt", "o2\n");
         r.commit_all("side");
         r.git({"checkout", "-q", "main"});
         r.write("a.txt", "main\n");
         r.commit_all("main");
         (void)r.try_git({"merge", "-q", "side"});
       }},
  };
  return table;
}

TEST(Status, AgreesWithGitOnEveryFixture) {
  for (const auto& fixture : fixtures()) {
    TestRepo repo;
    fixture.build(repo);
    const Entries entries = status_all_ways(repo);
    EXPECT_EQ(without_kinds(entries), git_porcelain(repo)) << fixture.name;
    for (const auto& entry : entries) EXPECT_EQ(entry.kind, "file") << fixture.name << " " << entry.path;
  }
}

// Random trees over names that sort next to each other ("a", "a.b", "a-b", "a/"...), randomly changed: the parallel
// status must match the single-threaded one, and git where git compares the same way (git pairs no renames in the
// work tree, so only without rename detection).
TEST(Status, ParallelStatusMatchesOnRandomTrees) {
  const std::vector<std::string> parts = {"a", "a.b", "a-b", "a0", "ab", "a b", "B", "b", "\xc3\xa9", "_x", ".h", "z~"};
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::srand(seed);
    auto pick = [&] { return parts[static_cast<std::size_t>(std::rand()) % parts.size()]; };
    TestRepo repo;
    repo.git({"config", "status.renames", seed % 2 == 0 ? "false" : "true"});
    std::vector<std::string> files;
    for (int i = 0; i < 40; ++i) {
      std::string path = pick();
      const int depth = std::rand() % 3;
      for (int d = 0; d < depth; ++d) path += "/" + pick();
      path += "/" + pick() + ".txt";
      if (std::find(files.begin(), files.end(), path) != files.end()) continue;
      repo.write(path, lines_of(3 + std::rand() % 5));
      files.push_back(path);
    }
    repo.commit_all("one");
    for (const auto& path : files) {
      switch (std::rand() % 7) {
        case 0: repo.write(path, "changed\n"); break;
        case 1: fs::remove(repo.path() / path); break;
        case 2: repo.write(path, "staged\n"); repo.git({"add", path}); break;
        case 3: repo.git({"rm", "-q", "--cached", path}); break;
        case 4: repo.write(path + ".new", "new\n"); break;
        case 5: repo.write(pick() + "/" + pick() + "/untracked.txt", "u\n"); break;
        default: break;
      }
    }
    const Entries entries = status_all_ways(repo);
    if (seed % 2 == 0) {
      EXPECT_EQ(without_kinds(entries), git_porcelain(repo)) << "seed " << seed;
    }
  }
}

// A repository kept mostly in one folder is split below that folder, except where libgit2 would lose an untracked
// folder named by the split: every case must still match the single-threaded status and git.
TEST(Status, OneHeavyFolderSplitsBelowItAndMatches) {
  struct Case {
    const char* name;
    void (*change)(const TestRepo&);
    bool like_git = true;  // git lists no untracked files below a path its index holds as a file
  };
  const Case cases[] = {
      {"edits, deletions, staged changes and untracked files in tracked folders",
       [](const TestRepo& r) {
         r.write("src/a/x.c", "changed\n");
         fs::remove(r.path() / "src/b/deep/w.c");
         r.git({"rm", "-q", "src/c.c"});
         r.write("src/lib/sub/new.c", "n\n");
         r.write("src/a.b.orig", "n\n");
         r.write("src/lib/three.c", "staged\n");
         r.git({"add", "src/lib/three.c"});
         r.write("src/added.c", "new\n");
         r.git({"add", "src/added.c"});
       }},
      {"a whole folder deleted, staged and in the work tree",
       [](const TestRepo& r) {
         r.git({"rm", "-q", "-r", "src/d"});
         fs::remove_all(r.path() / "src/b");
       }},
      {"untracked files beside the tracked folders",
       [](const TestRepo& r) {
         r.write("src/0-first.txt", "n\n");
         r.write("src/zz-last.txt", "n\n");
       }},
      {"an untracked folder beside the tracked ones",
       [](const TestRepo& r) {
         r.write("src/new/file.c", "n\n");
         r.write("src/a/x.c", "changed\n");
       }},
      {"a file turned into a folder", [](const TestRepo& r) {
         fs::remove(r.path() / "src/c.c");
         r.write("src/c.c/inner.c", "n\n");
       }, false},
      {"a nested repository", [](const TestRepo& r) {
         testing::run_command({"git", "init", "-q", (r.path() / "src/vendor").string()});
         r.write("src/vendor/v.c", "v\n");
       }},
      {"an ignored folder", [](const TestRepo& r) {
         r.write(".gitignore", "build/\n");
         r.write("src/build/out.o", "o\n");
         r.write("src/lib/sub/one.c", "changed\n");
       }},
  };
  for (const auto& c : cases) {
    TestRepo repo;
    repo.git({"config", "status.renames", "false"});
    for (const char* name : {"src/a/x.c", "src/a.b", "src/a-c/y.c", "src/b/deep/z.c", "src/b/deep/w.c", "src/c.c",
                             "src/d/e.c", "src/lib/sub/one.c", "src/lib/sub/two.c", "src/lib/three.c", "README"}) {
      repo.write(name, lines_of(3));
    }
    repo.commit_all("one");
    c.change(repo);
    const Entries entries = status_all_ways(repo);
    if (c.like_git) {
      EXPECT_EQ(without_kinds(entries), git_porcelain(repo)) << c.name;
    }
  }
}

// status_all_ways, and also with the work divided as finely as it goes (every folder with more than one entry).
Entries status_split_finely(const TestRepo& repo) {
  const Entries single = status_all_ways(repo);
  for (const std::size_t unit_weight : {1u, 3u}) {
    for (const std::size_t direct_max_paths : {std::size_t{0}, std::size_t{4096}}) {
      const Entries fine = status_of(
          repo, {.parallel_min_entries = 0, .threads = 4, .unit_weight = unit_weight, .direct_max_paths = direct_max_paths});
      EXPECT_EQ(fine, single) << "units of " << unit_weight << ", walk limit " << direct_max_paths << ": "
                              << first_difference(fine, single);
    }
  }
  return single;
}

// The work is split below heavy folders, several levels deep: whatever lies directly in a split folder, the index
// knowing it or not, must come out as from one whole-repository list (and as git says, where git compares the same
// way).
TEST(Status, DeepSplitsKeepWhatTheIndexDoesNotKnow) {
  struct Case {
    const char* name;
    void (*change)(const TestRepo&);
    bool like_git = true;
  };
  const Case cases[] = {
      {"untracked files directly in split folders, at every level",
       [](const TestRepo& r) {
         r.write("top/0-first.txt", "n\n");
         r.write("top/mid/zz-last.txt", "n\n");
         r.write("top/mid/a/new.c", "n\n");
         r.write("top/mid/a/x.c", "changed\n");
       }},
      {"untracked files in a split folder holding no tracked file of its own",
       [](const TestRepo& r) {
         r.write("top/only-folders/new.txt", "n\n");
         r.write("top/only-folders/new-folder/inner.txt", "n\n");
       }},
      {"untracked folders, an empty one, one holding only ignored files",
       [](const TestRepo& r) {
         r.write(".gitignore", "*.o\n");
         r.write("top/mid/new/deep/file.c", "n\n");
         fs::create_directories(r.path() / "top/mid/empty");
         r.write("top/mid/objects/a.o", "o\n");
         r.write("top/mid/a.o", "o\n");
       }},
      {"an ignored folder beside changes",
       [](const TestRepo& r) {
         r.write(".gitignore", "build/\n");
         r.write("top/mid/build/out.txt", "o\n");
         r.write("top/build/out.txt", "o\n");
         r.write("top/mid/b/y.c", "changed\n");
       }},
      {"a nested repository directly in a split folder",
       [](const TestRepo& r) {
         testing::run_command({"git", "init", "-q", (r.path() / "top/mid/vendor").string()});
         r.write("top/mid/vendor/v.c", "v\n");
       }},
      {"a submodule directly in a split folder, moved and beside an untracked file",
       [](const TestRepo& r) {
         add_submodule(r, "top/mid/sub");
         move_submodule(r, "top/mid/sub");
         r.write("top/mid/sub-notes.txt", "n\n");
       }},
      {"a folder the index knows only as a gitlink",
       [](const TestRepo& r) {
         const std::string head = r.git({"rev-parse", "HEAD"}).substr(0, 40);
         r.git({"update-index", "--add", "--cacheinfo", "160000," + head + ",top/mid/link"});
         r.write("top/mid/link/inside.txt", "i\n");
       }, false},
      {"names that sort around '/' and differ in case",
       [](const TestRepo& r) {
         r.write("top/mid/a.b", "changed\n");
         r.write("top/mid/a-c/new.c", "n\n");
         r.write("top/mid/A", "n\n");
         r.write("top/mid/a0", "n\n");
         r.write("top/mid/a/z.c", "changed\n");
         r.write("top/mid/a b/new.c", "n\n");
       }},
      {"names that are not UTF-8",
       [](const TestRepo& r) {
         r.write("top/mid/bad\xff.txt", "n\n");
         r.write("top/mid/\xfe-dir/inner.txt", "n\n");
         r.write("top/mid/b/bad\xfd.c", "n\n");
       }, false},  // shown escaped
      {"index entries deleted, staged or kept on disk, folders gone",
       [](const TestRepo& r) {
         r.git({"rm", "-q", "--cached", "top/mid/m.c"});
         r.git({"rm", "-q", "-r", "top/mid/c"});
         fs::remove_all(r.path() / "top/mid/d");
         r.write("top/mid/added.c", "new\n");
         r.git({"add", "top/mid/added.c"});
       }},
      {"a file turned folder and a folder turned file",
       [](const TestRepo& r) {
         fs::remove(r.path() / "top/mid/m.c");
         r.write("top/mid/m.c/inner.c", "n\n");
         fs::remove_all(r.path() / "top/mid/b");
         r.write("top/mid/b", "now a file\n");
       }, false},
      {"a link to a folder in place of a folder, and a new link",
       [](const TestRepo& r) {
         fs::remove_all(r.path() / "top/mid/d");
         fs::create_directory_symlink("a", r.path() / "top/mid/d");
         fs::create_directory_symlink("../mid", r.path() / "top/mid/loop");
       }},
  };
  for (const bool renames : {false, true}) {
    for (const auto& c : cases) {
      TestRepo repo;
      repo.git({"config", "status.renames", renames ? "true" : "false"});
      for (const char* folder : {"top/mid/a", "top/mid/b", "top/mid/c", "top/mid/d", "top/mid/a-c", "top/mid/a b",
                                 "top/only-folders/p", "top/only-folders/q", "top/side"}) {
        for (int i = 0; i < 4; ++i) repo.write(fmt::format("{}/f{}.c", folder, i), lines_of(3 + i));
      }
      for (const char* name : {"top/mid/a/x.c", "top/mid/a/z.c", "top/mid/b/y.c", "top/mid/a.b", "top/mid/m.c",
                               "top/t.c", "README"}) {
        repo.write(name, lines_of(3));
      }
      repo.commit_all("one");
      c.change(repo);
      const Entries entries = status_split_finely(repo);
      if (c.like_git && !renames) {
        EXPECT_EQ(without_kinds(entries), git_porcelain(repo)) << c.name;
      }
    }
  }
}

// Random trees below one folder, over names that sort next to each other and around '/', with untracked, ignored
// and deleted things at every level: every division into units gives the single list.
TEST(Status, FineUnitsMatchOnRandomTrees) {
  const std::vector<std::string> parts = {"a", "a.b", "a-b", "a0", "A", "a b", "b", "\xc3\xa9", "_x", ".h", "z~"};
  for (unsigned seed = 1; seed <= 8; ++seed) {
    std::srand(seed * 7919);
    auto pick = [&] { return parts[static_cast<std::size_t>(std::rand()) % parts.size()]; };
    auto random_path = [&](int max_depth) {
      std::string path = "top";
      for (int d = std::rand() % max_depth; d >= 0; --d) path += "/" + pick();
      return path;
    };
    TestRepo repo;
    repo.git({"config", "status.renames", "false"});  // pairs across units would read the status whole
    repo.write(".gitignore", "*.o\nignored/\n");
    std::vector<std::string> files;
    for (int i = 0; i < 60; ++i) {
      const std::string path = random_path(4) + ".c";
      if (std::find(files.begin(), files.end(), path) != files.end() || fs::exists(repo.path() / path)) continue;
      std::error_code error;
      fs::create_directories((repo.path() / path).parent_path(), error);
      if (error) continue;  // a file already holds the name of a folder on the way
      repo.write(path, lines_of(3));
      files.push_back(path);
    }
    repo.commit_all("one");
    for (int i = 0; i < 25; ++i) {
      const std::string folder = random_path(3);
      if (fs::exists(repo.path() / folder) && !fs::is_directory(repo.path() / folder)) continue;
      switch (std::rand() % 6) {
        case 0: repo.write(folder + "/new.txt", "n\n"); break;
        case 1: repo.write(folder + "/new-folder/inner.txt", "n\n"); break;
        case 2: repo.write(folder + "/x.o", "o\n"); break;
        case 3: repo.write(folder + "/ignored/y.txt", "o\n"); break;
        case 4: fs::create_directories(repo.path() / folder / "empty"); break;
        default: fs::remove_all(repo.path() / folder); break;
      }
    }
    for (const auto& path : files) {
      if (std::rand() % 5 == 0 && fs::is_regular_file(repo.path() / path)) repo.write(path, "changed\n");
    }
    const Entries entries = status_split_finely(repo);
    EXPECT_EQ(without_kinds(entries), git_porcelain(repo)) << "seed " << seed;
  }
}

// Renames pair paths of different units: the status is then read as one list, whatever the split.
TEST(Status, RenamesAcrossSplitFoldersArePaired) {
  TestRepo repo;
  for (const char* folder : {"top/mid/a", "top/mid/b", "top/other/c", "top/other/d"}) {
    for (int i = 0; i < 4; ++i) repo.write(fmt::format("{}/f{}.c", folder, i), lines_of(5 + i));
  }
  repo.write("top/mid/a/moved.c", lines_of(40));
  repo.write("top/mid/b/kept.c", lines_of(30));
  repo.commit_all("one");
  repo.git({"mv", "top/mid/a/moved.c", "top/other/d/moved.c"});
  fs::rename(repo.path() / "top/mid/b/kept.c", repo.path() / "top/other/c/kept.c");
  const Entries entries = status_split_finely(repo);
  EXPECT_EQ(entries, (Entries{{"top/mid/b/kept.c", "wt_renamed", "file"},
                              {"top/other/d/moved.c", "index_renamed", "file"},
                              {"top/mid/a/moved.c", "index_deleted", "file"}}));
}

// As the user nobody (root reads every folder), in a fresh copy of the test program: the status of RUVO_HELPER_REPO
// as one list and in fine units, each as its entries (or its error) and a "--" line.
RUVO_TEST_HELPER(status_as_nobody) {
  const char* repo_path = std::getenv("RUVO_HELPER_REPO");
  if (repo_path == nullptr) return 2;
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
  std::string out;
  for (const StatusTuning& tuning :
       {StatusTuning{.threads = 1}, StatusTuning{.parallel_min_entries = 0, .threads = 4, .unit_weight = 1},
        StatusTuning{.parallel_min_entries = 0, .threads = 3, .unit_weight = 3, .direct_max_paths = 0}}) {
    const auto entries = get_status(repo_path, tuning);
    if (!entries) out += "error: " + entries.error().display() + "\n";
    for (const auto& entry : entries ? *entries : Entries{}) {
      out += fmt::format("{} {} {}\n", entry.path, entry.type, entry.kind);
    }
    out += "--\n";
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

TEST(StatusAsAnotherUser, UnreadableFoldersInSplitFoldersGiveTheSameAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  TestRepo repo;
  for (const char* folder : {"top/mid/a", "top/mid/b", "top/mid/c", "top/side"}) {
    for (int i = 0; i < 4; ++i) repo.write(fmt::format("{}/f{}.c", folder, i), lines_of(3 + i));
  }
  repo.write("top/mid/m.c", lines_of(3));
  repo.commit_all("one");
  repo.write("top/mid/a/f0.c", "changed\n");
  repo.write("top/mid/new.c", "n\n");
  repo.write("top/mid/locked/secret.c", "s\n");
  for (const auto& item : fs::recursive_directory_iterator(repo.path())) {
    ASSERT_EQ(::lchown(item.path().c_str(), 65534, 65534), 0) << item.path();
  }
  ASSERT_EQ(::lchown(repo.path().c_str(), 65534, 65534), 0);

  platform::ProcessOptions options;
  options.env_set = {{"RUVO_HELPER_REPO", repo.workdir()}, {"HOME", repo.path().string()},
                     {"XDG_CONFIG_HOME", (repo.path() / ".config").string()}};
  auto ways_of = [&] {
    const auto helper = testing::run_helper("status_as_nobody", options);
    EXPECT_EQ(helper.status, 0) << helper.err;
    std::vector<std::string> ways;
    std::size_t at = 0;
    for (std::size_t end; (end = helper.out.find("--\n", at)) != std::string::npos; at = end + 3) {
      ways.push_back(helper.out.substr(at, end - at));
    }
    EXPECT_EQ(ways.size(), 3u) << helper.out;
    for (const auto& way : ways) EXPECT_EQ(way, ways.front());
    return ways.empty() ? std::string() : ways.front();
  };
  // An untracked folder it may not read, then a tracked one.
  fs::permissions(repo.path() / "top/mid/locked", fs::perms::none);
  const std::string untracked_locked = ways_of();
  EXPECT_NE(untracked_locked.find("top/mid/a/f0.c wt_modified file"), std::string::npos) << untracked_locked;
  fs::permissions(repo.path() / "top/mid/c", fs::perms::none);
  ways_of();
}

// `git status --porcelain=v2` in the entry form of get_status (kinds left out), sorted; renames are not asked for.
std::vector<std::pair<std::string, std::string>> git_porcelain_v2(const TestRepo& repo) {
  const auto run = testing::run_command({"git", "-C", repo.path().string(), "-c", "status.renames=false", "status",
                                         "--porcelain=v2", "-z", "--untracked-files=normal"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::pair<std::string, std::string>> entries;
  std::size_t at = 0;
  while (at < run.out.size()) {
    const std::size_t end = run.out.find('\0', at);
    const std::string record = run.out.substr(at, end - at);
    at = end + 1;
    if (record.starts_with("? ")) {
      entries.emplace_back(record.substr(2), "untracked");
      continue;
    }
    std::size_t field = 0;
    std::size_t path_at = 0;
    for (std::size_t i = 0; i < record.size() && field < (record[0] == 'u' ? 10u : 8u); ++i) {
      if (record[i] == ' ') path_at = i + 1, ++field;
    }
    const std::string path = record.substr(path_at);
    if (record[0] == 'u') {
      entries.emplace_back(path, "conflict");
      continue;
    }
    EXPECT_EQ(record[0], '1') << record;
    switch (record[2]) {
      case 'M': entries.emplace_back(path, "index_modified"); break;
      case 'A': entries.emplace_back(path, "index_added"); break;
      case 'D': entries.emplace_back(path, "index_deleted"); break;
      case 'T': entries.emplace_back(path, "index_typechanged"); break;
      default: break;
    }
    switch (record[3]) {
      case 'M': entries.emplace_back(path, "wt_modified"); break;
      case 'D': entries.emplace_back(path, "wt_deleted"); break;
      case 'T': entries.emplace_back(path, "wt_typechanged"); break;
      default: break;
    }
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Whether a large status of `repo` is settled by one walk of the work tree (the index at HEAD's tree, the walk able
// to answer), so that a case really takes that road.
bool settled_by_walk(const TestRepo& repo) {
  const std::string bytes = repo.read(".git/index");
  const auto facts = parse_verified_index_file(bytes);
  if (!facts) return false;
  const auto cached = complete_cache_tree(*facts);
  const std::string head = repo.git({"rev-parse", "HEAD^{tree}"});
  char hex[GIT_OID_HEXSZ + 1] = {};
  if (!cached || head.substr(0, GIT_OID_HEXSZ) != git_oid_tostr(hex, sizeof hex, &*cached)) return false;
  struct stat st;
  if (::stat((repo.path() / ".git/index").c_str(), &st) != 0) return false;
  return scan_worktree(repo.workdir(), *facts, st.st_mtim, {}, {.max_paths = 4096, .threads = 2}).has_value();
}

// The walk decides clean or not from stat data alone and hands everything else on; every case must come out as git
// says and as the full comparison of the status lists says.
TEST(Status, OneWalkOfTheWorkTreeAgreesWithGit) {
  struct Case {
    const char* name;
    std::function<void(const TestRepo&)> change;
    bool walked = true;   // the walk settles it (else the full comparison does)
    bool like_git = true;  // git compares the same way
  };
  const auto set_mtime = [](const fs::path& file, const struct timespec& when) {
    const struct timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
  };
  const auto mtime_of = [](const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
    return st.st_mtim;
  };
  const std::vector<Case> cases = {
      {"clean", [](const TestRepo&) {}},
      {"content changed, same size",
       [](const TestRepo& r) {
         r.write("src/a.c", "AAAA\n");
         // Another second than the recorded one: git compares stat times in whole seconds.
         fs::last_write_time(r.path() / "src/a.c", fs::file_time_type::clock::now() - std::chrono::hours(2));
       }},
      {"content changed, same size and mtime, racily clean",
       [&](const TestRepo& r) {
         r.git({"config", "core.trustctime", "false"});
         const fs::path file = r.path() / "src/a.c";
         const auto recorded = mtime_of(file);
         r.write("src/a.c", "AAAA\n");
         set_mtime(file, recorded);
         set_mtime(r.path() / ".git/index", recorded);  // the index written in the file's second
       }},
      {"racily clean but unchanged",
       [&](const TestRepo& r) { set_mtime(r.path() / ".git/index", mtime_of(r.path() / "src/a.c")); }},
      {"stat data changed, content not", [](const TestRepo& r) { restamp(r.path() / "src/b/c.c"); }},
      {"size changed", [](const TestRepo& r) { r.write("top.txt", "longer than before\n"); }},
      {"mode changed", [](const TestRepo& r) { fs::permissions(r.path() / "src/a.c", fs::perms::owner_exec, fs::perm_options::add); }},
      {"mode changed, core.filemode off",
       [](const TestRepo& r) {
         r.git({"config", "core.filemode", "false"});
         fs::permissions(r.path() / "src/a.c", fs::perms::owner_exec, fs::perm_options::add);
       }},
      {"symlink pointed elsewhere, same length",
       [](const TestRepo& r) {
         fs::remove(r.path() / "link");
         fs::create_symlink("top.tx_", r.path() / "link");
       }},
      {"symlink replaced by a file", [](const TestRepo& r) { fs::remove(r.path() / "link"); r.write("link", "top.txt"); }},
      {"file replaced by a symlink",
       [](const TestRepo& r) {
         fs::remove(r.path() / "src/a.c");
         fs::create_symlink("../top.txt", r.path() / "src/a.c");
       }},
      {"deleted", [](const TestRepo& r) { fs::remove(r.path() / "src/b/c.c"); }},
      {"folder deleted", [](const TestRepo& r) { fs::remove_all(r.path() / "src/b"); }},
      {"folder replaced by a file", [](const TestRepo& r) { fs::remove_all(r.path() / "src/b"); r.write("src/b", "f\n"); }},
      {"file replaced by a folder",  // git leaves out the folder whose name the index holds as a file
       [](const TestRepo& r) { fs::remove(r.path() / "top.txt"); r.write("top.txt/inner.txt", "i\n"); }, true, false},
      {"folder replaced by a symlink to a folder",
       [](const TestRepo& r) {
         fs::rename(r.path() / "src/b", r.path() / "elsewhere");
         fs::create_directory_symlink("../elsewhere", r.path() / "src/b");
       }},
      {"untracked files and folders",
       [](const TestRepo& r) {
         r.write("new.txt", "n\n");
         r.write("src/new.c", "n\n");
         r.write("src/b/deeper/new.c", "n\n");
         r.write("fresh/one/two.txt", "n\n");
         fs::create_directories(r.path() / "src/empty");
       }},
      {"ignored files and folders",
       [](const TestRepo& r) {
         r.write("src/b/x.o", "o\n");
         r.write("src/build/y.o", "o\n");
         r.write("src/out/z.txt", "z\n");
         r.write("src/only-ignored/w.o", "o\n");
       }},
      {"nested repository in a tracked folder",
       [](const TestRepo& r) {
         r.write("src/inner/file.txt", "i\n");
         r.git({"-C", (r.path() / "src/inner").string(), "init", "-q"});
       }},
      {"special file where a tracked file was",
       [](const TestRepo& r) {
         fs::remove(r.path() / "src/a.c");
         ASSERT_EQ(::mkfifo((r.path() / "src/a.c").c_str(), 0644), 0);
       }},
      {"skip-worktree entries, changed and gone",
       [](const TestRepo& r) {
         r.git({"update-index", "--skip-worktree", "src/a.c", "src/b/c.c"});
         r.git({"write-tree"});  // the cached trees again, which the flags' update dropped
         r.write("src/a.c", "changed a lot\n");
         fs::remove(r.path() / "src/b/c.c");
       }},
      {"assume-unchanged entry changed", [](const TestRepo& r) {
         r.git({"update-index", "--assume-unchanged", "top.txt"});
         r.git({"write-tree"});
         r.write("top.txt", "changed a lot\n");
       }},
      {"intent to add", [](const TestRepo& r) { r.write("src/later.c", "l\n"); r.git({"add", "-N", "src/later.c"}); },
       false, false},
      {"staged change", [](const TestRepo& r) { r.write("top.txt", "staged\n"); r.git({"add", "top.txt"}); }, false},
      {"renamed in the work tree",
       [](const TestRepo& r) {
         r.git({"config", "status.renames", "true"});
         fs::rename(r.path() / "src/long.c", r.path() / "src/b/moved.c");
       },
       true, false},
  };
  for (const auto& c : cases) {
    TestRepo repo;
    repo.git({"config", "status.renames", "false"});
    repo.write(".gitignore", "*.o\nbuild/\n");
    repo.write("src/.gitignore", "out/\n");
    repo.write("top.txt", "top\n");
    repo.write("src/a.c", "aaaa\n");
    repo.write("src/long.c", lines_of(20));
    repo.write("src/b/c.c", "c\n");
    repo.write("src/b/d.c", "d\n");
    repo.write("src/z/z.c", "z\n");
    fs::create_symlink("top.txt", repo.path() / "link");
    repo.commit_all("one");
    restamp(repo.path() / "src/long.c");  // every file an hour old, the index newer: nothing racily clean
    for (const char* file : {"top.txt", "src/a.c", "src/b/c.c", "src/b/d.c", "src/z/z.c", ".gitignore", "src/.gitignore"}) {
      restamp(repo.path() / file);
    }
    repo.git({"update-index", "-q", "--refresh"});
    c.change(repo);
    EXPECT_EQ(settled_by_walk(repo), c.walked) << c.name;
    const StatusTuning walk{.parallel_min_entries = 0, .threads = 2, .refresh_min_candidates = 1u << 30};
    const StatusTuning lists{.parallel_min_entries = 0, .threads = 2, .refresh_min_candidates = 1u << 30,
                             .direct_max_paths = 0};
    const Entries walked = status_of(repo, walk);
    const Entries listed = status_of(repo, lists);
    EXPECT_EQ(walked, listed) << c.name << ": " << first_difference(walked, listed);
    if (c.like_git) {
      EXPECT_EQ(without_kinds(walked), git_porcelain_v2(repo)) << c.name;
    }
  }
}

// A split index and a sparse index are read by git but not by libgit2: every command refuses the repository with a
// sentence that says what it uses and how to turn it off, and the commands it names do.
TEST(Status, ASplitOrSparseIndexIsRefusedWithHowToTurnItOff) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> make;
    std::string sentence;
    std::vector<std::vector<std::string>> turn_off;
  };
  const Case cases[] = {
      {"split index",
       {{"update-index", "--split-index"}},
       "This repository uses a split index (core.splitIndex), which this program cannot read. Turn it off with "
       "\"git config core.splitIndex false\" and \"git update-index --no-split-index\".",
       {{"config", "core.splitIndex", "false"}, {"update-index", "--no-split-index"}}},
      {"sparse index",
       {{"sparse-checkout", "init", "--cone", "--sparse-index"}, {"sparse-checkout", "set", "d"}},
       "This repository uses a sparse index (index.sparse), which this program cannot read. Turn it off with "
       "\"git sparse-checkout init --no-sparse-index\".",
       {{"sparse-checkout", "init", "--no-sparse-index"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    repo.write("d/a.txt", "a\n");
    repo.write("e/b.txt", "b\n");
    repo.commit_all("one");
    for (const auto& args : c.make) repo.git(args);
    repo.write("d/a.txt", "changed\n");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), " M d/a.txt\n");  // git reads it
    const auto status = get_status(repo.workdir());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().display(), c.sentence);
    const auto staged = stage_files(repo.workdir(), {"d/a.txt"});
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().display(), c.sentence);
    for (const auto& args : c.turn_off) repo.git(args);
    EXPECT_EQ(status_of(repo), (Entries{{"d/a.txt", "wt_modified", "file"}}));
  }
}

TEST(Status, EntryShapes) {
  struct Case {
    const char* fixture;
    Entries expected;
  };
  const std::vector<Case> cases = {
      {"clean", {}},
      {"empty repository", {}},
      {"staged rename", {{"b.txt", "index_renamed", "file"}, {"a.txt", "index_deleted", "file"}}},
      {"index removal kept on disk", {{"a.txt", "index_deleted", "file"}, {"a.txt", "untracked", "file"}}},
      {"conflict", {{"a.txt", "conflict", "file"}, {"other.txt", "index_modified", "file"}}},
      {"nested repository", {{"vendor/", "untracked", "file"}}},
      {"type change", {{"link", "wt_typechanged", "file"}}},
  };
  for (const auto& c : cases) {
    const auto found = std::find_if(fixtures().begin(), fixtures().end(),
                                    [&](const Fixture& f) { return std::string(f.name) == c.fixture; });
    ASSERT_NE(found, fixtures().end());
    TestRepo repo;
    found->build(repo);
    EXPECT_EQ(status_all_ways(repo), c.expected) << c.fixture;
  }
}

TEST(Status, StagedAndChangedAgainGivesBothSides) {
  TestRepo repo;
  repo.write("a.txt", "1\n");
  repo.commit_all("one");
  repo.write("a.txt", "2\n");
  repo.git({"add", "a.txt"});
  repo.write("a.txt", "3\n");
  EXPECT_EQ(status_all_ways(repo), (Entries{{"a.txt", "index_modified", "file"}, {"a.txt", "wt_modified", "file"}}));
}

TEST(Status, UntrackedFolderIsOneEntry) {
  TestRepo repo;
  repo.write("a.txt", "1\n");
  repo.commit_all("one");
  for (int i = 0; i < 5; ++i) repo.write(fmt::format("build/obj/{}.o", i), "o\n");
  EXPECT_EQ(status_all_ways(repo), (Entries{{"build/", "untracked", "file"}}));
}

TEST(Status, RenamesFollowStatusThenDiffConfiguration) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> config;
    bool renamed;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{{"status.renames", "off"}}, false},
      {{{"diff.renames", "false"}}, false},
      {{{"diff.renames", "false"}, {"status.renames", "true"}}, true},
      {{{"diff.renames", "copies"}}, true},
  };
  for (const auto& c : cases) {
    TestRepo repo;
    repo.write("a.txt", lines_of(20));
    repo.commit_all("one");
    repo.git({"mv", "a.txt", "b.txt"});
    for (const auto& [key, value] : c.config) repo.git({"config", key, value});
    const Entries expected = c.renamed ? Entries{{"b.txt", "index_renamed", "file"}, {"a.txt", "index_deleted", "file"}}
                                       : Entries{{"a.txt", "index_deleted", "file"}, {"b.txt", "index_added", "file"}};
    EXPECT_EQ(status_all_ways(repo), expected) << (c.config.empty() ? "unset" : c.config.back().first);
  }
}

TEST(Status, RenameWithEditsIsStillARename) {
  TestRepo repo;
  repo.write("a.txt", lines_of(20));
  repo.commit_all("one");
  repo.git({"mv", "a.txt", "b.txt"});
  repo.write("b.txt", lines_of(20) + "one more line\n");
  repo.git({"add", "b.txt"});
  EXPECT_EQ(status_all_ways(repo), (Entries{{"b.txt", "index_renamed", "file"}, {"a.txt", "index_deleted", "file"}}));
  EXPECT_EQ(without_kinds(status_of(repo)), git_porcelain(repo));
}

TEST(Status, RenameInTheWorkTreeAloneIsOneEntry) {
  TestRepo repo;
  repo.write("a.txt", lines_of(20));
  repo.commit_all("one");
  fs::rename(repo.path() / "a.txt", repo.path() / "b.txt");
  EXPECT_EQ(status_all_ways(repo), (Entries{{"a.txt", "wt_renamed", "file"}}));
}

TEST(Status, NonUtf8NameIsShownEscaped) {
  TestRepo repo;
  repo.write("ok.txt", "1\n");
  repo.commit_all("one");
  repo.write("bad\xff.txt", "x\n");
  EXPECT_EQ(status_all_ways(repo), (Entries{{"<non-UTF-8 path: bad\\xff.txt>", "untracked", "unsupported_path"}}));
}

TEST(Status, SubmodulesHaveTheirKind) {
  TestRepo repo;
  repo.write("a.txt", "1\n");
  repo.commit_all("one");
  add_submodule(repo, "libs/inner");
  EXPECT_EQ(status_all_ways(repo), Entries{});

  // The checked-out commit moves: a gitlink change.
  move_submodule(repo, "libs/inner");
  Entries moved = status_all_ways(repo);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].path, "libs/inner");
  EXPECT_EQ(moved[0].kind, "submodule");

  // Registered in .gitmodules but not in the index: the path alone makes it a submodule.
  repo.git({"rm", "-q", "--cached", "libs/inner"});
  bool found = false;
  for (const auto& entry : status_all_ways(repo)) {
    if (entry.path.rfind("libs/inner", 0) == 0) {
      EXPECT_EQ(entry.kind, "submodule") << entry.path << " " << entry.type;
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

// libgit2 reads a submodule's `.git` file whole as its status looks into the submodule. git refuses one larger than
// it takes a `.git` file to be, at once, and so does the status here, beside a control whose submodule is in order.
// Commands limited to other paths, and a submodule whose changes are ignored altogether, still answer, as git's do.
TEST(Status, AnOversizedSubmoduleGitFileIsRefusedAsGitRefusesIt) {
  TestRepo repo;
  repo.write("a.txt", "1\n");
  repo.commit_all("one");
  add_submodule(repo, "libs/inner");
  repo.write("a.txt", "2\n");
  repo.write("new/file.txt", "n\n");
  const fs::path link = repo.path() / "libs/inner/.git";
  ASSERT_TRUE(fs::is_regular_file(link));
  const Entries control = status_all_ways(repo);  // the submodule in order
  EXPECT_EQ(control, (Entries{{"a.txt", "wt_modified", "file"}, {"new/", "untracked", "file"}}));

  // Sparse: no disk is used, and a reader that takes it whole holds 2 GiB.
  fs::resize_file(link, 2ull << 30);
  const auto git_status = repo.try_git({"status", "--porcelain"});
  ASSERT_NE(git_status.status, 0);
  const std::string git_said = testing::trimmed(git_status.err);
  EXPECT_EQ(git_said, "fatal: too large to be a .git file: 'libs/inner/.git'");
  // Every road a status takes: the one walk of the work tree (a large index at HEAD's tree), the status lists
  // beside it (in parallel, refreshed first, or on one thread), and the lists comparing HEAD too once the index has
  // moved on from HEAD, where no walk applies.
  struct Road {
    const char* name;
    StatusTuning tuning;
  };
  const Road roads[] = {
      {"one walk", {.parallel_min_entries = 0, .threads = 3, .refresh_min_candidates = 1u << 30}},
      {"parallel lists", {.parallel_min_entries = 0, .threads = 3, .direct_max_paths = 0}},
      {"parallel lists, refreshed first",
       {.parallel_min_entries = 0, .threads = 7, .refresh_min_candidates = 1, .direct_max_paths = 0}},
      {"one list", {.threads = 1}},
      {"automatic", {}},
  };
  const auto expect_refused_everywhere = [&](const char* shape) {
    for (const auto& road : roads) {
      const auto refused = get_status(repo.workdir(), road.tuning);
      ASSERT_FALSE(refused) << shape << ", " << road.name;
      EXPECT_EQ("fatal: " + refused.error().display(), git_said) << shape << ", " << road.name;
    }
    const auto whole_diff = get_working_diff(repo.workdir(), std::nullopt, false);
    ASSERT_FALSE(whole_diff) << shape;
    EXPECT_EQ("fatal: " + whole_diff.error().display(), git_said) << shape;
    const auto git_stash = repo.try_git({"stash", "push", "-q"});
    EXPECT_NE(git_stash.status, 0) << shape;
    EXPECT_NE(git_stash.err.find("too large to be a .git file"), std::string::npos) << shape << ": " << git_stash.err;
    const auto stashed = stash_push(repo.workdir(), StashPushRequest{});
    ASSERT_FALSE(stashed) << shape;
    EXPECT_EQ("fatal: " + stashed.error().display(), git_said) << shape;
  };
  // Refused at once: the file is never opened, by git or here (the kernel queues an event for every open or read
  // before the call returns).
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  const platform::UniqueFd watch_fd(watch);
  ASSERT_GE(::inotify_add_watch(watch, link.c_str(), IN_OPEN | IN_ACCESS), 0);
  const auto opened = [&] {
    alignas(inotify_event) char events[4096];
    return ::read(watch, events, sizeof events) > 0;
  };
  ASSERT_TRUE(settled_by_walk(repo));  // the walk's road is really taken
  expect_refused_everywhere("index at HEAD");
  EXPECT_FALSE(opened()) << "index at HEAD";
  repo.git({"add", "a.txt"});
  ASSERT_FALSE(settled_by_walk(repo));
  ASSERT_NE(repo.try_git({"status", "--porcelain"}).status, 0);
  expect_refused_everywhere("a staged change");
  EXPECT_FALSE(opened()) << "a staged change";
  repo.git({"reset", "-q"});

  // Limited to other paths, git answers, and so do these.
  EXPECT_EQ(repo.try_git({"diff", "--quiet", "--", "a.txt"}).status, 1);
  const auto one_file = get_working_diff(repo.workdir(), std::string("a.txt"), false);
  ASSERT_TRUE(one_file) << one_file.error().display();
  ASSERT_EQ(one_file->size(), 1u);
  const auto untracked = get_untracked_files(repo.workdir(), "new", 0);
  ASSERT_TRUE(untracked) << untracked.error().display();
  EXPECT_EQ(untracked->entries.size(), 1u);

  // Ignored altogether in .gitmodules, the submodule is not looked into.
  repo.git({"config", "-f", ".gitmodules", "submodule.libs/inner.ignore", "all"});
  ASSERT_EQ(repo.try_git({"status", "--porcelain"}).status, 0);
  EXPECT_EQ(status_all_ways(repo), (Entries{{".gitmodules", "wt_modified", "file"},
                                            {"a.txt", "wt_modified", "file"},
                                            {"new/", "untracked", "file"}}));
}

// A submodule's repository is opened through link files libgit2 reads whole: past its `.git` file, the "commondir" (and
// "gitdir") of the Git directory it names, or of the submodule's own `.git` folder. Those are refused as the
// superproject's are, before anything reads them, on every road of the status and the working diff (git reads such a
// file whole, gigabytes of it); beside them the same repository with the link in order answers.
TEST(Status, AnOversizedLinkFileBehindASubmoduleIsRefusedUnread) {
  struct Shape {
    const char* name;
    std::function<fs::path(const TestRepo&)> make;  // answers the link file to grow
  };
  const Shape shapes[] = {
      {"the Git directory a .git file names",
       [](const TestRepo& repo) {
         add_submodule(repo, "libs/inner");
         return repo.path() / ".git/modules/libs/inner/commondir";
       }},
      {"a .git folder in the submodule",
       [](const TestRepo& repo) {
         // A repository cloned in place and then added keeps its own Git directory there.
         TestRepo inner;
         inner.write("lib.c", "1\n");
         inner.commit_all("one");
         repo.git({"clone", "-q", inner.path().string(), "libs/inner"});
         repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner.path().string(), "libs/inner"});
         repo.commit_all("add submodule");
         EXPECT_TRUE(fs::is_directory(repo.path() / "libs/inner/.git"));
         return repo.path() / "libs/inner/.git/commondir";
       }},
  };
  const StatusTuning roads[] = {
      {.parallel_min_entries = 0, .threads = 3, .refresh_min_candidates = 1u << 30},
      {.parallel_min_entries = 0, .threads = 3, .direct_max_paths = 0},
      {.threads = 1},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    TestRepo repo;
    repo.write("a.txt", "1\n");
    repo.commit_all("one");
    const fs::path link = shape.make(repo);
    repo.write("a.txt", "2\n");
    ASSERT_EQ(repo.try_git({"status", "--porcelain"}).status, 0);
    for (const auto& road : roads) EXPECT_EQ(status_of(repo, road), (Entries{{"a.txt", "wt_modified", "file"}}));

    // Sparse: no disk is used, and a reader that takes it whole holds 2 GiB.
    { std::ofstream grown(link); }
    fs::resize_file(link, 2ull << 30);
    const std::string sentence =
        fmt::format("too large to be a Git link file: '{}'", fs::canonical(link).lexically_normal().string());
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    const platform::UniqueFd watch_fd(watch);
    ASSERT_GE(::inotify_add_watch(watch, link.c_str(), IN_OPEN | IN_ACCESS), 0);
    const auto refusal = [](const auto& answer) { return answer ? std::string("an answer") : answer.error().display(); };
    for (const auto& road : roads) EXPECT_EQ(refusal(get_status(repo.workdir(), road)), sentence);
    // The working diff of listed paths, of a whole walk and of the submodule alone.
    const std::pair<std::optional<std::string>, WorkingDiffTuning> diffs[] = {
        {std::nullopt, {}}, {std::nullopt, {.listed_paths = false}}, {"libs/inner", {}}};
    for (const auto& [pathspec, tuning] : diffs) {
      EXPECT_EQ(refusal(get_working_diff(repo.workdir(), pathspec, false, tuning)), sentence) << pathspec.value_or("");
    }
    EXPECT_EQ(refusal(stash_push(repo.workdir(), StashPushRequest{})), sentence);
    alignas(inotify_event) char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "the link file was opened";
  }
}

// Touching a file (same content, new time) leaves stale stat data in the index; the status refreshes it and
// writes the index back the way git does, keeping git's cached trees.
TEST(StatusRefresh, WritesRefreshedIndexAndKeepsCachedTrees) {
  // Single-threaded, parallel, and parallel with everything in one folder (one group of names).
  for (const auto& [parallel, folder] : std::vector<std::pair<bool, std::string>>{{false, ""}, {true, ""}, {true, "src/"}}) {
    TestRepo repo;
    for (int i = 0; i < 30; ++i) {
      repo.write(fmt::format("{}d{}/f{}.txt", folder, i % 4, i), lines_of(i + 1));
      repo.write(fmt::format("{}f{}.txt", folder, i), "x\n");
    }
    repo.commit_all("one");
    const fs::path index = repo.path() / ".git/index";
    const std::string tree = repo.git({"rev-parse", "HEAD^{tree}"});
    repo.git({"ls-files", "-z"});
    for (const auto& entry : fs::recursive_directory_iterator(repo.path())) {
      if (entry.path().string().find("/.git") == std::string::npos && entry.is_regular_file()) restamp(entry.path());
    }
    // One file keeps its size but not its content: it must stay modified, its stat data stale.
    const std::string changed = folder + "f0.txt";
    repo.write(changed, "y\n");
    const std::string stale = repo.git({"diff-files", "--name-only"});
    ASSERT_NE(stale, changed + "\n");  // git's own view without refreshing: stat data differs everywhere

    const StatusTuning tuning = parallel ? StatusTuning{.parallel_min_entries = 0, .threads = 3, .refresh_min_candidates = 1}
                                         : StatusTuning{.threads = 1};
    const Entries modified{{changed, "wt_modified", "file"}};
    EXPECT_EQ(status_of(repo, tuning), modified);
    EXPECT_EQ(repo.git({"diff-files", "--name-only"}), changed + "\n") << "parallel " << parallel << folder;
    EXPECT_EQ(status_of(repo, tuning), modified);
    auto facts = parse_index_file(testing::read_file(index));
    ASSERT_TRUE(facts);
    auto root = complete_cache_tree(*facts);
    ASSERT_TRUE(root) << "parallel " << parallel;
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_fmt(hex, &*root);
    EXPECT_EQ(std::string(hex) + "\n", tree);
    // Nothing of the private copy is left behind.
    for (const auto& entry : fs::directory_iterator(repo.path() / ".git")) {
      EXPECT_EQ(entry.path().filename().string().find("index.ruvo"), std::string::npos) << entry.path();
    }
  }
}

// git compares stat times in whole seconds. A file rewritten with the same size in the second its entry was
// recorded in looks unchanged by stat; git only compares its content while the index itself is of that second. A
// refresh that writes a newer index must therefore smudge such an entry, or git takes the change for clean.
TEST(StatusRefresh, AFileRewrittenInItsEntrysSecondStaysModifiedForGit) {
  auto set_mtime = [](const fs::path& file, std::time_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
  };
  for (const auto& [parallel, folder] : std::vector<std::pair<bool, std::string>>{{false, ""}, {true, ""}, {true, "src/"}}) {
    TestRepo repo;
    for (int i = 0; i < 30; ++i) repo.write(fmt::format("{}f{}.txt", folder, i), "x\n");
    repo.commit_all("one");
    repo.git({"config", "core.trustctime", "false"});
    // f0's entry is recorded at second S; then it is rewritten, same size, still within S.
    const std::string changed = folder + "f0.txt";
    const fs::path file = repo.path() / changed;
    const std::time_t second = std::time(nullptr) - 7200;
    set_mtime(file, second, 100);
    repo.git({"update-index", "--", changed});
    repo.write(changed, "y\n");
    set_mtime(file, second, 200);
    // Every other file gets stat data its entry does not have, so that the refresh has work and writes the index.
    for (int i = 1; i < 30; ++i) restamp(repo.path() / fmt::format("{}f{}.txt", folder, i));
    set_mtime(repo.path() / ".git/index", second, 300);
    ASSERT_NE(repo.git({"diff-files", "--name-only"}).find(changed + "\n"), std::string::npos)
        << "git itself compares the content while the index is of the entry's second";

    const StatusTuning tuning = parallel ? StatusTuning{.parallel_min_entries = 0, .threads = 3, .refresh_min_candidates = 1}
                                         : StatusTuning{.threads = 1};
    EXPECT_EQ(status_of(repo, tuning), (Entries{{changed, "wt_modified", "file"}}));
    EXPECT_EQ(repo.git({"diff-files", "--name-only"}), changed + "\n") << "parallel " << parallel << folder;
    EXPECT_EQ(repo.git({"status", "--porcelain"}), " M " + changed + "\n") << "parallel " << parallel << folder;
  }
}

TEST(StatusRefresh, NeverWaitsForOrTouchesALockedIndex) {
  TestRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("one");
  restamp(repo.path() / "a.txt");
  testing::write_file(repo.path() / ".git/index.lock", "held by someone else");
  const std::string before = testing::read_file(repo.path() / ".git/index");
  EXPECT_EQ(status_of(repo, {.threads = 1}), Entries{});
  EXPECT_EQ(status_of(repo, {.parallel_min_entries = 0, .threads = 2, .refresh_min_candidates = 1}), Entries{});
  EXPECT_EQ(testing::read_file(repo.path() / ".git/index"), before);
  EXPECT_EQ(testing::read_file(repo.path() / ".git/index.lock"), "held by someone else");
}

TEST(StatusRefresh, AnIndexChangedMeanwhileIsNotOverwritten) {
  TestRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("one");
  restamp(repo.path() / "a.txt");

  auto opened = open_repo(repo.workdir());
  ASSERT_TRUE(opened);
  auto copy = PrivateIndex::create((repo.path() / ".git/index").string());
  ASSERT_TRUE(copy);
  ASSERT_EQ(git_repository_set_index(opened->get(), copy->index()), 0);
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_UPDATE_INDEX;
  git_status_list* list = nullptr;
  ASSERT_EQ(git_status_list_new(&list, opened->get(), &options), 0);
  git_status_list_free(list);

  // Another git command stages a file before the refreshed copy is published.
  repo.write("b.txt", "b\n");
  repo.git({"add", "b.txt"});
  copy->publish(opened->get(), std::nullopt);
  EXPECT_EQ(repo.git({"ls-files"}), "a.txt\nb.txt\n");
}

// Copies left by killed processes (a status's or an index update's) are removed whatever process id their name
// holds (inside a pid namespace every run may have the same one); a copy some process holds locked, or a file that
// is not such a copy, stays.
TEST(StatusRefresh, AbandonedCopiesAreRemovedWhateverTheirProcessId) {
  TestRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("one");
  const std::string gone = "4194305";  // above the kernel's largest pid_max
  const fs::path git_dir = repo.path() / ".git";
  const std::vector<std::pair<std::string, bool>> names = {
      {"index.ruvo-status-" + gone + "-0", true},
      {"index.ruvo-status-" + gone + "-7.lock", true},
      {"index.ruvo-status-1-0", true},  // a live process's id, maybe of another pid namespace
      {fmt::format("index.ruvo-status-{}-0", ::getpid()), true},
      {"index.ruvo-status-0123456789abcdef", true},
      {"index.ruvo-status-0123456789abcdef.lock", true},
      {"index.ruvo-status-" + gone, false},  // not a copy's name
      {"index.ruvo-status-x-0", false},
      {"index.ruvo-status-0123456789abcdeg", false},
      {"other.ruvo-status-" + gone + "-0", false},  // another index's copy
      {"index2.ruvo-status-" + gone + "-0", false},
      // An index update's copy, and the lock libgit2 took on it.
      {"index.ruvo-update-" + gone + "-0", true},
      {"index.ruvo-update-" + gone + "-2.lock", true},
      {fmt::format("index.ruvo-update-{}-0", ::getpid()), true},
      {"index.ruvo-update-fedcba9876543210", true},
      {"index.ruvo-other-" + gone + "-0", false},
      {"index.ruvo-update-00000000000000aa", false},  // locked below: in use
  };
  for (const auto& [name, removed] : names) testing::write_file(git_dir / name, "x");
  const platform::UniqueFd in_use = lock_private_copy((git_dir / "index.ruvo-update-00000000000000aa").string());
  ASSERT_TRUE(in_use.valid());
  fs::create_directory(git_dir / ("index.ruvo-status-" + gone + "-3"));  // only files are removed

  remove_abandoned_copies((git_dir / "index").string(), kAbandonedAfterSeconds);  // all too new
  for (const auto& [name, removed] : names) EXPECT_TRUE(fs::exists(git_dir / name)) << name;

  remove_abandoned_copies((git_dir / "index").string(), 0);
  for (const auto& [name, removed] : names) EXPECT_EQ(!fs::exists(git_dir / name), removed) << name;
  EXPECT_TRUE(fs::is_directory(git_dir / ("index.ruvo-status-" + gone + "-3")));
  EXPECT_TRUE(fs::exists(git_dir / "index"));
  EXPECT_EQ(status_of(repo, {.threads = 1}), Entries{});
}

// A run killed in the middle of staging or of a status leaves its copy under the name the next run would have
// picked when names came from the process id and a counter (every run has the same id inside a pid namespace).
// The next run stages and refreshes as git does; `git add` in the same place is the control.
RUVO_TEST_HELPER(stage_beside_copies_named_after_this_process) {
  const std::string workdir = std::getenv("RUVO_TEST_REPO");
  for (const char* kind : {"status", "update"}) {
    for (int n = 0; n < 4; ++n) {
      testing::write_file(fmt::format("{}.git/index.ruvo-{}-{}-{}", workdir, kind, ::getpid(), n), "left over");
    }
  }
  const auto staged = stage_files(workdir, {"b.txt"});
  const auto status = get_status(workdir, {.threads = 1});
  std::fputs(staged ? "staged\n" : (staged.error().display() + "\n").c_str(), stdout);
  for (const auto& entry : status ? *status : Entries{}) std::fputs((entry.path + " " + entry.type + "\n").c_str(), stdout);
  return 0;
}

TEST(StatusRefresh, ACopyLeftUnderTheNextRunsNameIsNoObstacle) {
  TestRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("one");
  repo.write("b.txt", "b\n");
  {
    TestRepo control;
    control.write("a.txt", "a\n");
    control.commit_all("one");
    control.write("b.txt", "b\n");
    testing::write_file(control.path() / ".git/index.ruvo-update-1-0", "left over");
    control.git({"add", "b.txt"});
    EXPECT_EQ(control.git({"status", "--porcelain"}), "A  b.txt\n");
  }
  platform::ProcessOptions options;
  options.env_set.emplace_back("RUVO_TEST_REPO", repo.workdir());
  const auto helper = testing::run_helper("stage_beside_copies_named_after_this_process", options);
  EXPECT_EQ(helper.out, "staged\nb.txt index_added\n");
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "A  b.txt\n");
}

// Index layouts git writes that the refresh must either keep usable for git or leave alone.
TEST(StatusRefresh, EveryIndexLayoutStaysUsableByGit) {
  struct Case {
    std::string name;
    // Prepares the layout; answers the work tree to ask (relative to the repository, "" for itself).
    std::function<std::string(const TestRepo&)> prepare;
    bool readable = true;  // false: libgit2 refuses the layout, which must then be left exactly as it was
    Entries expected = Entries{{"new.txt", "untracked", "file"}};
    std::string porcelain = "?? new.txt\n";
  };
  const std::vector<Case> cases{
      {"plain", [](const TestRepo&) { return std::string(); }},
      {"linked work tree", [](const TestRepo& repo) {
         testing::write_file(repo.path() / ".git/info/exclude", "linked/\n");
         repo.git({"worktree", "add", "-q", "linked"});
         return std::string("linked");
       }},
      {"split index", [](const TestRepo& repo) {
         repo.git({"update-index", "--split-index"});
         return std::string();
       },
       false},
      {"version 4", [](const TestRepo& repo) {
         repo.git({"update-index", "--index-version", "4"});
         return std::string();
       }},
      {"sparse index", [](const TestRepo& repo) {
         repo.git({"sparse-checkout", "set", "--cone", "--sparse-index", "d"});
         return std::string();
       },
       false},
      {"sparse checkout", [](const TestRepo& repo) {
         repo.git({"sparse-checkout", "set", "--no-cone", "/a.txt", "/d/"});
         return std::string();
       }},
      {"intent to add and untracked cache", [](const TestRepo& repo) {
         repo.write("later.txt", "l\n");
         repo.git({"add", "-N", "later.txt"});
         repo.git({"update-index", "--untracked-cache"});
         return std::string();
       },
       true,
       Entries{{"later.txt", "index_added", "file"}, {"later.txt", "wt_modified", "file"}, {"new.txt", "untracked", "file"}},
       " A later.txt\n?? new.txt\n"},
      {"symbolic link", [](const TestRepo& repo) {
         fs::rename(repo.path() / ".git/index", repo.path() / ".git/real-index");
         fs::create_symlink("real-index", repo.path() / ".git/index");
         return std::string();
       }},
  };
  for (const auto& c : cases) {
    for (const bool parallel : {false, true}) {
      TestRepo repo;
      repo.write("a.txt", "a\n");
      repo.write("d/b.txt", "b\n");
      repo.write("e/c.txt", "c\n");
      repo.commit_all("one");
      const std::string where = c.prepare(repo);
      const fs::path tree = where.empty() ? repo.path() : repo.path() / where;
      auto in_tree = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", tree.string()});
        auto out = testing::run_command(args);
        EXPECT_EQ(out.status, 0) << c.name << ": " << out.err;
        return out.out;
      };
      const std::string git_dir = in_tree({"rev-parse", "--absolute-git-dir"});
      const fs::path index = fs::path(git_dir.substr(0, git_dir.size() - 1)) / "index";
      const bool was_link = fs::is_symlink(index);
      const std::string staged = in_tree({"ls-files", "-s", "--sparse"});
      const std::string bytes = testing::read_file(index);
      restamp(tree / "a.txt");
      repo.write(where.empty() ? "new.txt" : where + "/new.txt", "n\n");

      const StatusTuning tuning = parallel ? StatusTuning{.parallel_min_entries = 0, .threads = 2, .refresh_min_candidates = 1}
                                           : StatusTuning{.threads = 1};
      auto entries = get_status(tree.string(), tuning);
      if (c.readable) {
        ASSERT_TRUE(entries) << c.name << ": " << entries.error().display();
        EXPECT_EQ(*entries, c.expected) << c.name << " parallel " << parallel;
      } else {
        EXPECT_EQ(testing::read_file(index), bytes) << c.name;
      }
      EXPECT_EQ(in_tree({"ls-files", "-s", "--sparse"}), staged) << c.name;
      EXPECT_EQ(in_tree({"status", "--porcelain"}), c.porcelain) << c.name;
      EXPECT_EQ(fs::is_symlink(index), was_link) << c.name;
      for (const auto& entry : fs::directory_iterator(index.parent_path())) {
        EXPECT_EQ(entry.path().filename().string().find("index.ruvo"), std::string::npos) << c.name << entry.path();
      }
    }
  }
}

// A copy of a repository with everything in it: every file of the copy has new stat data (another inode, a new
// time), so its first status must hash every tracked file again.
fs::path copy_repository(const TestRepo& repo, const testing::TempDir& into, const std::string& name) {
  const fs::path target = into / name;
  fs::copy(repo.path(), target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  return fs::canonical(target);
}

// After every file was touched, the refresh hashes each file once. Where no filter can apply it hashes content as
// it is; elsewhere libgit2 applies its filters. Each case is computed on fresh copies by libgit2's own refresh
// (single-threaded), by the parallel refresh, and by the parallel status without a refresh (libgit2 hashes), on
// the first call and on the next one (which reads the index the first wrote): all must agree, and agree with git
// where git reads content the same way.
TEST(StatusRefresh, HashingAsIsMatchesFilteredHashing) {
  struct Case {
    const char* name;
    std::function<void(const TestRepo&)> build;
    bool as_is;  // whether the refresh may hash content as it is
    bool git_agrees = true;
  };
  const std::string crlf = "one\r\ntwo\r\n";
  const auto commit_plain = [](const TestRepo& r) {
    r.write("a.txt", "alpha\n");
    r.write("src/b.c", "int b;\n");
    r.write("src/deep/c.c", "int c;\n");
    r.write("tool.sh", "#!/bin/sh\n");
    r.write(".gitignore", "*.o\n");
    r.commit_all("one");
  };
  const std::vector<Case> cases{
      {"plain files, ignored files, an untracked one",
       [&](const TestRepo& r) {
         commit_plain(r);
         r.write("src/x.o", "obj\n");
         r.write("src/new.c", "new\n");
       },
       true},
      {"content changed with the same size",
       [&](const TestRepo& r) {
         commit_plain(r);
         r.write("a.txt", "alpHa\n");
         r.write("src/deep/c.c", "int d;\n");
       },
       true},
      {"executable bits flipped",
       [&](const TestRepo& r) {
         commit_plain(r);
         fs::permissions(r.path() / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
         fs::permissions(r.path() / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
         r.commit_all("exec");
         fs::permissions(r.path() / "tool.sh", fs::perms::owner_exec, fs::perm_options::remove);
         r.write("src/run.sh", "#!/bin/sh\n");
         r.commit_all("run");
         fs::permissions(r.path() / "src/run.sh", fs::perms::owner_exec, fs::perm_options::add);
       },
       true},
      {"executable bits ignored (core.filemode false)",
       [&](const TestRepo& r) {
         commit_plain(r);
         r.git({"config", "core.filemode", "false"});
         fs::permissions(r.path() / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
       },
       true},
      {"symbolic links",
       [&](const TestRepo& r) {
         commit_plain(r);
         fs::create_symlink("a.txt", r.path() / "link-a");
         fs::create_symlink("src/b.c", r.path() / "link-b");
         fs::create_symlink("missing", r.path() / "src/dangling");
         r.commit_all("links");
         fs::remove(r.path() / "link-b");
         fs::create_symlink("src/c.c", r.path() / "link-b");  // another target of the same length
       },
       true},
      {"names that are not UTF-8",
       [&](const TestRepo& r) {
         r.write("caf\xe9.txt", "latin-1 name\n");
         r.write("dir\xff/inner.txt", "inner\n");
         r.commit_all("one");
         r.write("dir\xff/inner.txt", "INNER\n");
       },
       true, false},  // git lists the raw names, get_status their escaped text
      {"a submodule",
       [&](const TestRepo& r) {
         commit_plain(r);
         add_submodule(r, "libs/inner");
         r.write("libs/inner/lib.c", "2\n");
       },
       true},
      {"attributes naming no filter, CRLF content",
       [&](const TestRepo& r) {
         r.write(".gitattributes", "*.c diff=cpp\n*.png binary\n");
         r.write("src/win.c", crlf);
         r.write("img.png", "\x89PNG\r\n");
         r.commit_all("one");
       },
       true},
      {"core.autocrlf true over committed CRLF and LF files",
       [&](const TestRepo& r) {
         r.write("crlf.txt", crlf);
         r.write("lf.txt", "one\ntwo\n");
         r.write("src/mixed.txt", "one\r\ntwo\n");
         r.commit_all("one");
         r.git({"config", "core.autocrlf", "true"});
       },
       false},
      {"core.autocrlf input",
       [&](const TestRepo& r) {
         r.write("crlf.txt", crlf);
         r.commit_all("one");
         r.git({"config", "core.autocrlf", "input"});
       },
       false},
      {"text and eol attributes added after CRLF files were committed",
       [&](const TestRepo& r) {
         r.write("crlf.txt", crlf);
         r.write("src/other.txt", crlf);
         r.commit_all("one");
         r.write(".gitattributes", "*.txt text eol=crlf\n");
         r.git({"add", ".gitattributes"});
         r.git({"config", "core.eol", "crlf"});
       },
       false},
      {"an untracked .gitattributes in a folder",
       [&](const TestRepo& r) {
         r.write("src/crlf.txt", crlf);
         r.commit_all("one");
         r.write("src/.gitattributes", "*.txt text\n");
       },
       false},
      {"a .gitattributes in the index only",
       [&](const TestRepo& r) {
         r.write("crlf.txt", crlf);
         r.commit_all("one");
         r.write(".gitattributes", "*.txt text\n");
         r.git({"add", ".gitattributes"});
         fs::remove(r.path() / ".gitattributes");
       },
       false, false},
      {"ident",
       [&](const TestRepo& r) {
         r.write("id.c", "/* $Id$ */\n");
         r.write("old.c", "/* $Id: 0123456789012345678901234567890123456789 $ */\n");
         r.commit_all("one");
         r.write(".gitattributes", "*.c ident\n");
       },
       false},
      {"a filter driver",
       [&](const TestRepo& r) {
         r.write("lower.txt", "lower case\n");
         r.write("upper.txt", "UPPER CASE\n");
         r.commit_all("one");
         r.git({"config", "filter.upper.clean", "tr a-z A-Z"});
         r.git({"config", "filter.upper.smudge", "cat"});
         r.write(".gitattributes", "*.txt filter=upper\n");
       },
       false},
      {"a filter driver named in info/attributes",
       [&](const TestRepo& r) {
         r.write("lower.txt", "lower case\n");
         r.commit_all("one");
         r.git({"config", "filter.upper.clean", "tr a-z A-Z"});
         testing::write_file(r.path() / ".git/info/attributes", "*.txt filter=upper\n");
       },
       false},
      {"a filter driver named in core.attributesFile",
       [&](const TestRepo& r) {
         r.write("lower.txt", "lower case\n");
         r.commit_all("one");
         r.git({"config", "filter.upper.clean", "tr a-z A-Z"});
         testing::write_file(r.path() / ".git/more-attributes", "*.txt filter=upper\n");
         r.git({"config", "core.attributesFile", (r.path() / ".git/more-attributes").string()});
       },
       false},
      {"a macro setting text",
       [&](const TestRepo& r) {
         r.write("crlf.txt", crlf);
         r.commit_all("one");
         testing::write_file(r.path() / ".git/info/attributes", "[attr]lines text\n");
         r.write(".gitattributes", "*.txt lines\n");
       },
       false},
  };
  for (const auto& c : cases) {
    TestRepo repo;
    c.build(repo);
    {
      auto opened = open_repo(repo.workdir());
      ASSERT_TRUE(opened) << c.name;
      const auto facts = parse_index_file(testing::read_file(repo.path() / ".git/index"));
      ASSERT_TRUE(facts) << c.name;
      EXPECT_EQ(content_stored_as_is(opened->get(), *facts, repo.workdir()), c.as_is) << c.name;
    }
    testing::TempDir copies;
    auto twice = [&](const std::string& name, const StatusTuning& tuning) {
      const fs::path copy = copy_repository(repo, copies, name);
      const auto first = get_status(copy.string() + "/", tuning);
      const auto second = get_status(copy.string() + "/", tuning);
      EXPECT_TRUE(first && second) << c.name << " " << name;
      if (first && second) {
        EXPECT_EQ(*second, *first) << c.name << " " << name << " second call";
      }
      return first ? *first : Entries{};
    };
    const Entries want = twice("libgit2", {.threads = 1});
    EXPECT_EQ(twice("refreshed", {.parallel_min_entries = 0, .threads = 3, .refresh_min_candidates = 1}), want)
        << c.name;
    EXPECT_EQ(twice("hashed by the status",
                    {.parallel_min_entries = 0, .threads = 3, .refresh_min_candidates = 1u << 30}),
              want)
        << c.name;
    if (c.git_agrees) {
      EXPECT_EQ(git_porcelain_at(copy_repository(repo, copies, "git")), without_kinds(want)) << c.name;
    }
  }
}

// A file changed in the same instant its entry was written keeps stat data that matches: only the entry's time,
// no earlier than the index file's, tells that its content must be compared. A refresh that writes a newer index
// must drop that entry's recorded size, or the change would be trusted away on the next call.
TEST(StatusRefresh, RacilyCleanChangeSurvivesTheRefresh) {
  for (const bool parallel : {false, true}) {
    TestRepo repo;
    repo.git({"config", "core.trustctime", "false"});
    repo.write("a.txt", "a\n");
    repo.write("f.txt", "aaa\n");
    repo.commit_all("one");
    const fs::path file = repo.path() / "f.txt";
    struct stat before;
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    repo.write("f.txt", "bbb\n");  // same size, same inode
    const struct timespec same[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), same, 0), 0);
    // The index is older than the entry: racily clean.
    const struct timespec older[2] = {{before.st_mtim.tv_sec - 10, 0}, {before.st_mtim.tv_sec - 10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (repo.path() / ".git/index").c_str(), older, 0), 0);
    // Another file with stale stat data, so that the refresh has something to write.
    const struct timespec newer[2] = {{before.st_mtim.tv_sec + 5, 0}, {before.st_mtim.tv_sec + 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (repo.path() / "a.txt").c_str(), newer, 0), 0);

    const StatusTuning tuning = parallel ? StatusTuning{.parallel_min_entries = 0, .threads = 2, .refresh_min_candidates = 1}
                                         : StatusTuning{.threads = 1};
    const Entries modified{{"f.txt", "wt_modified", "file"}};
    EXPECT_EQ(status_of(repo, tuning), modified) << "parallel " << parallel;
    EXPECT_EQ(status_of(repo, tuning), modified) << "parallel " << parallel << ", second call";
    EXPECT_EQ(repo.git({"status", "--porcelain"}), " M f.txt\n") << "parallel " << parallel;
  }
}

// An index file of another user is read but never replaced, so it keeps its owner and mode.
TEST(StatusRefresh, AnIndexOfAnotherUserKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  TestRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("one");
  const fs::path index = repo.path() / ".git/index";
  ASSERT_EQ(::chown(index.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(index.c_str(), 0600), 0);
  restamp(repo.path() / "a.txt");
  for (const bool parallel : {false, true}) {
    const StatusTuning tuning = parallel ? StatusTuning{.parallel_min_entries = 0, .threads = 2, .refresh_min_candidates = 1}
                                         : StatusTuning{.threads = 1};
    EXPECT_EQ(status_of(repo, tuning), Entries{});
    struct stat st;
    ASSERT_EQ(::stat(index.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << "parallel " << parallel;
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// git commands that stage files while statuses keep refreshing the index: no staged file is ever lost.
TEST(StatusRefresh, ConcurrentGitAddsAreNeverLost) {
  TestRepo repo;
  for (int i = 0; i < 20; ++i) repo.write(fmt::format("t{}.txt", i), "t\n");
  repo.commit_all("one");
  constexpr int kAdds = 40;
  for (int i = 0; i < kAdds; ++i) repo.write(fmt::format("n{}.txt", i), "n\n");
  std::atomic<bool> done{false};
  std::vector<int> failures;
  std::thread adder([&] {
    for (int i = 0; i < kAdds; ++i) {
      // A busy index.lock (held by a status publishing) is retried, as a user would.
      for (int attempt = 0; attempt < 1000; ++attempt) {
        auto out = testing::run_command({"git", "-C", repo.path().string(), "add", fmt::format("n{}.txt", i)});
        if (out.status == 0) break;
        if (attempt == 999) failures.push_back(i);
      }
    }
    done = true;
  });
  for (long round = 1; !done; ++round) {
    // New times on every tracked file, so each status has stale stat data to refresh and publish.
    for (int i = 0; i < 20; ++i) {
      const struct timespec times[2] = {{round, 0}, {round, 0}};
      ::utimensat(AT_FDCWD, (repo.path() / fmt::format("t{}.txt", i)).c_str(), times, 0);
    }
    const StatusTuning tuning = round % 2 ? StatusTuning{.threads = 1}
                                          : StatusTuning{.parallel_min_entries = 0, .threads = 2, .refresh_min_candidates = 1};
    ASSERT_TRUE(get_status(repo.workdir(), tuning));
  }
  adder.join();
  EXPECT_TRUE(failures.empty());
  // The refresh publishes once nobody else writes (so the rounds above could publish too).
  ASSERT_TRUE(get_status(repo.workdir(), {.threads = 1}));
  EXPECT_EQ(repo.git({"diff-files", "--name-only"}), "");
  std::string staged;
  for (const auto& line : repo.git({"diff", "--cached", "--name-only"})) staged += line;
  int count = 0;
  for (char c : staged) count += c == '\n';
  EXPECT_EQ(count, kAdds) << staged;
}

TEST(UntrackedFiles, PagesOfAThousand) {
  TestRepo repo;
  repo.write("a.txt", "1\n");
  repo.write("build/tracked.txt", "t\n");
  repo.commit_all("one");
  repo.write("build/tracked.txt", "changed\n");
  for (int i = 0; i < 1001; ++i) repo.write(fmt::format("build/f{:04}.txt", i), "x\n");

  auto first = get_untracked_files(repo.workdir(), "build", 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->entries.size(), 1000u);
  EXPECT_TRUE(first->has_more);
  EXPECT_EQ(first->next_offset, 1000u);
  EXPECT_EQ(first->entries[0], (StatusEntry{"build/f0000.txt", "untracked", "file"}));
  auto second = get_untracked_files(repo.workdir(), "build", 1000);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->entries, (Entries{{"build/f1000.txt", "untracked", "file"}}));
  EXPECT_FALSE(second->has_more);
  EXPECT_EQ(second->next_offset, 1001u);

  fs::remove(repo.path() / "build/f1000.txt");
  auto exact = get_untracked_files(repo.workdir(), "build", 0);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->entries.size(), 1000u);
  EXPECT_FALSE(exact->has_more);
  EXPECT_EQ(exact->next_offset, 1000u);

  auto beyond = get_untracked_files(repo.workdir(), "build", 5000);
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->entries.empty());
  EXPECT_FALSE(beyond->has_more);
  EXPECT_EQ(beyond->next_offset, 5000u);

  auto far = get_untracked_files(repo.workdir(), "build", UINT64_MAX);
  ASSERT_TRUE(far);
  EXPECT_EQ(far->next_offset, UINT64_MAX);
}

TEST(UntrackedFiles, FolderIsMatchedLiterallyAndNestedRepositoriesStayWhole) {
  TestRepo repo;
  repo.write("a.txt", "1\n");
  repo.commit_all("one");
  repo.write("[id]/page.txt", "p\n");
  repo.write("d/x.txt", "d\n");
  repo.write("dx/y.txt", "dx\n");
  repo.write("d/vendor/.keep", "");
  testing::run_command({"git", "init", "-q", (repo.path() / "d/vendor").string()});

  auto literal = get_untracked_files(repo.workdir(), "[id]", 0);
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->entries, (Entries{{"[id]/page.txt", "untracked", "file"}}));

  auto folder = get_untracked_files(repo.workdir(), "d", 0);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->entries, (Entries{{"d/vendor/", "untracked", "file"}, {"d/x.txt", "untracked", "file"}}));

  // A folder below a tracked one, as get_status reports it.
  repo.write("src/main.c", "m\n");
  repo.git({"add", "src/main.c"});
  repo.git({"commit", "-q", "-m", "two"});
  repo.write("src/build/deep/obj.o", "o\n");
  repo.write("src/build/top.o", "o\n");
  EXPECT_EQ(status_of(repo), (Entries{{"[id]/", "untracked", "file"}, {"d/", "untracked", "file"},
                                      {"dx/", "untracked", "file"}, {"src/build/", "untracked", "file"}}));
  auto nested = get_untracked_files(repo.workdir(), "src/build", 0);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->entries, (Entries{{"src/build/deep/obj.o", "untracked", "file"}, {"src/build/top.o", "untracked", "file"}}));

  auto nul = get_untracked_files(repo.workdir(), std::string("d\0x", 3), 0);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().display(), kNulByteSentence);
}

TEST(IndexFile, ReadsWhatGitWrites) {
  for (const char* version : {"2", "3", "4"}) {
    TestRepo repo;
    for (const char* name : {"a.txt", "dir/b.txt", "dir/c.txt", "dir/sub/d.txt", "e.txt"}) repo.write(name, name);
    repo.commit_all("one");
    repo.git({"update-index", "--index-version", version});
    if (std::string(version) == "3") {
      repo.write("intent.txt", "later\n");
      repo.git({"add", "-N", "intent.txt"});
    }
    auto facts = parse_index_file(testing::read_file(repo.path() / ".git/index"));
    ASSERT_TRUE(facts) << version;
    std::string names;
    for (const auto& entry : facts->entries) names += std::string(facts->name(entry)) + "\n";
    EXPECT_EQ(names, repo.git({"ls-files"})) << version;
    EXPECT_FALSE(facts->has_conflicts);
    EXPECT_EQ(facts->has_intent_to_add, std::string(version) == "3");
    if (std::string(version) != "3") {
      auto root = complete_cache_tree(*facts);
      ASSERT_TRUE(root) << version;
      char hex[GIT_OID_HEXSZ + 1] = {};
      git_oid_fmt(hex, &*root);
      EXPECT_EQ(std::string(hex) + "\n", repo.git({"rev-parse", "HEAD^{tree}"}));
    }
  }
  EXPECT_FALSE(parse_index_file("DIRC"));
  EXPECT_FALSE(parse_index_file(std::string("DIRC\0\0\0\2\0\0\0\5", 12) + std::string(20, '\0')));
}

}  // namespace
}  // namespace ruvo::git

namespace ruvo::git {
namespace {

// An index rewritten in place (not renamed) while it is read: a read may mix two versions under the trailer of
// one. Whatever the status answers then, tracked files are never listed as untracked: a torn read is refused, not
// trusted. The writer runs for a fixed count of statuses, with git's own status beside it as the control.
TEST(StatusRefresh, AnIndexTornByAnInPlaceWriterIsNeverTrusted) {
  TestRepo repo;
  for (int folder = 0; folder < 8; ++folder) {
    for (int file = 0; file < 40; ++file) repo.write(fmt::format("d{}/f{}.txt", folder, file), "x\n");
  }
  repo.commit_all("files");
  const fs::path index = repo.path() / ".git" / "index";
  const std::string without = testing::read_file(index);
  // A second version with an entry near the top, so every later entry sits elsewhere in the file.
  repo.write("a-new.txt", "new\n");
  repo.git({"add", "a-new.txt"});
  const std::string with = testing::read_file(index);
  ASSERT_NE(without.size(), with.size());

  std::atomic<bool> done{false};
  std::jthread writer([&] {
    // Opened anew each time: a status that publishes a refreshed index replaces the file.
    for (bool which = false; !done.load(); which = !which) {
      const std::string& bytes = which ? with : without;
      const int fd = ::open(index.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
      ::close(fd);
    }
  });
  int answers = 0, wrong = 0, git_wrong = 0;
  for (int round = 0; round < 300; ++round) {
    auto entries = get_status(repo.workdir(), {.parallel_min_entries = 0, .threads = 3});
    if (entries) {
      ++answers;
      wrong += std::ranges::count_if(
          *entries, [](const StatusEntry& e) { return e.path.starts_with("d") && e.type == "untracked"; });
    }
    if (round % 10 == 0) {
      const auto control = repo.try_git({"status", "--porcelain"});
      if (control.status == 0 && control.out.find("?? d") != std::string::npos) ++git_wrong;
    }
  }
  done = true;
  writer.join();
  EXPECT_EQ(wrong, 0) << "of " << answers << " answers";
  // git 2.39 does not check the index checksum on reading and may list them itself: reported, not asserted.
  std::cout << "git's status listed tracked files as untracked in " << git_wrong << " of 30 calls\n";
}

}  // namespace
}  // namespace ruvo::git
