// Staging, unstaging and discarding single hunks and lines against repositories made with the real git: what
// changes (and what must not), the refusals that ask for a refresh, entry modes, and a round trip that must end
// where `git add` of the whole file ends.
#include "git/index/hunk_staging.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include "git/git_manager.hpp"
#include "support/hunk_test_support.hpp"
#include "platform/process.hpp"
#include "git/index/status.hpp"
#include "support/helper_process.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using hunk_testing::changed_line;
using hunk_testing::working_hunks;
using ruvo::testing::TempDir;
using ruvo::testing::TestRepo;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr const char* kRefreshChanged = "The file changed after its diff was displayed; refresh the diff and retry";
constexpr const char* kRefreshDeleted =
    "The deleted file changed after its diff was displayed; refresh the diff and retry";
constexpr const char* kRefreshAdded = "The added file changed after its diff was displayed; refresh the diff and retry";
constexpr const char* kMixed =
    "Partial line operations are unavailable for mixed or bare-CR line endings; use whole-file Stage, Unstage, or "
    "Discard instead";

std::string outcome(const GitResult<void>& result) { return result ? "<success>" : result.error().display(); }

std::vector<size_t> all_changed(const DiffHunk& hunk) {
  std::vector<size_t> out;
  for (size_t i = 0; i < hunk.lines.size(); ++i) {
    if (hunk.lines[i].line_type == "add" || hunk.lines[i].line_type == "del") out.push_back(i);
  }
  return out;
}

// The open work tree the commands pass in (under their repository lease).
std::string worktree_of(const GitManager& manager) { return manager.current_repo_path().value_or(""); }

void set_mode(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0); }

mode_t permission_bits(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

class HunkStaging : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void open() {
    auto opened = manager.open_repository(repo.path().string());
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
  }

  std::vector<DiffHunk> hunks(const std::string& path, bool staged = false) const {
    return working_hunks(repo.workdir(), path, staged);
  }
  DiffHunk only_hunk(const std::string& path, bool staged = false) const {
    auto found = hunks(path, staged);
    EXPECT_EQ(found.size(), 1u) << path;
    return found.empty() ? DiffHunk{} : found.front();
  }
  size_t line_of(const DiffHunk& hunk, const std::string& content) const {
    auto found = changed_line(hunk, content);
    EXPECT_TRUE(found.has_value()) << content;
    return found.value_or(0);
  }

  GitResult<void> stage(const std::string& path, const DiffHunk& hunk, std::vector<size_t> positions) {
    return stage_partial(worktree_of(manager), path, hunk, positions, false);
  }
  GitResult<void> unstage(const std::string& path, const DiffHunk& hunk, std::vector<size_t> positions) {
    return stage_partial(worktree_of(manager), path, hunk, positions, true);
  }
  GitResult<void> discard(const std::string& path, const DiffHunk& hunk, std::vector<size_t> positions) {
    return discard_partial(worktree_of(manager), path, hunk, positions);
  }

  // The index as git reports it.
  std::string indexed(const std::string& path) const { return repo.git({"show", ":" + path}); }
  std::string entry(const std::string& path) const { return repo.git({"ls-files", "-s", "--", path}); }
  std::string mode_of(const std::string& path) const { return entry(path).substr(0, 6); }
  bool index_matches_head(const std::string& path) const {
    return repo.try_git({"diff", "--cached", "--quiet", "--", path}).status == 0;
  }
  bool worktree_matches_index(const std::string& path) const {
    return repo.try_git({"diff", "--quiet", "--", path}).status == 0;
  }

  TestRepo repo;
  GitManager manager;
};

TEST_F(HunkStaging, OneLineMovesAndNothingElseChanges) {
  repo.write("f.txt", "a\nb\nc\nd\n");
  repo.commit_all("base");
  repo.write("f.txt", "a\nX\nc\nd\nY\n");

  // Staging one added line: the index gains just that line; the work tree stays.
  auto hunk = only_hunk("f.txt");
  ASSERT_EQ(outcome(stage("f.txt", hunk, {line_of(hunk, "X\n")})), "<success>");
  EXPECT_EQ(indexed("f.txt"), "a\nb\nX\nc\nd\n");
  EXPECT_EQ(repo.read("f.txt"), "a\nX\nc\nd\nY\n");

  // Unstaging it puts the index back to HEAD.
  auto staged = only_hunk("f.txt", true);
  ASSERT_EQ(outcome(unstage("f.txt", staged, {line_of(staged, "X\n")})), "<success>");
  EXPECT_EQ(indexed("f.txt"), "a\nb\nc\nd\n");
  EXPECT_TRUE(index_matches_head("f.txt"));

  // Discarding one added line, then one deleted line: only the work-tree file changes.
  hunk = only_hunk("f.txt");
  ASSERT_EQ(outcome(discard("f.txt", hunk, {line_of(hunk, "Y\n")})), "<success>");
  EXPECT_EQ(repo.read("f.txt"), "a\nX\nc\nd\n");
  hunk = only_hunk("f.txt");
  ASSERT_EQ(outcome(discard("f.txt", hunk, {line_of(hunk, "b\n")})), "<success>");
  EXPECT_EQ(repo.read("f.txt"), "a\nb\nX\nc\nd\n");
  EXPECT_EQ(indexed("f.txt"), "a\nb\nc\nd\n");
  EXPECT_TRUE(index_matches_head("f.txt"));
}

struct Fixture {
  const char* name;
  std::function<void(const TestRepo&)> prepare;
};

void commit_file(const TestRepo& repo, const std::string& content, mode_t mode = 0644) {
  repo.write("f", content);
  set_mode(repo.path() / "f", mode);
  repo.commit_all("base");
}

// Moves the changed lines of `path` one at a time until the diff of that side is empty. Staging takes alternately the
// first and the last changed line of the first hunk; unstaging takes the last, since a line put back in the middle
// of the file cannot carry a missing final newline.
void move_line_by_line(GitManager& manager, const TestRepo& repo, const std::string& path, bool unstage) {
  for (int step = 0; step < 100; ++step) {
    auto found = working_hunks(repo.workdir(), path, unstage);
    if (found.empty()) return;
    const auto positions = all_changed(found.front());
    ASSERT_FALSE(positions.empty());
    const size_t chosen = step % 2 == 0 && !unstage ? positions.front() : positions.back();
    auto result = stage_partial(worktree_of(manager), path, found.front(), {chosen}, unstage);
    ASSERT_TRUE(result.has_value()) << "step " << step << ": " << result.error().display();
  }
  FAIL() << "the diff never became empty";
}

TEST(HunkRoundTrip, StagingEveryLineEndsWhereGitAddEnds) {
  const std::vector<Fixture> fixtures = {
      {"crlf", [](const TestRepo& r) { commit_file(r, "a\r\nb\r\nc\r\n"); r.write("f", "a\r\nB\r\nc\r\nd\r\n"); }},
      {"no final newline", [](const TestRepo& r) { commit_file(r, "a\nb"); r.write("f", "a\nB\nc"); }},
      {"final newline added", [](const TestRepo& r) { commit_file(r, "a\nb"); r.write("f", "a\nb\n"); }},
      {"final newline removed", [](const TestRepo& r) { commit_file(r, "a\nb\n"); r.write("f", "a\nb"); }},
      {"empty file", [](const TestRepo& r) { commit_file(r, ""); r.write("f", "x\ny\n"); }},
      {"file emptied", [](const TestRepo& r) { commit_file(r, "a\nb\n"); r.write("f", ""); }},
      {"file deleted", [](const TestRepo& r) { commit_file(r, "a\nb\n"); fs::remove(r.path() / "f"); }},
      {"executable, new",
       [](const TestRepo& r) {
         r.write("other", "x\n");
         r.commit_all("base");
         r.write("f", "#!/bin/sh\necho hi\n");
         set_mode(r.path() / "f", 0755);
       }},
      {"executable, modified",
       [](const TestRepo& r) { commit_file(r, "#!/bin/sh\n", 0755); r.write("f", "#!/bin/sh\necho hi\n"); }},
      {"unborn branch, untracked", [](const TestRepo& r) { r.write("f", "a\nb"); }},
      {"unborn branch, staged and changed",
       [](const TestRepo& r) { r.write("f", "a\n"); r.git({"add", "f"}); r.write("f", "a\nb\nc\n"); }},
      {"crlf, new", [](const TestRepo& r) { r.write("f", "a\r\nb\r\n"); }},
      {"two hunks",
       [](const TestRepo& r) {
         std::string before;
         for (int i = 1; i <= 20; ++i) before += std::to_string(i) + "\n";
         commit_file(r, before);
         std::string after = before;
         after.replace(after.find("2\n"), 2, "two\n");
         after.replace(after.find("18\n"), 3, "eighteen\nmore\n");
         r.write("f", after);
       }},
  };
  for (const auto& fixture : fixtures) {
    SCOPED_TRACE(fixture.name);
    TestRepo repo;
    fixture.prepare(repo);
    GitManager manager;
    ASSERT_TRUE(manager.open_repository(repo.path().string()).has_value());
    const bool present = fs::exists(repo.path() / "f");
    const std::string worktree = present ? repo.read("f") : "";

    move_line_by_line(manager, repo, "f", false);
    const auto ours = repo.git({"ls-files", "-s", "--", "f"});
    repo.git({"add", "-A"});
    EXPECT_EQ(ours, repo.git({"ls-files", "-s", "--", "f"}));
    EXPECT_EQ(fs::exists(repo.path() / "f"), present);
    if (present) {
      EXPECT_EQ(repo.read("f"), worktree);
    }

    // And back: unstaging every line leaves the index as HEAD has it (or without the path).
    move_line_by_line(manager, repo, "f", true);
    EXPECT_EQ(repo.try_git({"diff", "--cached", "--quiet", "--", "f"}).status, 0);
    if (repo.try_git({"rev-parse", "--verify", "-q", "HEAD"}).status != 0) {
      EXPECT_EQ(repo.git({"ls-files", "-s", "--", "f"}), "");
    }
  }
}

// Files whose work-tree text differs from the blob by its line endings: once index and file agree, git's status
// and ours are clean, whether the hunk went in whole or line by line.
TEST(HunkLineEndings, StatusIsCleanAfterStagingWithConversion) {
  const std::vector<Fixture> conversions = {
      {"core.autocrlf", [](const TestRepo& r) { r.git({"config", "core.autocrlf", "true"}); }},
      {"eol=crlf", [](const TestRepo& r) { r.write(".gitattributes", "f text eol=crlf\n"); }},
  };
  for (const bool whole_hunk : {true, false}) {
    for (const auto& conversion : conversions) {
      SCOPED_TRACE(std::string(conversion.name) + (whole_hunk ? ", whole hunk" : ", line by line"));
      TestRepo repo;
      conversion.prepare(repo);
      repo.write("f", "a\r\nb\r\nc\r\n");
      repo.commit_all("base");
      repo.write("f", "a\r\nB\r\nc\r\nd\r\n");
      GitManager manager;
      ASSERT_TRUE(manager.open_repository(repo.path().string()).has_value());
      if (whole_hunk) {
        auto found = working_hunks(repo.workdir(), "f", false);
        ASSERT_EQ(found.size(), 1u);
        ASSERT_EQ(outcome(stage_partial(repo.workdir(), "f", found[0], all_changed(found[0]), false)), "<success>");
      } else {
        move_line_by_line(manager, repo, "f", false);
      }
      EXPECT_EQ(repo.git({"show", ":f"}), "a\nB\nc\nd\n");
      EXPECT_EQ(repo.git({"status", "--porcelain"}), "M  f\n");
      auto ours = get_status(repo.workdir());
      ASSERT_TRUE(ours.has_value()) << ours.error().display();
      ASSERT_EQ(ours->size(), 1u);
      EXPECT_EQ((*ours)[0].path, "f");
      EXPECT_EQ((*ours)[0].type, "index_modified");
    }
  }
}

TEST_F(HunkStaging, WholeHunksIntoAnEmptyTextKeepTheFinalNewline) {
  // Staging into an empty index version.
  commit_file(repo, "");
  repo.write("f", "x\ny\n");
  auto hunk = only_hunk("f");
  ASSERT_EQ(outcome(stage("f", hunk, all_changed(hunk))), "<success>");
  EXPECT_EQ(indexed("f"), "x\ny\n");
  EXPECT_TRUE(worktree_matches_index("f"));

  // Unstaging back into an emptied index version.
  repo.write("g", "a\nb\n");
  repo.commit_all("g");
  repo.write("g", "");
  repo.git({"add", "g"});
  auto staged = only_hunk("g", true);
  ASSERT_EQ(outcome(unstage("g", staged, all_changed(staged))), "<success>");
  EXPECT_EQ(indexed("g"), "a\nb\n");
  EXPECT_TRUE(index_matches_head("g"));

  // Discarding back into an emptied work-tree file.
  repo.write("g", "");
  hunk = only_hunk("g");
  ASSERT_EQ(outcome(discard("g", hunk, all_changed(hunk))), "<success>");
  EXPECT_EQ(repo.read("g"), "a\nb\n");
  EXPECT_TRUE(worktree_matches_index("g"));
}

TEST_F(HunkStaging, CrlfFilesKeepTheirEndings) {
  commit_file(repo, "a\r\nb\r\nc\r\n");
  repo.write("f", "a\r\nX\r\nc\r\n");
  auto hunk = only_hunk("f");
  ASSERT_EQ(outcome(stage("f", hunk, {line_of(hunk, "X\r\n")})), "<success>");
  EXPECT_EQ(indexed("f"), "a\r\nb\r\nX\r\nc\r\n");
  hunk = only_hunk("f");
  ASSERT_EQ(outcome(discard("f", hunk, {line_of(hunk, "b\r\n")})), "<success>");
  EXPECT_EQ(repo.read("f"), "a\r\nb\r\nX\r\nc\r\n");
}

TEST_F(HunkStaging, StaleHunksAskForARefresh) {
  repo.write("f.txt", "a\nb\nc\n");
  repo.write("gone.txt", "g\n");
  repo.commit_all("base");

  // Staging a hunk of a file edited since.
  repo.write("f.txt", "a\nX\nc\n");
  auto hunk = only_hunk("f.txt");
  repo.write("f.txt", "a\nY\nc\n");
  EXPECT_EQ(outcome(stage("f.txt", hunk, {line_of(hunk, "X\n")})), kRefreshChanged);
  // Discarding it: the removal mismatch, and the file untouched.
  EXPECT_EQ(outcome(discard("f.txt", hunk, {line_of(hunk, "X\n")})),
            "Content mismatch at line 2 while removing hunk. Expected 'X\n', found 'Y'.");
  EXPECT_EQ(repo.read("f.txt"), "a\nY\nc\n");

  // The index changed since: the apply mismatch.
  repo.write("f.txt", "a\nb\nc\nd\n");
  hunk = only_hunk("f.txt");
  repo.write("f.txt", "a\nZ\nc\nd\n");
  repo.git({"add", "f.txt"});
  repo.write("f.txt", "a\nb\nc\nd\n");
  EXPECT_EQ(outcome(stage("f.txt", hunk, {line_of(hunk, "d\n")})),
            "Content mismatch at line 2. Expected 'b\n', found 'Z'. The file may have changed since the diff was "
            "generated.");
  EXPECT_EQ(indexed("f.txt"), "a\nZ\nc\nd\n");

  // The file went away.
  repo.write("gone.txt", "g\nh\n");
  hunk = only_hunk("gone.txt");
  fs::remove(repo.path() / "gone.txt");
  EXPECT_EQ(outcome(stage("gone.txt", hunk, {line_of(hunk, "h\n")})),
            "The file disappeared after its diff was displayed; refresh the diff and retry");
  EXPECT_EQ(outcome(discard("gone.txt", hunk, {line_of(hunk, "h\n")})),
            "Failed to inspect file before discarding lines: No such file or directory (os error 2)");

  // A deleted file is back.
  hunk = only_hunk("gone.txt");
  ASSERT_TRUE(hunk.is_deleted_file);
  repo.write("gone.txt", "again\n");
  EXPECT_EQ(outcome(stage("gone.txt", hunk, {0})), kRefreshDeleted);
  EXPECT_EQ(outcome(discard("gone.txt", hunk, {0})), kRefreshDeleted);
  EXPECT_EQ(repo.read("gone.txt"), "again\n");
}

TEST_F(HunkStaging, StaleHunksOfAddedAndDeletedFiles) {
  repo.write("base.txt", "x\n");
  repo.write("del.txt", "a\nb\n");
  repo.commit_all("base");

  // An untracked file edited since.
  repo.write("new.txt", "a\nb\n");
  auto added = only_hunk("new.txt");
  repo.write("new.txt", "a\nb\nc\n");
  EXPECT_EQ(outcome(stage("new.txt", added, {0})), kRefreshAdded);
  EXPECT_EQ(outcome(discard("new.txt", added, {0})), kRefreshAdded);
  // Mixed endings in an added file cannot equal the hunk's content.
  repo.write("new.txt", "a\nb\r\n");
  added = only_hunk("new.txt");
  EXPECT_EQ(outcome(stage("new.txt", added, {0})), kRefreshAdded);

  // A staged added file changed in the index since.
  repo.write("new.txt", "a\nb\n");
  repo.git({"add", "new.txt"});
  auto staged = only_hunk("new.txt", true);
  repo.write("new.txt", "a\nB\n");
  repo.git({"add", "new.txt"});
  EXPECT_EQ(outcome(unstage("new.txt", staged, {0})),
            "The staged added file no longer matches its diff; refresh the diff and retry");
  EXPECT_EQ(indexed("new.txt"), "a\nB\n");

  // A deleted file: its path left the index, or the index version changed.
  fs::remove(repo.path() / "del.txt");
  auto deleted = only_hunk("del.txt");
  ASSERT_TRUE(deleted.is_deleted_file);
  repo.git({"rm", "-q", "--cached", "del.txt"});
  EXPECT_EQ(outcome(discard("del.txt", deleted, {0})), "Deleted path is no longer present in the index");
  repo.write("del.txt", "a\nB\n");
  repo.git({"add", "del.txt"});
  fs::remove(repo.path() / "del.txt");
  EXPECT_EQ(outcome(discard("del.txt", deleted, {0})), kRefreshDeleted);
  EXPECT_FALSE(fs::exists(repo.path() / "del.txt"));
}

TEST_F(HunkStaging, StaleStagedDeletionIsRefusedOnceThePathIsBack) {
  repo.write("f.txt", "old 1\nold 2\n");
  repo.commit_all("base");
  repo.git({"rm", "-q", "f.txt"});
  const DiffHunk deletion = only_hunk("f.txt", true);
  ASSERT_TRUE(deletion.is_deleted_file);
  // Added back outside with new content: the staged change is no longer that deletion.
  repo.write("f.txt", "new\n");
  repo.git({"add", "f.txt"});
  const std::string before = entry("f.txt");
  EXPECT_EQ(outcome(unstage("f.txt", deletion, {line_of(deletion, "old 1\n")})),
            "The staged change of f.txt changed after its diff was displayed; refresh the diff and retry");
  EXPECT_EQ(entry("f.txt"), before);
  EXPECT_EQ(indexed("f.txt"), "new\n");

  // While the deletion is still staged, unstaging a line of it works.
  repo.git({"rm", "-q", "-f", "f.txt"});
  ASSERT_EQ(outcome(unstage("f.txt", deletion, {line_of(deletion, "old 1\n")})), "<success>");
  EXPECT_EQ(indexed("f.txt"), "old 1\n");
}

TEST_F(HunkStaging, AddedAndDeletedFiles) {
  repo.write("del.txt", "a\nb\nc\n");
  repo.write("idx.txt", "a\nb\nc\n");
  repo.commit_all("base");

  // Staging some lines of an untracked file adds just those; staging all of a deleted file removes the path.
  repo.write("new.txt", "a\nb\nc\n");
  auto added = only_hunk("new.txt");
  ASSERT_EQ(outcome(stage("new.txt", added, {line_of(added, "b\n")})), "<success>");
  EXPECT_EQ(indexed("new.txt"), "b\n");
  fs::remove(repo.path() / "del.txt");
  auto deleted = only_hunk("del.txt");
  ASSERT_EQ(outcome(stage("del.txt", deleted, {line_of(deleted, "b\n")})), "<success>");
  EXPECT_EQ(indexed("del.txt"), "a\nc\n");
  deleted = only_hunk("del.txt");
  ASSERT_EQ(outcome(stage("del.txt", deleted, all_changed(deleted))), "<success>");
  EXPECT_EQ(entry("del.txt"), "");

  // Unstaging chosen lines of a staged deletion puts back only those; every line of a new file: untracked again.
  auto staged_deletion = only_hunk("del.txt", true);
  ASSERT_EQ(outcome(unstage("del.txt", staged_deletion, {line_of(staged_deletion, "c\n")})), "<success>");
  EXPECT_EQ(indexed("del.txt"), "c\n");
  auto staged_addition = only_hunk("new.txt", true);
  ASSERT_EQ(outcome(unstage("new.txt", staged_addition, all_changed(staged_addition))), "<success>");
  EXPECT_EQ(entry("new.txt"), "");
  EXPECT_EQ(repo.read("new.txt"), "a\nb\nc\n");

  // Discarding some lines of an untracked file keeps the rest; discarding every line deletes it.
  added = only_hunk("new.txt");
  ASSERT_EQ(outcome(discard("new.txt", added, {line_of(added, "b\n")})), "<success>");
  EXPECT_EQ(repo.read("new.txt"), "a\nc\n");
  added = only_hunk("new.txt");
  ASSERT_EQ(outcome(discard("new.txt", added, all_changed(added))), "<success>");
  EXPECT_FALSE(fs::exists(repo.path() / "new.txt"));

  // An added file that got an index entry since is emptied, not deleted.
  repo.write("late.txt", "x\n");
  auto late = only_hunk("late.txt");
  repo.git({"add", "late.txt"});
  ASSERT_EQ(outcome(discard("late.txt", late, all_changed(late))), "<success>");
  EXPECT_TRUE(fs::exists(repo.path() / "late.txt"));
  EXPECT_EQ(repo.read("late.txt"), "");
}

TEST_F(HunkStaging, DiscardingLinesOfADeletedFileRecreatesItWithThoseLines) {
  repo.write("same.txt", "a\nb\nc\n");
  repo.write("staged.txt", "a\nb\nc\n");
  repo.write("run.sh", "#!/bin/sh\necho one\necho two\n");
  set_mode(repo.path() / "run.sh", 0755);
  repo.commit_all("base");

  // Index equal to HEAD.
  fs::remove(repo.path() / "same.txt");
  auto hunk = only_hunk("same.txt");
  ASSERT_EQ(outcome(discard("same.txt", hunk, {line_of(hunk, "c\n"), line_of(hunk, "a\n")})), "<success>");
  EXPECT_EQ(repo.read("same.txt"), "a\nc\n");
  EXPECT_EQ(indexed("same.txt"), "a\nb\nc\n");

  // Index different from HEAD.
  repo.write("staged.txt", "a\nB\nc\n");
  repo.git({"add", "staged.txt"});
  fs::remove(repo.path() / "staged.txt");
  hunk = only_hunk("staged.txt");
  ASSERT_EQ(outcome(discard("staged.txt", hunk, {line_of(hunk, "B\n")})), "<success>");
  EXPECT_EQ(repo.read("staged.txt"), "B\n");
  EXPECT_EQ(indexed("staged.txt"), "a\nB\nc\n");

  // The recreated file has the mode the index records.
  fs::remove(repo.path() / "run.sh");
  hunk = only_hunk("run.sh");
  ASSERT_EQ(outcome(discard("run.sh", hunk, {line_of(hunk, "#!/bin/sh\n")})), "<success>");
  EXPECT_EQ(repo.read("run.sh"), "#!/bin/sh\n");
  EXPECT_NE(permission_bits(repo.path() / "run.sh") & 0100, 0u);
}

TEST_F(HunkStaging, RestoringADeletedFileTakesItsPathLiterally) {
  repo.write("f*", "star\n");
  repo.write("fb", "b\n");
  repo.commit_all("base");
  fs::remove(repo.path() / "f*");
  fs::remove(repo.path() / "fb");
  auto hunk = only_hunk("f*");
  ASSERT_EQ(outcome(discard("f*", hunk, all_changed(hunk))), "<success>");
  EXPECT_EQ(repo.read("f*"), "star\n");
  EXPECT_FALSE(fs::exists(repo.path() / "fb"));
}

TEST_F(HunkStaging, DiscardReplacesTheFileWholeAndKeepsItsPermissions) {
  repo.write("f.txt", "a\nb\n");
  repo.commit_all("base");
  repo.write("f.txt", "a\nX\nb\n");
  set_mode(repo.path() / "f.txt", 0640);
  auto hunk = only_hunk("f.txt");
  ASSERT_EQ(outcome(discard("f.txt", hunk, all_changed(hunk))), "<success>");
  EXPECT_EQ(repo.read("f.txt"), "a\nb\n");
  EXPECT_EQ(permission_bits(repo.path() / "f.txt"), 0640u);
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(repo.path())) names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".git", "f.txt"}));
}

// Discards the one hunk of f.txt in the repository named by RUVO_HELPER_REPO with writes of more than 4 bytes failing.
RUVO_TEST_HELPER(discard_with_small_file_limit) {
  const char* path = std::getenv("RUVO_HELPER_REPO");
  if (path == nullptr) return 2;
  GitManager manager;
  if (!manager.open_repository(path)) return 3;
  auto hunks = working_hunks(fs::canonical(path).string() + "/", "f.txt", false);
  if (hunks.size() != 1) return 4;
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{4, 4};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  std::fputs(outcome(discard_partial(worktree_of(manager), "f.txt", hunks.front(), {1})).c_str(), stdout);
  return 0;
}

TEST_F(HunkStaging, AFailedDiscardWriteLeavesTheFileAsItWas) {
  repo.write("f.txt", "a\nb\nc\n");
  repo.commit_all("base");
  repo.write("f.txt", "a\nc\n");
  ASSERT_EQ(hunks("f.txt").size(), 1u);

  // In a helper process whose file-size limit makes every write of more than 4 bytes fail.
  platform::ProcessOptions options;
  options.env_set = {{"RUVO_HELPER_REPO", repo.path().string()}};
  const auto helper = ruvo::testing::run_helper("discard_with_small_file_limit", options);
  EXPECT_EQ(helper.status, 0) << helper.err;
  const std::string& reported = helper.out;
  EXPECT_EQ(reported, "Failed to write file: File too large (os error 27)");
  EXPECT_EQ(repo.read("f.txt"), "a\nc\n");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& item : fs::directory_iterator(repo.path())) ++entries;
  EXPECT_EQ(entries, 2u);  // .git and f.txt: no temporary file left behind
}

TEST(ReplaceFileContents, NewFilesGetTheDefaultPermissions) {
  TempDir dir;
  const mode_t mask = ::umask(022);
  auto written = replace_file_contents((dir / "new.txt").string(), "text\n");
  ::umask(mask);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(ruvo::testing::read_file(dir / "new.txt"), "text\n");
  EXPECT_EQ(permission_bits(dir / "new.txt"), 0644u);
  auto refused = replace_file_contents((dir / "missing" / "new.txt").string(), "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "No such file or directory (os error 2)");
}

TEST_F(HunkStaging, EntryModes) {
  repo.write("plain.txt", "a\n");
  repo.write("run.sh", "a\n");
  set_mode(repo.path() / "run.sh", 0755);
  repo.commit_all("base");

  // An existing index entry keeps its mode whatever the work tree says.
  repo.write("plain.txt", "a\nb\n");
  set_mode(repo.path() / "plain.txt", 0755);
  auto hunk = only_hunk("plain.txt");
  ASSERT_EQ(outcome(stage("plain.txt", hunk, all_changed(hunk))), "<success>");
  EXPECT_EQ(mode_of("plain.txt"), "100644");

  // Known only to HEAD: HEAD's mode, even for a work-tree file without the execute bit.
  repo.git({"rm", "-q", "--cached", "run.sh"});
  set_mode(repo.path() / "run.sh", 0644);
  auto staged = only_hunk("run.sh", true);
  ASSERT_TRUE(staged.is_deleted_file);
  ASSERT_EQ(outcome(unstage("run.sh", staged, all_changed(staged))), "<success>");
  EXPECT_EQ(mode_of("run.sh"), "100755");

  // Unknown to both: the execute bit decides, unless core.filemode is false.
  repo.write("tool", "x\n");
  set_mode(repo.path() / "tool", 0755);
  repo.write("doc", "x\n");
  auto tool = only_hunk("tool");
  ASSERT_EQ(outcome(stage("tool", tool, all_changed(tool))), "<success>");
  EXPECT_EQ(mode_of("tool"), "100755");
  auto doc = only_hunk("doc");
  ASSERT_EQ(outcome(stage("doc", doc, all_changed(doc))), "<success>");
  EXPECT_EQ(mode_of("doc"), "100644");

  repo.git({"config", "core.filemode", "false"});
  repo.write("tool2", "x\n");
  set_mode(repo.path() / "tool2", 0755);
  auto tool2 = only_hunk("tool2");
  ASSERT_EQ(outcome(stage("tool2", tool2, all_changed(tool2))), "<success>");
  EXPECT_EQ(mode_of("tool2"), "100644");
}

TEST_F(HunkStaging, Refusals) {
  repo.write("f.txt", "a\n");
  repo.write("latin1.txt", "caf\xe9\n");
  repo.write("mixed.txt", "a\nb\r\n");
  repo.write("sub/inner.txt", "a\n");
  ASSERT_EQ(::symlink("f.txt", (repo.path() / "link").c_str()), 0);
  repo.commit_all("base");

  // A symbolic link.
  fs::remove(repo.path() / "link");
  ASSERT_EQ(::symlink("latin1.txt", (repo.path() / "link").c_str()), 0);
  auto link = only_hunk("link");
  EXPECT_EQ(outcome(stage("link", link, all_changed(link))),
            "Line staging is unavailable for symbolic links; stage the file instead");
  EXPECT_EQ(outcome(discard("link", link, all_changed(link))), "Partial discard is only supported for regular files");

  // Text that is not UTF-8 in the index, then in the work tree.
  repo.write("latin1.txt", "caf\xe9\nmore\n");
  DiffHunk any;
  any.old_start = 1;
  any.old_lines = 1;
  any.new_start = 1;
  any.new_lines = 2;
  any.lines = {DiffLine{"context", "a\n"}, DiffLine{"add", "more\n"}};
  EXPECT_EQ(outcome(stage("latin1.txt", any, {1})),
            "Line-level staging is unavailable for files that are not valid UTF-8");
  repo.write("f.txt", "a\n\xff\n");
  EXPECT_EQ(outcome(stage("f.txt", any, {1})),
            "Failed to verify the file before staging: stream did not contain valid UTF-8");
  EXPECT_EQ(outcome(discard("f.txt", any, {1})), "Failed to read file: stream did not contain valid UTF-8");

  // Mixed line endings in the index, then in the work tree.
  EXPECT_EQ(outcome(stage("mixed.txt", any, {1})), kMixed);
  repo.write("f.txt", "a\r\nmore\n");
  EXPECT_EQ(outcome(stage("f.txt", any, {1})), kMixed);
  EXPECT_EQ(outcome(discard("f.txt", any, {1})), kMixed);

  // A directory where the file was; a symbolically linked parent folder.
  fs::remove(repo.path() / "f.txt");
  fs::create_directory(repo.path() / "f.txt");
  EXPECT_EQ(outcome(discard("f.txt", any, {1})), "Partial discard is only supported for regular files");
  fs::rename(repo.path() / "sub", repo.path() / "elsewhere");
  fs::create_directory_symlink("elsewhere", repo.path() / "sub");
  EXPECT_EQ(outcome(stage("sub/inner.txt", any, {1})), "File operations cannot traverse a symlinked directory");
  EXPECT_EQ(outcome(discard("sub/inner.txt", any, {1})), "File operations cannot traverse a symlinked directory");

  // Nothing was written by any of them.
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
}

// A FIFO nobody writes put in place of the file after its diff was shown: answered at once, with index.lock gone.
TEST_F(HunkStaging, AFifoInTheFilesPlaceIsRefusedWithoutWaiting) {
  repo.write("f.txt", "a\nb\n");
  repo.commit_all("base");
  repo.write("f.txt", "a\nX\nb\n");
  const DiffHunk hunk = only_hunk("f.txt");
  fs::remove(repo.path() / "f.txt");
  ASSERT_EQ(::mkfifo((repo.path() / "f.txt").c_str(), 0644), 0);

  const std::string refused = "Failed to verify the file before staging: the path is not a regular file";
  EXPECT_EQ(outcome(stage("f.txt", hunk, all_changed(hunk))), refused);
  EXPECT_EQ(outcome(stage("f.txt", hunk, {line_of(hunk, "X\n")})), refused);
  EXPECT_EQ(outcome(discard("f.txt", hunk, all_changed(hunk))), "Partial discard is only supported for regular files");
  EXPECT_FALSE(fs::exists(repo.path() / ".git" / "index.lock"));
  EXPECT_TRUE(index_matches_head("f.txt"));
}

TEST_F(HunkStaging, CutShortHunksAreRefused) {
  repo.write("f.txt", "a\nb\nc\n");
  repo.commit_all("base");
  repo.write("f.txt", "a\nX\nY\nc\n");
  auto hunk = only_hunk("f.txt");
  hunk.lines.pop_back();  // as a preview cut by its size limits would have it
  const std::string refusal = "This hunk's preview is incomplete; stage or discard the whole file instead";
  EXPECT_EQ(outcome(stage("f.txt", hunk, all_changed(hunk))), refusal);
  EXPECT_EQ(outcome(discard("f.txt", hunk, all_changed(hunk))), refusal);
  EXPECT_EQ(indexed("f.txt"), "a\nb\nc\n");
  EXPECT_EQ(repo.read("f.txt"), "a\nX\nY\nc\n");
  // Lines that are neither context nor changes do not count either way.
  hunk = only_hunk("f.txt");
  hunk.lines.push_back(DiffLine{"note", "anything\n"});
  EXPECT_EQ(outcome(stage("f.txt", hunk, {line_of(hunk, "X\n")})), "<success>");

  // A preview really cut by the diff's line limit: every line of the file changed, and only part of the new lines
  // made it into the hunk.
  std::string before;
  std::string after;
  for (int i = 0; i < 6000; ++i) {
    before += "old " + std::to_string(i) + "\n";
    after += "new " + std::to_string(i) + "\n";
  }
  repo.write("big.txt", before);
  repo.commit_all("big");
  repo.write("big.txt", after);
  auto files = get_working_diff(repo.workdir(), std::string("big.txt"), false);
  ASSERT_TRUE(files.has_value()) << files.error().display();
  ASSERT_EQ(files->size(), 1u);
  ASSERT_TRUE(files->front().preview_truncated);
  const auto& cut = files->front().hunks.front();
  EXPECT_EQ(outcome(stage("big.txt", cut, all_changed(cut))), refusal);
  EXPECT_EQ(outcome(discard("big.txt", cut, all_changed(cut))), refusal);
  EXPECT_EQ(indexed("big.txt"), before);
  EXPECT_EQ(repo.read("big.txt"), after);
}

TEST_F(HunkStaging, ConflictedPathsAreRefused) {
  repo.write("f.txt", "base\n");
  repo.commit_all("base");
  repo.git({"checkout", "-q", "-b", "other"});
  repo.write("f.txt", "theirs\n");
  repo.commit_all("theirs");
  repo.git({"checkout", "-q", "main"});
  repo.write("f.txt", "ours\n");
  repo.commit_all("ours");
  ASSERT_NE(repo.try_git({"merge", "-q", "other"}).status, 0);
  const auto conflict = repo.git({"ls-files", "-u"});
  ASSERT_NE(conflict, "");

  // Hunks that would fit: HEAD's version against the file with its conflict markers, and a staged change whose new
  // side is HEAD's version.
  DiffHunk markers;
  markers.old_start = 1;
  markers.old_lines = 1;
  markers.new_start = 1;
  markers.lines = {DiffLine{"del", "ours\n"}};
  const std::string worktree = repo.read("f.txt");
  for (size_t start = 0, end; (end = worktree.find('\n', start)) != std::string::npos; start = end + 1) {
    markers.lines.push_back(DiffLine{"add", worktree.substr(start, end - start + 1)});
    ++markers.new_lines;
  }
  DiffHunk staged;
  staged.old_start = 1;
  staged.old_lines = 1;
  staged.new_start = 1;
  staged.new_lines = 1;
  staged.lines = {DiffLine{"del", "older\n"}, DiffLine{"add", "ours\n"}};

  const std::string refusal = "Cannot stage lines of conflicted path 'f.txt'; resolve the conflict explicitly";
  EXPECT_EQ(outcome(unstage("f.txt", staged, all_changed(staged))), refusal);
  EXPECT_EQ(outcome(stage("f.txt", markers, all_changed(markers))), refusal);
  EXPECT_EQ(repo.git({"ls-files", "-u"}), conflict);
}

TEST_F(HunkStaging, BareRepositoriesAreRefused) {
  repo.write("f.txt", "a\n");
  repo.commit_all("base");
  repo.write("f.txt", "a\nb\n");
  auto hunk = only_hunk("f.txt");
  repo.git({"config", "core.bare", "true"});
  EXPECT_EQ(outcome(stage("f.txt", hunk, {1})), "Cannot stage in a bare repository");
  EXPECT_EQ(outcome(discard("f.txt", hunk, {1})), "Cannot discard in a bare repository");
}

TEST_F(HunkStaging, UnstagingNeverNeedsTheWorkTreeFile) {
  repo.write("f.txt", "a\n");
  repo.commit_all("base");
  repo.write("f.txt", "a\nb\n");
  repo.git({"add", "f.txt"});
  auto staged = only_hunk("f.txt", true);
  fs::remove(repo.path() / "f.txt");
  ASSERT_EQ(outcome(unstage("f.txt", staged, all_changed(staged))), "<success>");
  EXPECT_TRUE(index_matches_head("f.txt"));
  ASSERT_EQ(::symlink("elsewhere", (repo.path() / "f.txt").c_str()), 0);
  repo.write("g.txt", "x\n");
  repo.git({"add", "g.txt"});
  auto added = only_hunk("g.txt", true);
  fs::remove(repo.path() / "g.txt");
  ASSERT_EQ(outcome(unstage("g.txt", added, all_changed(added))), "<success>");
  EXPECT_EQ(entry("g.txt"), "");
}

TEST(HunkOperationOrder, PathChecksComeFirstAndAnEmptySelectionChecksNothing) {
  DiffHunk hunk;
  hunk.new_lines = 1;
  hunk.lines = {DiffLine{"add", "x\n"}};
  TestRepo repo;
  const std::string worktree = repo.workdir();
  EXPECT_EQ(outcome(stage_partial(worktree, "../x", hunk, {0}, false)), "Path must stay inside the repository worktree");
  EXPECT_EQ(outcome(discard_partial(worktree, "../x", hunk, {0})), "Path must stay inside the repository worktree");
  EXPECT_EQ(outcome(discard_partial(worktree, ".git/config", hunk, {0})),
            "Git metadata paths cannot be changed through file operations");
  // Nothing chosen: nothing is checked at all.
  EXPECT_EQ(outcome(stage_partial(worktree, "../x", hunk, {}, false)), "<success>");
  EXPECT_EQ(outcome(discard_partial(worktree, "../x", hunk, {})), "<success>");
}

}  // namespace
}  // namespace ruvo::git
