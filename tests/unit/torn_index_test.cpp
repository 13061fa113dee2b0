// Another program rewriting .git/index in place (truncated, then written in two pieces) while the index is read:
// every answer is either the right one or an error, never one made from part of the file. Before, libgit2's own
// quiet re-read of a changed index kept what it had parsed of a torn file, and tracked files showed as untracked.
#include <git2.h>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "git/diff/diff.hpp"
#include "git/diff/diff_records.hpp"
#include "git/git_manager.hpp"
#include "git/index/status.hpp"
#include "git/repo_objects.hpp"
#include "support/test_env.hpp"

namespace ruvo::testing {
namespace {

namespace fs = std::filesystem;

// Rewrites the file in place with each of two contents in turn (their checksums differ, so every reader that
// already holds one sees a change), over and over, until destroyed.
class InPlaceRewriter {
 public:
  InPlaceRewriter(std::string path, std::string first, std::string second)
      : path_(std::move(path)), contents_{std::move(first), std::move(second)} {
    thread_ = std::jthread([this](std::stop_token stop) {
      for (std::size_t turn = 0; !stop.stop_requested(); ++turn) {
        const std::string& bytes = contents_[turn % 2];
        const std::size_t half = bytes.size() / 2;
        const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) continue;
        if (::write(fd, bytes.data(), half) < 0 || ::write(fd, bytes.data() + half, bytes.size() - half) < 0) {
          written_wrong_ = true;
        }
        ::close(fd);
        rounds_.fetch_add(1);
      }
    });
  }
  std::uint64_t rounds() const { return rounds_.load(); }
  bool written_wrong() const { return written_wrong_.load(); }

 private:
  std::string path_;
  std::string contents_[2];
  std::atomic<std::uint64_t> rounds_{0};
  std::atomic<bool> written_wrong_{false};
  std::jthread thread_;
};

TEST(TornIndex, ReadersAnswerRightOrRefuseNeverFromPartOfTheFile) {
  TestRepo repo;
  repo.write("a.txt", "one\n");
  repo.write("b.txt", "bee\n");
  repo.commit_all("one");
  repo.write("a.txt", "two\n");
  const std::string path = repo.workdir();
  // The same entries with other stat data: an index of the same meaning and another checksum.
  const std::string first = repo.read(".git/index");
  const auto touched = fs::last_write_time(repo.path() / "b.txt");
  fs::last_write_time(repo.path() / "b.txt", touched - std::chrono::hours(1));
  (void)repo.try_git({"update-index", "-q", "--refresh"});  // a.txt "needs update": its stat data stays
  const std::string second = repo.read(".git/index");
  ASSERT_NE(first, second);

  using Reader = std::function<git::GitResult<Json>()>;
  struct Case {
    const char* name;
    Reader read;
  };
  const Case cases[] = {
      {"status", [&]() -> git::GitResult<Json> {
         RUVO_ASSIGN_OR_RETURN(entries, git::get_status(path));
         return git::to_json(*entries);
       }},
      {"status in parallel", [&]() -> git::GitResult<Json> {
         RUVO_ASSIGN_OR_RETURN(entries, git::get_status(path, {.parallel_min_entries = 1, .threads = 2}));
         return git::to_json(*entries);
       }},
      {"staged diff", [&]() -> git::GitResult<Json> {
         RUVO_ASSIGN_OR_RETURN(files, git::get_working_diff(path, std::nullopt, true));
         return git::to_json(*files);
       }},
      {"unstaged diff", [&]() -> git::GitResult<Json> {
         RUVO_ASSIGN_OR_RETURN(files, git::get_working_diff(path, std::nullopt, false));
         return git::to_json(*files);
       }},
  };
  // Bounded: enough rounds for many torn reads (a tenth of the answers were wrong before).
  constexpr int kReads = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected = c.read();
    ASSERT_TRUE(expected.has_value()) << expected.error().display();
    int wrong = 0;
    int refused = 0;
    std::string first_wrong;
    {
      InPlaceRewriter rewriter(path + ".git/index", first, second);
      for (int i = 0; i < kReads; ++i) {
        const auto answer = c.read();
        if (!answer) {
          ++refused;
        } else if (*answer != *expected) {
          if (wrong++ == 0) first_wrong = answer->dump();
        }
      }
      EXPECT_GT(rewriter.rounds(), 0u);
      EXPECT_FALSE(rewriter.written_wrong());
    }
    EXPECT_EQ(wrong, 0) << "first wrong answer: " << first_wrong << "\nexpected: " << expected->dump();
    // How many reads the writer tore depends on the two threads' speeds (all of them, under the sanitizers on a busy
    // machine), so it is only recorded; the step-by-step test below shows a torn file refused and a whole one read.
    RecordProperty(std::string(c.name) + " refused", refused);
    // Once the writer is gone, the index reads whole again.
    const auto after = c.read();
    ASSERT_TRUE(after.has_value()) << after.error().display();
    EXPECT_EQ(*after, *expected);
  }
}

// The fault itself, step by step: an index loaded whole, then its file torn by a writer. A status list and a diff
// read it again first and refuse what does not parse (libgit2's own re-read would answer from what it parsed of
// it); once the file is whole again they answer from it.
TEST(TornIndex, ALoadedIndexIsReadAgainAndATornFileRefused) {
  TestRepo repo;
  repo.write("a.txt", "one\n");
  repo.write("b.txt", "bee\n");
  repo.commit_all("one");
  const std::string whole = repo.read(".git/index");
  auto opened = git::open_repo(repo.workdir());
  ASSERT_TRUE(opened.has_value());
  git_repository* handle = opened->get();
  ASSERT_TRUE(git::open_index(handle).has_value());  // loaded whole

  // Half the file (its first entry whole, the rest cut), as an in-place rewrite leaves it for a moment.
  repo.write(".git/index", whole.substr(0, whole.size() / 2));
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED;
  const auto torn = git::status_list_of_current_index(handle, options);
  ASSERT_FALSE(torn.has_value()) << git_status_list_entrycount(torn->get()) << " entries answered from a torn index";
  EXPECT_EQ(torn.error().klass, GIT_ERROR_INDEX) << torn.error().display();
  EXPECT_FALSE(git::current_index(handle).has_value());

  repo.write(".git/index", whole);
  const auto again = git::status_list_of_current_index(handle, options);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(git_status_list_entrycount(again->get()), 0u);
  auto index = git::current_index(handle);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(git_index_entrycount(index->get()), 2u);
}

}  // namespace
}  // namespace ruvo::testing
