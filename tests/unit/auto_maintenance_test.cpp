// git's automatic maintenance around the git commands the program runs for conflicts and pulls: git alone runs it
// inside the command (where a kill of the program would cut it short); the program's run of the same command runs
// none inside and starts it afterwards, detached. Seen through git's own trace of every git it starts.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "git/git_manager.hpp"
#include "git/git_runner.hpp"
#include "git/integrate/conflict_operation.hpp"
#include "git/transfer/pull.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_environment.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::LogCapture;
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

// After a commit the program starts the maintenance where git's own commit would run it, by maintenance.auto as git
// reads it. The program reads the setting itself, and asks `git config` only where git may read more than libgit2:
// settings handed down through the environment, an include on a remote's address.
TEST(AutoMaintenance, StartsWhereGitsOwnCommitWouldBySettingReadInProcess) {
  using Config = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    Config config;                          // `git config` arguments run in the repository
    std::optional<std::string> parameters;  // GIT_CONFIG_PARAMETERS, for both sides
    bool maintained;                        // git's own commit starts its maintenance
    bool asks_git;
  };
  const auto set = [](const char* value) { return Config{{"maintenance.auto", value}}; };
  const Config included_false = {{"include.path", "extra"}};
  const std::vector<Case> cases = {
      {"unset", {}, std::nullopt, true, false},
      {"false", set("false"), std::nullopt, false, false},
      {"off", set("off"), std::nullopt, false, false},
      {"zero", set("0"), std::nullopt, false, false},
      {"yes", set("yes"), std::nullopt, true, false},
      {"a number", set("2"), std::nullopt, true, false},
      {"no boolean", set("maybe"), std::nullopt, false, false},
      {"from an included file", included_false, std::nullopt, false, false},
      {"from a file included for this repository", {{"includeIf.gitdir:WORKTREE.path", "extra"}}, std::nullopt,
       false, false},
      {"from a file included for a remote's address",
       {{"remote.origin.url", "https://example.com/r.git"},
        {"includeIf.hasconfig:remote.*.url:https://example.com/**.path", "extra"}},
       std::nullopt, false, true},
      {"handed down through the environment", {}, "'maintenance.auto'='false'", false, true},
      {"handed down over the repository's own", set("false"), "'maintenance.auto'='true'", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir traces;
    const auto configure = [&](const TestRepo& repo) {
      repo.write("f.txt", "base\n");
      repo.commit_all("root");
      repo.write(".git/extra", "[maintenance]\n\tauto = false\n");
      for (auto args : c.config) {
        if (const auto at = args[0].find("WORKTREE"); at != std::string::npos) args[0].replace(at, 8, repo.workdir());
        args.insert(args.begin(), "config");
        repo.git(args);
      }
    };

    TestRepo control;
    configure(control);
    {
      ScopedEnvironment environment({{"GIT_TRACE", (traces / "git").string()}, {"GIT_CONFIG_PARAMETERS", c.parameters}});
      control.try_git({"commit", "--allow-empty", "-q", "-m", "again"});
    }
    EXPECT_EQ(started_inside(ruvo::testing::read_file(traces / "git"), "maintenance run --auto"), c.maintained);

    TestRepo repo;
    configure(repo);
    LogCapture log("ruvo_vevudo::git=warn");
    {
      ScopedEnvironment environment(
          {{"GIT_TRACE", (traces / "program").string()}, {"GIT_CONFIG_PARAMETERS", c.parameters}});
      start_auto_maintenance(repo.path().string());
      wait_for_detached_git();
    }
    const std::string trace = ruvo::testing::read_file(traces / "program");
    EXPECT_EQ(trace.find("built-in: git maintenance run --auto --quiet") != std::string::npos, c.maintained) << trace;
    EXPECT_EQ(trace.find("built-in: git config") != std::string::npos, c.asks_git) << trace;
    if (!c.maintained && c.config == set("maybe")) {
      EXPECT_NE(log.text().find("Automatic maintenance not started"), std::string::npos) << log.text();
    }
  }
}

}  // namespace
}  // namespace ruvo::git
