// Staging beside another Git program: a `git add` / `git commit` loop runs in its own process while the staging
// commands change the same index. Nothing the other program staged may be lost, and the repository stays sound.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "git/integrate/conflict_sides.hpp"
#include "open_project_fixture.hpp"
#include "platform/process.hpp"
#include "support/test_env.hpp"

namespace ruvo::testing {
namespace {

// Adds `count` new files one `git add` at a time (retrying while our index.lock is held), committing every tenth
// through plumbing: `git commit` reads the index before it takes index.lock, so a stage made in between would be
// undone by git itself, whoever made it.
std::string add_loop_script(int count) {
  return fmt::format(
      "i=0\n"
      "while [ $i -lt {0} ]; do\n"
      "  echo \"external $i\" > ext_$i.txt\n"
      "  n=0; until git add ext_$i.txt 2>/dev/null; do n=$((n+1)); [ $n -gt 2000 ] && exit 3; done\n"
      "  if [ $((i % 10)) -eq 9 ]; then\n"
      "    n=0; until t=$(git write-tree 2>/dev/null); do n=$((n+1)); [ $n -gt 2000 ] && exit 4; done\n"
      "    c=$(git commit-tree $t -p HEAD -m \"external $i\") && git update-ref HEAD $c || exit 5\n"
      "  fi\n"
      "  i=$((i+1))\n"
      "done\n",
      count);
}

// As add_loop_script, for a HEAD that switches branches under it: the commit moves the branch HEAD names only while
// it still names the parent read before (else it is made again on the new tip), so no commit of the loop is lost to
// its own race with a checkout.
std::string add_commit_loop_script(int count) {
  return fmt::format(
      "i=0\n"
      "while [ $i -lt {0} ]; do\n"
      "  echo \"external $i\" > ext_$i.txt\n"
      "  n=0; until git add ext_$i.txt 2>/dev/null; do n=$((n+1)); [ $n -gt 2000 ] && exit 3; done\n"
      "  if [ $((i % 5)) -eq 4 ]; then\n"
      "    n=0\n"
      "    until p=$(git rev-parse -q --verify HEAD) && t=$(git write-tree 2>/dev/null) &&\n"
      "          c=$(git commit-tree $t -p $p -m \"external $i\") && git update-ref HEAD $c $p 2>/dev/null; do\n"
      "      n=$((n+1)); [ $n -gt 2000 ] && exit 4\n"
      "    done\n"
      "  fi\n"
      "  i=$((i+1))\n"
      "done\n",
      count);
}

// Runs `script` with sh in the repository, its output discarded.
ruvo::Result<platform::ChildProcess, std::error_code> spawn_script(const TestRepo& repo, const std::string& script) {
  platform::ProcessOptions options;
  options.program = "sh";
  options.args = {"-c", script};
  options.cwd = repo.path().string();
  options.stdout_mode = platform::StreamMode::null_device;
  options.stderr_mode = platform::StreamMode::null_device;
  return platform::spawn_process(options);
}

// The external files whose `git add` succeeded (all of them: the loop retries) that are neither in the index nor in
// any commit a reference reaches.
std::vector<int> lost_external_adds(const TestRepo& repo, int count) {
  const std::string kept = "\n" + repo.git({"ls-files"}) + repo.git({"log", "--all", "--format=", "--name-only"});
  std::vector<int> lost;
  for (int i = 0; i < count; ++i) {
    if (kept.find(fmt::format("\next_{}.txt\n", i)) == std::string::npos) lost.push_back(i);
  }
  return lost;
}

Json first_hunk(const OpenProject& project, const std::string& path, bool staged) {
  auto files = project.call("get_working_diff", Json{{"staged", staged}, {"path", path}});
  if (!files || files->empty() || (*files)[0]["hunks"].empty()) return Json();
  return (*files)[0]["hunks"][0];
}

TEST(IndexWriters, ExternalAddsSurviveConcurrentStaging) {
  TestRepo repo;
  repo.write("mine.txt", "one\n");
  repo.write("hunk.txt", "a\nb\nc\n");
  repo.commit_all("base");
  OpenProject project(repo);

  constexpr int kExternalAdds = 80;
  auto child = spawn_script(repo, add_loop_script(kExternalAdds));
  ASSERT_TRUE(child.has_value()) << child.error().message();

  // Our own changes, staged and unstaged in turn for as long as the other program runs.
  int rounds = 0;
  std::string failure;
  std::optional<platform::ExitStatus> ended;
  while (!ended && failure.empty()) {
    repo.write("mine.txt", fmt::format("round {}\n", rounds));
    for (const char* command : {"stage_files", "unstage_files", "stage_files"}) {
      auto answer = project.call(command, Json{{"paths", {"mine.txt"}}});
      if (!answer) failure = fmt::format("{}: {}", command, answer.error());
    }
    repo.write("hunk.txt", fmt::format("a\nb {}\nc\n", rounds));
    if (Json hunk = first_hunk(project, "hunk.txt", false); !hunk.is_null()) {
      auto answer = project.call("stage_hunk", Json{{"path", "hunk.txt"}, {"hunk", hunk}, {"isStaged", false}});
      if (!answer) failure = "stage_hunk: " + answer.error();
    }
    ++rounds;
    auto polled = child->try_wait();
    ASSERT_TRUE(polled.has_value()) << polled.error().message();
    ended = *polled;
  }
  if (!ended) {
    auto waited = child->wait();
    ASSERT_TRUE(waited.has_value());
    ended = waited->status;
  }
  EXPECT_EQ(ended->code, 0);
  EXPECT_EQ(failure, "");
  EXPECT_GT(rounds, 0);

  // Every external add is in the index, and the last of our own changes too.
  const std::string listed = repo.git({"ls-files"});
  for (int i = 0; i < kExternalAdds; ++i) {
    EXPECT_NE(listed.find(fmt::format("ext_{}.txt\n", i)), std::string::npos) << "lost ext_" << i;
  }
  EXPECT_EQ(repo.git({"show", ":mine.txt"}), fmt::format("round {}\n", rounds - 1));
  EXPECT_EQ(repo.git({"show", ":hunk.txt"}), fmt::format("a\nb {}\nc\n", rounds - 1));
  EXPECT_EQ(repo.try_git({"fsck", "--no-progress"}).status, 0);
  // Our status and git's agree on the final index: nothing left unstaged, the same staged paths.
  EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=no"}).find(" M"), std::string::npos);
  auto status = project.call("get_status", Json::object());
  ASSERT_TRUE(status.has_value()) << status.error();
  std::string ours;
  for (const auto& entry : *status) ours += entry.dump() + "\n";
  EXPECT_EQ(ours.find("ext_"), std::string::npos) << ours;  // every external file is committed or staged as added
}

}  // namespace
}  // namespace ruvo::testing

namespace ruvo::testing {
namespace {

TEST(IndexWriters, ExternalAddsSurviveBranchSwitches) {
  TestRepo repo;
  repo.write("shared.txt", "base\n");
  repo.commit_all("base");
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.write("feature.txt", "feature\n");
  repo.commit_all("feature");
  repo.git({"checkout", "-q", "main"});
  OpenProject project(repo);

  constexpr int kExternalAdds = 60;
  auto child = spawn_script(repo, add_commit_loop_script(kExternalAdds));
  ASSERT_TRUE(child.has_value()) << child.error().message();

  // Back and forth between the branches for as long as the other program runs. A checkout may be refused while the
  // other program's commit moves HEAD under it; one that succeeds must keep what was staged.
  int switched = 0;
  std::optional<platform::ExitStatus> ended;
  for (int round = 0; !ended; ++round) {
    const char* branch = round % 2 == 0 ? "feature" : "main";
    if (project.call("checkout_branch", Json{{"branchName", branch}})) ++switched;
    // Room for the other program between two checkouts, each of which holds index.lock while it runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto polled = child->try_wait();
    ASSERT_TRUE(polled.has_value()) << polled.error().message();
    ended = *polled;
  }
  EXPECT_EQ(ended->code, 0);
  EXPECT_GT(switched, 0);
  RecordProperty("checkouts", switched);

  EXPECT_EQ(lost_external_adds(repo, kExternalAdds), std::vector<int>{});
  EXPECT_EQ(repo.try_git({"fsck", "--no-progress"}).status, 0);
}

}  // namespace
}  // namespace ruvo::testing

namespace ruvo::testing {
namespace {

// `count` new files, one `git add` each (retrying while index.lock is held), nothing committed; "started" appears
// once the first add is in.
std::string add_only_loop_script(int count) {
  return fmt::format(
      "i=0\n"
      "while [ $i -lt {0} ]; do\n"
      "  echo \"external $i\" > ext_$i.txt\n"
      "  n=0; until git add ext_$i.txt 2>/dev/null; do n=$((n+1)); [ $n -gt 2000 ] && exit 3; done\n"
      "  [ $i -eq 0 ] && : > started\n"
      "  i=$((i+1))\n"
      "done\n",
      count);
}

// A merge stopped with `files` conflicted paths c_<n>.txt.
void conflict_many(const TestRepo& repo, int files) {
  for (int i = 0; i < files; ++i) repo.write(fmt::format("c_{}.txt", i), "base\n");
  repo.write(".gitignore", "started\n");
  repo.commit_all("base");
  repo.git({"checkout", "-q", "-b", "clash"});
  for (int i = 0; i < files; ++i) repo.write(fmt::format("c_{}.txt", i), "clash\n");
  repo.commit_all("clash");
  repo.git({"checkout", "-q", "main"});
  for (int i = 0; i < files; ++i) repo.write(fmt::format("c_{}.txt", i), "main\n");
  repo.commit_all("main");
  ASSERT_EQ(repo.try_git({"merge", "-q", "clash"}).status, 1);
}

// Each conflicted path is resolved by `resolve` while the add loop runs; answers the adds missing from the index.
// git's own resolution beside the same loop is the control: it loses nothing.
TEST(IndexWriters, ExternalAddsSurviveConflictResolution) {
  constexpr int kConflicts = 80;
  constexpr int kExternalAdds = 300;
  struct Case {
    const char* who;
    std::function<std::string(const TestRepo&, const std::string&)> resolve;  // "" or what went wrong
  };
  const Case cases[] = {
      {"git alone",
       [](const TestRepo& repo, const std::string& path) -> std::string {
         // Retried while the loop holds index.lock, as the loop retries while git holds it.
         for (int n = 0; n < 2000; ++n) {
           if (repo.try_git({"checkout", "--theirs", "--", path}).status == 0 &&
               repo.try_git({"add", "--", path}).status == 0) {
             return "";
           }
         }
         return "git kept failing on " + path;
       }},
      {"resolve_conflict_side",
       [](const TestRepo& repo, const std::string& path) -> std::string {
         auto resolved = git::resolve_conflict_side(repo.path().string(), path, "theirs");
         return resolved ? "" : resolved.error().display();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    TestRepo repo;
    conflict_many(repo, kConflicts);

    auto child = spawn_script(repo, add_only_loop_script(kExternalAdds));
    ASSERT_TRUE(child.has_value()) << child.error().message();

    // The resolutions start once the loop is adding.
    std::optional<platform::ExitStatus> ended;
    while (!ended && !fs::exists(repo.path() / "started")) {
      auto polled = child->try_wait();
      ASSERT_TRUE(polled.has_value()) << polled.error().message();
      ended = *polled;
      std::this_thread::yield();
    }
    std::string failure;
    for (int i = 0; i < kConflicts && failure.empty(); ++i) failure = c.resolve(repo, fmt::format("c_{}.txt", i));
    auto waited = child->wait();
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(waited->status.code, 0);
    EXPECT_EQ(failure, "");

    EXPECT_EQ(lost_external_adds(repo, kExternalAdds), std::vector<int>{});
    EXPECT_EQ(repo.git({"ls-files", "-u"}), "");
    EXPECT_EQ(repo.git({"show", ":c_0.txt"}), "clash\n");
  }
}

}  // namespace
}  // namespace ruvo::testing
