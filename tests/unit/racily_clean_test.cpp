#include "git/racily_clean.hpp"

#include <fcntl.h>
#include <git2.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "git/diff/diff.hpp"
#include "git/diff/working_candidates.hpp"
#include "git/git_manager.hpp"
#include "git/index/index_file.hpp"
#include "git/index/discard.hpp"
#include "git/index/staging.hpp"
#include "git/index/status.hpp"
#include "git/refs/stash.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using testing::TestRepo;
namespace fs = std::filesystem;

void set_file_time(const fs::path& file, const struct timespec& when) {
  const struct timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

// A work tree whose files have whole-second times (as on a file system that keeps no more, or as tar, rsync -t,
// cp -p and touch -d leave them), committed, with the index file written later within the same second.
struct WholeSecondTree {
  struct timespec second{std::time(nullptr) - 7200, 0};  // two hours back: no tick of the test run falls in it

  void make(const TestRepo& repo) const {
    for (int i = 0; i < 24; ++i) repo.write(fmt::format("d{}/f{}.txt", i % 3, i), "x\n");
    repo.write("d/f.txt", "aaa\n");
    repo.write("other.txt", "o\n");
    for (const auto& entry : fs::recursive_directory_iterator(repo.path())) {
      if (entry.is_regular_file() && entry.path().string().find("/.git/") == std::string::npos) {
        set_file_time(entry.path(), second);
      }
    }
    repo.commit_all("one");
  }
  void date_index(const TestRepo& repo) const { set_file_time(repo.path() / ".git/index", {second.tv_sec, 500'000'000}); }
};

// On it, d/f.txt rewritten in place with the same size keeps its time, as a rewrite within that second does on such
// a file system; core.trustctime is off, as there the change time tells nothing either. Stat data shows d/f.txt
// unchanged: only git's racily clean rule (entries not older than the index, in whole seconds) finds it.
void make_whole_second_tree(const TestRepo& repo) {
  repo.git({"config", "core.trustctime", "false"});
  const WholeSecondTree tree;
  tree.make(repo);
  tree.date_index(repo);
  repo.write("d/f.txt", "bbb\n");
  set_file_time(repo.path() / "d/f.txt", tree.second);
}

// Makes the index entry of `path` name the blob `hex` and keeps the stat data it recorded.
void set_entry_id(const TestRepo& repo, const std::string& path, const std::string& hex) {
  std::string bytes = repo.read(".git/index");
  const auto facts = parse_index_file(bytes);
  ASSERT_TRUE(facts);
  git_oid id;
  ASSERT_EQ(git_oid_fromstr(&id, hex.c_str()), 0);
  constexpr std::size_t kIdAt = 40;  // after the stat fields
  for (const auto& entry : facts->entries) {
    if (facts->name(entry) == path) std::memcpy(bytes.data() + entry.file_offset + kIdAt, id.id, GIT_OID_RAWSZ);
  }
  unsigned int length = 0;
  ASSERT_EQ(EVP_Digest(bytes.data(), bytes.size() - GIT_OID_RAWSZ,
                       reinterpret_cast<unsigned char*>(bytes.data() + bytes.size() - GIT_OID_RAWSZ), &length,
                       EVP_sha1(), nullptr),
            1);
  testing::write_file(repo.path() / ".git/index", bytes);
}

// The same change as `git add` records it when the file is rewritten between its read of the content and its stat
// of the file: the entry holds the new file's stat data exactly (its change time too: core.trustctime is on) and the
// old content's id.
void make_rewrite_recorded_with_the_old_content(const TestRepo& repo) {
  const WholeSecondTree tree;
  tree.make(repo);
  const std::string old_id = testing::trimmed(repo.git({"rev-parse", "HEAD:d/f.txt"}));
  repo.write("d/f.txt", "bbb\n");
  set_file_time(repo.path() / "d/f.txt", tree.second);
  // Added afresh: git would take the rewrite for unchanged if its change time fell in the second of the first add.
  repo.git({"rm", "-q", "--cached", "d/f.txt"});
  repo.git({"add", "d/f.txt"});
  set_entry_id(repo, "d/f.txt", old_id);
  tree.date_index(repo);
}

// Status entries as "path type kind", for readable failures.
std::vector<std::string> entry_texts(const GitResult<std::vector<StatusEntry>>& entries) {
  EXPECT_TRUE(entries) << entries.error().display();
  std::vector<std::string> texts;
  if (entries) {
    for (const auto& entry : *entries) texts.push_back(entry.path + " " + entry.type + " " + entry.kind);
  }
  return texts;
}

// The paths of a working diff's records.
std::vector<std::string> diff_paths(const GitResult<std::vector<DiffFile>>& files) {
  EXPECT_TRUE(files) << files.error().display();
  std::vector<std::string> paths;
  if (files) {
    for (const auto& file : *files) paths.push_back(file.path);
  }
  return paths;
}

// Every road of the status and of the working diff, twice (the answer must hold, not only come once), and git's
// status afterwards: an index the status refreshed and wrote back must not make git take the change for clean
// either. Each status has a tree of its own (it may write the index); the diffs only read theirs. git answers the
// same on a tree of the same shape.
TEST(RacilyClean, ASameSizeRewriteInTheIndexsSecondIsSeenOnEveryRoad) {
  struct Shape {
    const char* name;
    void (*make)(const TestRepo&);
  };
  const Shape shapes[] = {{"whole-second times", make_whole_second_tree},
                          {"the rewrite's stat data recorded", make_rewrite_recorded_with_the_old_content}};
  for (const auto& shape : shapes) {
    TestRepo control;
    shape.make(control);
    EXPECT_EQ(control.git({"diff-files", "--name-only"}), "d/f.txt\n") << shape.name << ": git compares the file";
    EXPECT_EQ(control.git({"status", "--porcelain"}), " M d/f.txt\n") << shape.name;
  }
  const std::vector<std::string> modified{"d/f.txt wt_modified file"};
  const std::vector<std::string> changed{"d/f.txt"};
  constexpr std::size_t kAll = 100000;
  struct Road {
    std::string name;
    std::function<void(const TestRepo&)> check;
    bool writes = false;  // may write the index
  };
  const auto status_road = [&](std::string name, StatusTuning tuning) {
    return Road{std::move(name),
                [=](const TestRepo& repo) { EXPECT_EQ(entry_texts(get_status(repo.workdir(), tuning)), modified); },
                true};
  };
  const auto diff_road = [&](std::string name, WorkingDiffTuning tuning, std::optional<std::string> pathspec) {
    return Road{std::move(name), [=](const TestRepo& repo) {
                  EXPECT_EQ(diff_paths(get_working_diff(repo.workdir(), pathspec, false, tuning)), changed);
                }};
  };
  const auto text_road = [&](std::string name, WorkingDiffTuning tuning) {
    return Road{std::move(name), [=](const TestRepo& repo) {
                  const auto text = get_working_diff_text(repo.workdir(), std::nullopt, false, {}, tuning);
                  ASSERT_TRUE(text) << text.error().display();
                  EXPECT_NE(text->find(R"("path":"d/f.txt")"), std::string::npos) << *text;
                  EXPECT_NE(text->find(R"("content":"bbb\n")"), std::string::npos) << *text;
                }};
  };
  const std::vector<Road> roads = {
      status_road("status, one list refreshing the index", {.threads = 1}),
      status_road("status, one walk of the work tree",
                  {.parallel_min_entries = 0, .threads = 3, .refresh_min_candidates = 1u << 30}),
      status_road("status, parallel lists", {.parallel_min_entries = 0, .threads = 3, .direct_max_paths = 0}),
      status_road("status, parallel lists refreshed first",
                  {.parallel_min_entries = 0, .threads = 3, .refresh_min_candidates = 1, .direct_max_paths = 0}),
      status_road("status, the program's own", {}),
      diff_road("working diff of listed paths", {.max_listed_per_thousand = kAll}, std::nullopt),
      diff_road("working diff, whole walk", {.listed_paths = false}, std::nullopt),
      diff_road("working diff of one file", {}, "d/f.txt"),
      diff_road("working diff of its folder", {}, "d"),
      text_road("working diff in pieces from the files' bytes",
                {.max_listed_per_thousand = kAll, .pieces_min_paths = 1, .piece_threads = 2, .piece_paths = 1}),
      text_road("working diff in pieces through libgit2", {.max_listed_per_thousand = kAll, .pieces_min_paths = 1,
                                                             .piece_threads = 2, .piece_paths = 1, .content_alone = false}),
      text_road("working diff text, the program's own", {}),
      // The finder of those paths judges by git's rule itself, on an index loaded as it is.
      {"listed-path finder",
       [&](const TestRepo& repo) {
         auto opened = open_repo(repo.workdir());
         ASSERT_TRUE(opened);
         auto index = acquire(git_repository_index, opened->get());
         ASSERT_TRUE(index);
         struct stat st;
         ASSERT_EQ(::stat((repo.path() / ".git/index").c_str(), &st), 0);
         const auto found = find_working_candidates(opened->get(), index->get(), st.st_mtim, 2);
         ASSERT_TRUE(found);
         EXPECT_TRUE(std::ranges::binary_search(found->paths, std::string("d/f.txt")));
       }},
  };
  for (const auto& shape : shapes) {
    TestRepo read_only;
    shape.make(read_only);
    for (const auto& road : roads) {
      SCOPED_TRACE(fmt::format("{}, {}", shape.name, road.name));
      std::optional<TestRepo> own;
      if (road.writes) shape.make(own.emplace());
      const TestRepo& repo = own ? *own : read_only;
      road.check(repo);
      road.check(repo);
      if (own) {
        EXPECT_EQ(repo.git({"status", "--porcelain"}), " M d/f.txt\n");
      }
    }
    EXPECT_EQ(read_only.git({"status", "--porcelain"}), " M d/f.txt\n") << shape.name;
  }
}

// What writes the index or the work tree must see the change too. Staging another file writes a newer index, whose
// older entries git then trusts: the changed racily clean entry must lose its recorded size on the way, as git's own
// writer drops it, or git and every later status here take the change for clean for good. Staging the file's folder,
// discarding the file and stashing must each find it, as `git add`, `git checkout` and `git stash` do.
TEST(RacilyClean, ASameSizeRewriteInTheIndexsSecondIsSeenByEveryWriter) {
  struct Case {
    const char* name;
    std::function<void(const TestRepo&)> ours;
    std::vector<std::string> git;  // the same with git
    std::function<void(const TestRepo&)> expect;
  };
  const std::vector<Case> cases = {
      {"staging another file",
       [](const TestRepo& repo) {
         const auto staged = stage_files(repo.workdir(), {"other.txt"});
         ASSERT_TRUE(staged) << staged.error().display();
       },
       {"add", "other.txt"},
       [](const TestRepo& repo) {
         EXPECT_EQ(repo.git({"status", "--porcelain"}), " M d/f.txt\nM  other.txt\n");
         EXPECT_EQ(entry_texts(get_status(repo.workdir(), {.threads = 1})),
                   (std::vector<std::string>{"d/f.txt wt_modified file", "other.txt index_modified file"}));
       }},
      {"staging the file's folder",
       [](const TestRepo& repo) {
         const auto staged = stage_files(repo.workdir(), {"d"});
         ASSERT_TRUE(staged) << staged.error().display();
       },
       {"add", "d"},
       [](const TestRepo& repo) { EXPECT_EQ(repo.git({"status", "--porcelain"}), "M  d/f.txt\n M other.txt\n"); }},
      {"discarding the file",
       [](const TestRepo& repo) {
         const auto discarded = discard_changes(repo.workdir(), {"d/f.txt"});
         ASSERT_TRUE(discarded) << discarded.error().display();
       },
       {"checkout", "--", "d/f.txt"},
       [](const TestRepo& repo) {
         EXPECT_EQ(repo.read("d/f.txt"), "aaa\n");
         EXPECT_EQ(repo.git({"status", "--porcelain"}), " M other.txt\n");
       }},
      {"stashing",
       [](const TestRepo& repo) {
         const auto stashed = stash_push(repo.workdir(), StashPushRequest{});
         ASSERT_TRUE(stashed) << stashed.error().display();
       },
       {"stash", "push", "-q"},
       [](const TestRepo& repo) {
         EXPECT_EQ(repo.read("d/f.txt"), "aaa\n");
         EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
         EXPECT_EQ(repo.git({"stash", "show", "--name-only", "stash@{0}"}), "d/f.txt\nother.txt\n");
       }},
  };
  for (const auto& c : cases) {
    for (const bool by_git : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, by {}", c.name, by_git ? "git" : "us"));
      TestRepo repo;
      make_whole_second_tree(repo);
      repo.write("other.txt", "changed\n");
      if (by_git) {
        repo.git(c.git);
      } else {
        c.ours(repo);
      }
      c.expect(repo);
    }
  }
}

// Threads of this process waiting in an open of a FIFO for its other end.
std::size_t threads_waiting_on_a_fifo() {
  std::size_t waiting = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (testing::read_file(task.path() / "wchan") == "wait_for_partner") ++waiting;
  }
  return waiting;
}

// The status's private copies of the index left in the Git directory.
std::vector<std::string> private_copies(const TestRepo& repo) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(repo.path() / ".git")) {
    const std::string name = item.path().filename().string();
    if (name.starts_with("index.")) names.push_back(name);
  }
  return names;
}

// A tracked file replaced by a FIFO while every entry is racily clean (right after a commit): git lists it modified
// at once. Every road of the status answers as git does without opening the FIFO, three times in a row, and leaves
// no thread waiting on it and no private copy of the index behind.
TEST(RacilyClean, ATrackedFileReplacedByAFifoIsListedWithoutWaitingOnIt) {
  const auto make = [](const TestRepo& repo) {
    const WholeSecondTree tree;
    tree.make(repo);
    tree.date_index(repo);
    fs::remove(repo.path() / "d/f.txt");
    ASSERT_EQ(::mkfifo((repo.path() / "d/f.txt").c_str(), 0644), 0);
  };
  {
    TestRepo control;
    make(control);
    EXPECT_EQ(control.git({"status", "--porcelain"}), " M d/f.txt\n");
  }
  const StatusTuning tunings[] = {
      {.threads = 1},
      {.parallel_min_entries = 0, .threads = 3, .refresh_min_candidates = 1u << 30},
      {.parallel_min_entries = 0, .threads = 3, .direct_max_paths = 0},
      {.parallel_min_entries = 0, .threads = 3, .refresh_min_candidates = 1, .direct_max_paths = 0},
      {},
  };
  for (std::size_t road = 0; road < std::size(tunings); ++road) {
    SCOPED_TRACE(fmt::format("road {}", road));
    TestRepo repo;
    make(repo);
    const fs::path fifo = repo.path() / "d/f.txt";
    for (int round = 0; round < 3; ++round) {
      auto running = std::async(std::launch::async, [&] { return get_status(repo.workdir(), tunings[road]); });
      if (running.wait_for(testing::kHangGuard) != std::future_status::ready) {
        ADD_FAILURE() << "the status waited on the FIFO";
        // Let it go (a writer and a reader that leave at once) so that the test ends.
        while (running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
          for (const int flags : {O_WRONLY | O_NONBLOCK, O_RDONLY | O_NONBLOCK}) {
            const int fd = ::open(fifo.c_str(), flags | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
          }
        }
        return;
      }
      EXPECT_EQ(entry_texts(running.get()), std::vector<std::string>{"d/f.txt wt_modified file"});
      EXPECT_EQ(threads_waiting_on_a_fifo(), 0u);
      EXPECT_EQ(private_copies(repo), std::vector<std::string>{});
    }
    EXPECT_EQ(repo.git({"status", "--porcelain"}), " M d/f.txt\n");
  }
}

}  // namespace
}  // namespace ruvo::git
