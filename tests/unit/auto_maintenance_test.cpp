// git's automatic maintenance around the git commands the program runs for conflicts and pulls: git alone runs it
// inside the command (where a kill of the program would cut it short); the program's run of the same command runs
// none inside and starts it afterwards, detached. Seen through git's own trace of every git it starts.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "git/git_manager.hpp"
#include "git/git_runner.hpp"
#include "git/integrate/conflict_operation.hpp"
#include "git/transfer/pull.hpp"
#include "support/scoped_environment.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::ScopedEnvironment;
using ruvo::testing::TempDir;
using ruvo::testing::TestRepo;
using ruvo::testing::trimmed;

// root: f.txt "base"; feature sets it to "one", main to "main". HEAD on feature.
void diverge(const TestRepo& repo) {
  repo.write("f.txt", "base\n");
  repo.commit_all("root");
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.write("f.txt", "one\n");
  repo.commit_all("one");
  repo.git({"checkout", "-q", "main"});
  repo.write("f.txt", "main\n");
  repo.commit_all("main");
  repo.git({"checkout", "-q", "feature"});
}

// git stopped at the conflict of f.txt by `args`; with `resolve`, the file is resolved and staged.
void stop_at_conflict(const TestRepo& repo, const std::vector<std::string>& args, bool resolve) {
  diverge(repo);
  ASSERT_NE(repo.try_git(args).status, 0);
  if (!resolve) return;
  repo.write("f.txt", "resolved\n");
  repo.git({"add", "f.txt"});
}

// main gains u.txt; feature (HEAD) holds an octopus merge of two branches, which a rebase keeping merges remakes by
// running `git commit`.
void octopus_behind_main(const TestRepo& repo) {
  repo.write("b.txt", "base\n");
  repo.commit_all("root");
  for (const char* side : {"x", "y"}) {
    repo.git({"checkout", "-q", "-b", side, "main"});
    repo.write(std::string(side) + ".txt", std::string(side) + "\n");
    repo.commit_all(side);
  }
  repo.git({"checkout", "-q", "-b", "feature", "main"});
  repo.git({"merge", "-q", "--no-edit", "x", "y"});
  repo.git({"checkout", "-q", "main"});
  repo.write("u.txt", "u\n");
  repo.commit_all("up");
  repo.git({"checkout", "-q", "feature"});
}

struct Case {
  const char* name;
  std::function<void(const TestRepo&)> prepare;
  std::vector<std::string> by_git;  // the same step by git alone
  std::function<bool(const std::string& worktree)> by_program;
};

// The git programs a trace file saw started by another git ("run_command: git maintenance ...").
bool started_inside(const std::string& trace, const std::string& command) {
  return trace.find("run_command: git " + command) != std::string::npos;
}

TEST(AutoMaintenance, RunsAfterwardsDetachedWhereGitRunsItInsideTheCommand) {
  const auto conflict = [](std::vector<std::string> args, bool resolve) {
    return [args, resolve](const TestRepo& repo) { stop_at_conflict(repo, args, resolve); };
  };
  const auto continued = [](const std::string& worktree) { return continue_conflict_operation(worktree).has_value(); };
  const auto aborted = [](const std::string& worktree) { return abort_conflict_operation(worktree).has_value(); };
  const std::vector<Case> cases = {
      {"rebase continue", conflict({"rebase", "main"}, true), {"-c", "core.editor=:", "rebase", "--continue"},
       continued},
      {"rebase abort", conflict({"rebase", "main"}, false), {"rebase", "--abort"}, aborted},
      {"merge continue", conflict({"merge", "main"}, true), {"-c", "core.editor=:", "merge", "--continue"}, continued},
      {"cherry-pick continue", conflict({"cherry-pick", "main"}, true),
       {"-c", "core.editor=:", "cherry-pick", "--continue"}, continued},
      {"pull keeping merges", octopus_behind_main, {"rebase", "--rebase-merges", "main"},
       [](const std::string& worktree) { return pull_rebase_with_merges(worktree, "main").has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir traces;
    const auto trace_of = [&](const char* who) { return (traces / who).string(); };

    TestRepo control;
    c.prepare(control);
    {
      ScopedEnvironment traced("GIT_TRACE", trace_of("git"));
      ASSERT_EQ(control.try_git(c.by_git).status, 0);
    }
    // The reference: git alone runs its maintenance inside the command.
    EXPECT_TRUE(started_inside(ruvo::testing::read_file(trace_of("git")), "maintenance run --auto"));

    TestRepo repo;
    c.prepare(repo);
    {
      ScopedEnvironment traced("GIT_TRACE", trace_of("program"));
      ASSERT_TRUE(c.by_program(repo.path().string()));
      wait_for_detached_git();
    }
    const std::string trace = ruvo::testing::read_file(trace_of("program"));
    EXPECT_FALSE(started_inside(trace, "maintenance")) << trace;
    EXPECT_FALSE(started_inside(trace, "gc")) << trace;
    EXPECT_NE(trace.find("built-in: git maintenance run --auto --quiet"), std::string::npos) << trace;
    // Both end in the same place.
    EXPECT_EQ(trimmed(repo.git({"rev-parse", "HEAD^{tree}"})), trimmed(control.git({"rev-parse", "HEAD^{tree}"})));
    EXPECT_EQ(repo.git({"status", "--porcelain"}), control.git({"status", "--porcelain"}));
  }
}

// The aborts git runs no maintenance for start none either.
TEST(AutoMaintenance, NoneAfterAbortsGitRunsItForNot) {
  for (const char* operation : {"merge", "cherry-pick"}) {
    SCOPED_TRACE(operation);
    TempDir traces;
    TestRepo control;
    stop_at_conflict(control, {operation, "main"}, false);
    {
      ScopedEnvironment traced("GIT_TRACE", (traces / "git").string());
      ASSERT_EQ(control.try_git({operation, "--abort"}).status, 0);
    }
    EXPECT_FALSE(started_inside(ruvo::testing::read_file(traces / "git"), "maintenance"));

    TestRepo repo;
    stop_at_conflict(repo, {operation, "main"}, false);
    {
      ScopedEnvironment traced("GIT_TRACE", (traces / "program").string());
      ASSERT_TRUE(abort_conflict_operation(repo.path().string()).has_value());
      wait_for_detached_git();
    }
    EXPECT_EQ(ruvo::testing::read_file(traces / "program").find("maintenance"), std::string::npos);
  }
}

}  // namespace
}  // namespace ruvo::git
