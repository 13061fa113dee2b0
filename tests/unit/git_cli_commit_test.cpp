// Commits made by git for the integration operations: the exact command line and author date git receives (seen by
// the recording fake git first on PATH), git's own outcomes with real git, and the integration preflight.
#include "git/integrate/git_cli_commit.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "git/git_manager.hpp"
#include "git/integrate/integration.hpp"
#include "support/fake_git.hpp"
#include "support/scoped_environment.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::make_executable;
using ruvo::testing::ScopedEnvironment;
using ruvo::testing::TempDir;
using ruvo::testing::TestRepo;
using ruvo::testing::trimmed;
using ::testing::ElementsAreArray;
namespace fs = std::filesystem;

// Each case edits a request that starts with the message "msg", runs it, and then compares what
// the fake git recorded: the arguments after the fixed prefix, and GIT_AUTHOR_DATE. The fake
// answers in place of git, so the work tree can be an empty folder that is no repository.
TEST(GitCliCommit, CommandLineAndAuthorDateAreExactlyWhatGitReceives) {
  TempDir worktree;
  struct Case {
    const char* name;
    std::function<void(GitCliCommit&)> set;
    std::vector<std::string> args;  // after "-C", the work tree
    std::optional<std::string> date;
  };
  // The offset is in minutes east of UTC, while git wants hours and minutes: 330 is 5 h 30 min and
  // becomes +0530, -90 becomes -0130 and -480 becomes -0800.
  const auto author = [](std::int64_t time, std::int32_t offset) {
    return CommitAuthor{"Ann", "ann@example.org", time, offset};
  };
  // The identity travels as an --author argument and the date through the environment, so a case
  // without an author expects no variable at all. A name or e-mail that is not valid UTF-8 is
  // expected as an empty string, with the other half kept. A message that begins with a dash stays
  // one argument after -m, so git cannot take it for options.
  const std::vector<Case> cases = {
      {"plain", [](GitCliCommit&) {}, {"commit", "-m", "msg"}, std::nullopt},
      {"amend", [](GitCliCommit& r) { r.amend = true; }, {"commit", "-m", "msg", "--amend"}, std::nullopt},
      {"author east of UTC", [&](GitCliCommit& r) { r.author = author(1700000000, 330); },
       {"commit", "-m", "msg", "--author=Ann <ann@example.org>"}, "@1700000000 +0530"},
      {"author west of UTC", [&](GitCliCommit& r) { r.author = author(1700000000, -90); },
       {"commit", "-m", "msg", "--author=Ann <ann@example.org>"}, "@1700000000 -0130"},
      {"author at UTC", [&](GitCliCommit& r) { r.author = author(1700000000, 0); },
       {"commit", "-m", "msg", "--author=Ann <ann@example.org>"}, "@1700000000 +0000"},
      {"author eight hours west, before the epoch", [&](GitCliCommit& r) { r.author = author(-86400, -480); },
       {"commit", "-m", "msg", "--author=Ann <ann@example.org>"}, "@-86400 -0800"},
      {"amend with an author", [&](GitCliCommit& r) { r.amend = true; r.author = author(5, 60); },
       {"commit", "-m", "msg", "--amend", "--author=Ann <ann@example.org>"}, "@5 +0100"},
      {"name not UTF-8", [&](GitCliCommit& r) { r.author = CommitAuthor{"An\xff", "ann@example.org", 1, 0}; },
       {"commit", "-m", "msg", "--author= <ann@example.org>"}, "@1 +0000"},
      {"e-mail not UTF-8", [&](GitCliCommit& r) { r.author = CommitAuthor{"Ann", "a\xc3@example.org", 1, 0}; },
       {"commit", "-m", "msg", "--author=Ann <>"}, "@1 +0000"},
      {"message with paragraphs, quotes and a leading dash",
       [](GitCliCommit& r) { r.message = "-s \"quoted\" 'single'\n\nsecond paragraph\n\n--amend\n"; },
       {"commit", "-m", "-s \"quoted\" 'single'\n\nsecond paragraph\n\n--amend\n"}, std::nullopt},
      {"a message taken from an existing commit", [](GitCliCommit& r) { r.message = ""; r.allow_empty_message = true; },
       {"commit", "-m", "", "--allow-empty-message"}, std::nullopt},
  };

  ScopedEnvironment no_date("GIT_AUTHOR_DATE", std::nullopt);  // the test program fixes one for real git
  ruvo::testing::RecordingGit::Behaviour records_date;
  records_date.recorded_env = {"GIT_AUTHOR_DATE"};
  ruvo::testing::FakeGitOnPath fake(records_date);
  for (const auto& c : cases) {
    // A fresh request per case keeps an amend flag or author from leaking into the next one.
    GitCliCommit request;
    request.worktree = worktree.path().string();
    request.message = "msg";
    // Deferred, so the last call is the commit (the maintenance's own start is checked below).
    request.defer_auto_maintenance = true;
    // Runs after the defaults are filled in, so a case can replace the message, as the last two
    // do.
    c.set(request);
    ASSERT_TRUE(commit_with_git_cli(request).has_value()) << c.name;
    // git runs no maintenance inside any commit.
    std::vector<std::string> expected{"-C", worktree.path().string(), "-c", "maintenance.auto=false"};
    // The prefix comes first because -C and -c are options of git itself and must stand before the
    // subcommand.
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_THAT(fake.git().last_args(), ElementsAreArray(expected)) << c.name;
    // Both sides are optional, so a case with no date passes only if the variable was absent, not
    // merely empty.
    EXPECT_EQ(fake.git().last_env("GIT_AUTHOR_DATE"), c.date) << c.name;
  }
}

// Not deferred, the maintenance is started once the commit is made, detached from the command.
TEST(GitCliCommit, ACommitStartsGitsMaintenanceAfterwards) {
  TempDir worktree;
  ruvo::testing::FakeGitOnPath fake;
  GitCliCommit request;
  request.worktree = worktree.path().string();
  request.message = "msg";
  ASSERT_TRUE(commit_with_git_cli(request).has_value());
  // The maintenance runs apart from the commit call, so without this wait the list of calls could
  // be read before its commands are recorded.
  wait_for_detached_git();
  const std::string dir = worktree.path().string();
  // The whole list is compared, so order counts and one extra git call fails the test: the commit
  // with maintenance switched off, the question whether the user has set maintenance.auto, then
  // the run itself.
  EXPECT_EQ(fake.git().calls(),
            (std::vector<std::vector<std::string>>{
                {"-C", dir, "-c", "maintenance.auto=false", "commit", "-m", "msg"},
                {"-C", dir, "config", "--type=bool", "--get", "maintenance.auto"},
                {"-C", dir, "maintenance", "run", "--auto", "--quiet"}}));
}

// With --date=raw, %ad prints the seconds and the offset as stored, such as "1600000000 -0300", so
// the check does not depend on the local time zone.
std::string log_line(const TestRepo& repo, const std::string& format) {
  return trimmed(repo.git({"log", "-1", "--format=" + format, "--date=raw"}));
}

// One repository and one request pass through all the stages, and each stage builds on the one
// before: the change staged for the hook stays staged through both refusals and ends up in the
// amended commit. Steps cannot be reordered freely.
TEST(GitCliCommit, RealGitOutcomes) {
  TestRepo repo;
  repo.write("a.txt", "1\n");
  repo.git({"add", "a.txt"});
  // An author and date set by hand let the amend at the end show that they were kept and not
  // filled in anew.
  repo.git({"commit", "-q", "-m", "first", "--author=Orig <orig@example.org>", "--date=@1600000000 -0300"});
  GitCliCommit request;
  request.worktree = repo.path().string();
  request.message = "again";

  // Nothing staged: git explains on standard output and leaves standard error empty.
  const auto by_git = repo.try_git({"commit", "-m", "again"});
  ASSERT_NE(by_git.status, 0);
  // Checks the premise of this stage: with standard error empty, the text expected below can only
  // come from standard output.
  ASSERT_EQ(by_git.err, "");
  auto nothing = commit_with_git_cli(request);
  ASSERT_FALSE(nothing.has_value());
  // Comparing with git's own output keeps the test free of git's exact wording.
  EXPECT_EQ(nothing.error().display(), trimmed(by_git.out));

  // A refusing hook's words are the error; a hook that says nothing leaves git's fallback sentence.
  const auto hook = repo.path() / ".git/hooks/pre-commit";
  repo.write("a.txt", "2\n");
  repo.git({"add", "a.txt"});
  make_executable(hook, "#!/bin/sh\necho 'pre-commit: no tabs allowed' >&2\nexit 1\n");
  auto refused = commit_with_git_cli(request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "pre-commit: no tabs allowed");
  make_executable(hook, "#!/bin/sh\nexit 1\n");
  auto silent = commit_with_git_cli(request);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().display(), "Git command failed");
  // An amend runs the pre-commit hook too, so it has to go before the next stage.
  fs::remove(hook);
  // Neither refusal may leave a commit behind.
  EXPECT_EQ(log_line(repo, "%s"), "first");

  // An amend without an author replaces the message and keeps the amended commit's author and date.
  request.amend = true;
  request.message = "first, amended\n\nwith a body";
  ASSERT_TRUE(commit_with_git_cli(request).has_value());
  EXPECT_EQ(log_line(repo, "%an|%ae|%ad|%B"), "Orig|orig@example.org|1600000000 -0300|first, amended\n\nwith a body");
  // Still one commit, so the amend replaced it and did not add a second.
  EXPECT_EQ(repo.git({"rev-list", "--count", "HEAD"}), "1\n");
  EXPECT_EQ(repo.git({"show", "HEAD:a.txt"}), "2\n");
}

// Each case gets its own repository, because the changes it prepares would make the next one
// dirty. The conflicted merge also leaves a.txt changed in the work tree, so getting the conflict
// message there shows that conflicts are looked for before other changes.
TEST(IntegrationPreflight, RefusesConflictsFirstThenAnyChangeButIgnoresIgnoredFiles) {
  struct Case {
    const char* name;
    std::function<void(const TestRepo&)> prepare;
    const char* expected;  // nullptr: passes
  };
  constexpr const char* kDirty = "Cannot integrate changes: working tree, index, or untracked files have changes";
  constexpr const char* kConflicts =
      "Cannot integrate changes while the index has unresolved conflicts. Resolve them or abort the current "
      "operation first.";
  const std::vector<Case> cases = {
      {"clean", [](const TestRepo&) {}, nullptr},
      {"only ignored files", [](const TestRepo& r) { r.write("build/out.o", "x"); r.write("debug.log", "x"); }, nullptr},
      {"one untracked file", [](const TestRepo& r) { r.write("new.txt", "x"); }, kDirty},
      {"one staged change", [](const TestRepo& r) { r.write("a.txt", "staged\n"); r.git({"add", "a.txt"}); }, kDirty},
      {"one unstaged change", [](const TestRepo& r) { r.write("a.txt", "changed\n"); }, kDirty},
      {"a conflicted merge",
       [](const TestRepo& r) {
         // Both branches change the only line of a.txt, starting from the same base commit, so git
         // cannot merge them by itself.
         r.git({"checkout", "-q", "-b", "side"});
         r.write("a.txt", "side\n");
         r.commit_all("side");
         r.git({"checkout", "-q", "main"});
         r.write("a.txt", "main\n");
         r.commit_all("main");
         EXPECT_NE(r.try_git({"merge", "side"}).status, 0);
       },
       kConflicts},
  };
  for (const auto& c : cases) {
    TestRepo repo;
    // Committed together with a.txt. Left untracked, this file would itself make every case dirty,
    // the clean one included.
    repo.write(".gitignore", "build/\n*.log\n");
    repo.write("a.txt", "base\n");
    repo.commit_all("base");
    c.prepare(repo);
    auto opened = open_repo(repo.path().string());
    ASSERT_TRUE(opened.has_value()) << c.name;
    auto ready = ensure_ready_to_integrate(opened->get());
    if (c.expected == nullptr) {
      // GoogleTest evaluates the streamed part only when the check fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(ready.has_value()) << c.name << ": " << ready.error().display();
    } else {
      ASSERT_FALSE(ready.has_value()) << c.name;
      EXPECT_EQ(ready.error().display(), c.expected) << c.name;
    }
  }
}

// The conflict is made by a separate git process while the handle is already open, so the second
// check passes only if the index is read again from disk.
TEST(IntegrationPreflight, SeesWhatAGitChildDidOnTheSameRepositoryHandle) {
  TestRepo repo;
  repo.write("a.txt", "base\n");
  repo.commit_all("base");
  repo.git({"checkout", "-q", "-b", "side"});
  repo.write("a.txt", "side\n");
  repo.commit_all("side");
  repo.git({"checkout", "-q", "main"});
  repo.write("a.txt", "main\n");
  repo.commit_all("main");

  auto opened = open_repo(repo.path().string());
  ASSERT_TRUE(opened.has_value());
  // This first call matters: without it the handle would have no earlier index to hold on to, and
  // the test would prove nothing about stale data.
  ASSERT_TRUE(ensure_ready_to_integrate(opened->get()).has_value());  // the handle now holds the clean index
  EXPECT_NE(repo.try_git({"merge", "side"}).status, 0);
  auto ready = ensure_ready_to_integrate(opened->get());
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error().display(),
            "Cannot integrate changes while the index has unresolved conflicts. Resolve them or abort the current "
            "operation first.");
}

}  // namespace
}  // namespace ruvo::git
