// Reference files a hostile repository controls (loose refs, packed-refs, reflogs) that are FIFOs or devices, also
// through a link, are refused with a sentence before libgit2 or git opens them, as the other record files are: no
// reader waits for a writer that never comes, and the writes sent meanwhile answer. git alone, on the same shape,
// stages and commits where it reads none of them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>

#include "open_project_fixture.hpp"
#include "support/fifo_test_support.hpp"

namespace ruvo::testing {
namespace {

namespace fs = std::filesystem;

// What each command answers: "ok", or its error sentence.
using Answers = std::map<std::string, std::string>;

struct Case {
  const char* shape;
  std::function<void(const TestRepo&, const fs::path& fifo)> make;
  std::string refused;  // the sentence
  Answers expected;     // besides get_branches and get_commit_graph, which read every reference
  bool git_commits;     // git alone commits beside it
  std::string fifo_in_git = {};  // the special file when it is a FIFO itself, relative to the Git directory
};

void link_to(const TestRepo& repo, const std::string& name, const fs::path& target) {
  fs::create_directories((repo.path() / ".git" / name).parent_path());
  fs::create_symlink(target, repo.path() / ".git" / name);
}

void fifo_at(const TestRepo& repo, const std::string& name) {
  const fs::path path = repo.path() / ".git" / name;
  fs::create_directories(path.parent_path());
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
}

std::string outcome_of(const commands::JsonResult& answer) { return answer ? "ok" : answer.error(); }

TEST(RefFiles, SpecialReferenceFilesAreRefusedAndHoldUpNoWrite) {
  const Answers all_ok = {{"get_status", "ok"}, {"stage_files", "ok"}, {"commit", "ok"}, {"get_reflog", "ok"}};
  const std::string packed = "packed-refs is not a regular file";
  const std::vector<Case> cases = {
      {"a loose branch linked to a FIFO", [](const TestRepo& repo, const fs::path& fifo) {
         link_to(repo, "refs/heads/stuck", fifo);
       }, "refs/heads/stuck is not a regular file", all_ok, true},
      {"a loose branch that is a FIFO", [](const TestRepo& repo, const fs::path&) { fifo_at(repo, "refs/heads/stuck"); },
       "refs/heads/stuck is not a regular file", all_ok, true, "refs/heads/stuck"},
      {"a remote-tracking branch linked to a device", [](const TestRepo& repo, const fs::path&) {
         link_to(repo, "refs/remotes/origin/stuck", "/dev/null");
       }, "refs/remotes/origin/stuck is not a regular file", all_ok, true},
      // git waits on it in every read of a reference, its commit's included.
      {"packed-refs a FIFO", [](const TestRepo& repo, const fs::path&) { fifo_at(repo, "packed-refs"); }, packed,
       {{"get_status", packed}, {"stage_files", "ok"}, {"commit", packed}, {"get_reflog", "ok"}}, false, "packed-refs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    TempDir outside;
    const fs::path outside_fifo = outside / "fifo";
    ASSERT_EQ(::mkfifo(outside_fifo.c_str(), 0644), 0);
    auto prepare = [&](const TestRepo& repo) {
      repo.write("a.txt", "one\n");
      repo.commit_all("one");
      repo.write("a.txt", "two\n");
      c.make(repo, outside_fifo);
    };

    TestRepo git_alone;
    prepare(git_alone);
    git_alone.git({"add", "a.txt"});
    if (c.git_commits) git_alone.git({"commit", "-q", "-m", "two"});

    TestRepo repo;
    prepare(repo);
    // The FIFO a reader would wait on: the one in the Git directory, else the one outside that a link names.
    const fs::path fifo = c.fifo_in_git.empty() ? outside_fifo : repo.path() / ".git" / c.fifo_in_git;
    OpenProject project(repo);
    // A listing sent first; the writes go while it would wait.
    auto branches = std::async(std::launch::async, [&] {
      return answered(fifo, [&] { return project.call("get_branches", Json::object()); });
    });
    Answers answers;
    answers["stage_files"] =
        outcome_of(answered(fifo, [&] { return project.call("stage_files", Json{{"paths", {"a.txt"}}}); }));
    answers["commit"] = outcome_of(answered(fifo, [&] { return project.call("commit", Json{{"message", "two"}}); }));
    answers["get_status"] = outcome_of(answered(fifo, [&] { return project.call("get_status", Json::object()); }));
    answers["get_reflog"] = outcome_of(answered(fifo, [&] { return project.call("get_reflog", Json::object()); }));
    EXPECT_EQ(answers, c.expected);
    EXPECT_EQ(outcome_of(branches.get()), c.refused);
    EXPECT_EQ(outcome_of(answered(fifo, [&] { return project.call("get_commit_graph", Json::object()); })), c.refused);
    if (c.expected.at("commit") == "ok") {
      EXPECT_EQ(repo.git({"log", "-1", "--format=%T"}), git_alone.git({"log", "-1", "--format=%T"}));
    }
  }
}

// A reflog that is a FIFO is refused where libgit2 reads or appends to it; a branch whose own log is a plain file
// is still created, HEAD's log untouched.
TEST(RefFiles, SpecialReflogsAreRefusedWhereTheyAreReadOrWritten) {
  TempDir outside;
  const fs::path fifo = outside / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  TestRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("one");
  fs::remove(repo.path() / ".git/logs/HEAD");
  fs::create_symlink(fifo, repo.path() / ".git/logs/HEAD");
  fs::create_directories(repo.path() / ".git/logs/refs/heads");
  const fs::path branch_log = repo.path() / ".git/logs/refs/heads/logged";
  ASSERT_EQ(::mkfifo(branch_log.c_str(), 0644), 0);

  OpenProject project(repo);
  EXPECT_EQ(outcome_of(answered(fifo, [&] { return project.call("get_reflog", Json::object()); })),
            "logs/HEAD is not a regular file");
  EXPECT_EQ(outcome_of(answered(branch_log, [&] {
              return project.call("create_branch", Json{{"branchName", "logged"}});
            })),
            "logs/refs/heads/logged is not a regular file");
  EXPECT_EQ(outcome_of(answered(fifo, [&] { return project.call("create_branch", Json{{"branchName", "plain"}}); })),
            "ok");
  EXPECT_EQ(repo.git({"rev-parse", "plain"}), repo.git({"rev-parse", "main"}));
  EXPECT_EQ(outcome_of(project.call("get_branches", Json::object())), "ok");
}

}  // namespace
}  // namespace ruvo::testing
