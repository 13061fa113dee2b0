// The git program runner: scrubbed environment, error texts, revision resolution and parent ids.
#include <git2.h>

#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "git/git_runner.hpp"
#include "git/handles.hpp"
#include "platform/process.hpp"
#include "support/helper_process.hpp"
#include "support/scoped_environment.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::ScopedEnvironment;
using ruvo::testing::trimmed;

// Runs git through the wrappers against throwaway repositories and directories and compares mostly
// exact text. run_git answers trimmed stdout or an error, while git_command_output hands back both
// streams and the exit code even when git fails. Environment overrides live in ScopedEnvironment
// locals, so they must be constructed before the call they are meant to reach and stay in scope
// through it. The final test leaves the git program aside and reads parents through libgit2
// handles.
TEST(RunGit, WorksOnTheGivenWorkTreeWhateverTheEnvironmentSays) {
  testing::TestRepo mine;
  testing::TestRepo other;
  mine.write("mine.txt", "mine");
  mine.commit_all("mine");
  other.write("other.txt", "other");
  other.commit_all("other");

  // Git obeys these variables over the directory it is started in, so one that leaked through
  // could make it answer for the other repository. They are set after both commits so that
  // building the fixtures does not run under them.
  ScopedEnvironment dir("GIT_DIR", (other.path() / ".git").string());
  ScopedEnvironment tree("GIT_WORK_TREE", other.path().string());
  ScopedEnvironment index("GIT_INDEX_FILE", (other.path() / ".git/index").string());
  ScopedEnvironment objects("GIT_OBJECT_DIRECTORY", (other.path() / ".git/objects").string());
  ScopedEnvironment ceiling("GIT_CEILING_DIRECTORIES", mine.path().string());
  ScopedEnvironment namespace_("GIT_NAMESPACE", "elsewhere");

  // The three questions cover separate state: the work tree, then the index, then the refs and
  // objects behind HEAD.
  auto top = run_git(mine.path().string(), {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(top.has_value()) << top.error().display();
  // Git prints the top level without a trailing slash, while workdir() ends in one.
  EXPECT_EQ(*top + "/", mine.workdir());
  auto files = run_git(mine.path().string(), {"ls-files"});
  ASSERT_TRUE(files.has_value()) << files.error().display();
  EXPECT_EQ(*files, "mine.txt");
  auto head = run_git(mine.path().string(), {"log", "-1", "--format=%s"});
  ASSERT_TRUE(head.has_value()) << head.error().display();
  EXPECT_EQ(*head, "mine");
}

TEST(GitCommandOutput, PassesTheExtraVariableAndTheRestOfTheEnvironment) {
  testing::TestRepo repo;
  ScopedEnvironment name("GIT_AUTHOR_NAME", "Env Author");
  // This git command prints name, email and date on one line, so a single comparison shows the
  // inherited name and the extra date arriving together. The fixed date keeps that line stable.
  auto output = git_command_output(repo.path().string(), {"var", "GIT_AUTHOR_IDENT"},
                                   EnvVar{"GIT_AUTHOR_DATE", "1700000000 +0000"});
  ASSERT_TRUE(output.has_value()) << output.error().display();
  EXPECT_TRUE(output->success());
  EXPECT_EQ(output->out, "Env Author <test@example.com> 1700000000 +0000\n");

  auto failing = git_command_output(repo.path().string(), {"rev-parse", "--verify", "nothing-here"});
  ASSERT_TRUE(failing.has_value());  // a non-zero exit is an outcome, not an error
  // Git exits with 128 on a fatal error, and the caller has to look at success() or the code to
  // notice it.
  EXPECT_EQ(failing->exit_code, 128);
  EXPECT_FALSE(failing->success());
}

TEST(RunGit, JudgesTheOutcome) {
  testing::TestRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  repo.write("a.txt", "two\n");
  // Stored while a.txt differs from the commit, so the blob holds "two" even after the checkout
  // case below restores "one".
  const std::string blob = trimmed(repo.git({"hash-object", "-w", "a.txt"}));
  // Whitespace at both ends and one byte that is not valid UTF-8, kept in a blob so that cat-file
  // can print it back.
  testing::write_file(repo.path() / "odd.bin", std::string("  \n hi") + "\xff" + " there\n\n");
  const std::string odd = trimmed(repo.git({"hash-object", "-w", "odd.bin"}));
  // An untracked file left behind would change the message git gives in the "nothing to commit"
  // case.
  std::filesystem::remove(repo.path() / "odd.bin");

  // text is the expected output when ok is true and the expected error text otherwise.
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string text;
  };
  // The order matters: the checkout case puts a.txt back to its committed content, and the commit
  // and diff cases after it need that clean tree.
  const Case cases[] = {
      {{"cat-file", "-p", blob}, true, "two"},
      {{"cat-file", "-p", odd}, true, "hi\xEF\xBF\xBD there"},                   // trimmed, bad byte replaced
      {{"hash-object", "--stdin"}, true, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"},  // stdin is empty
      {{"rev-parse", "--verify", "no-such-ref"}, false, "fatal: Needed a single revision"},  // stderr
      {{"checkout", "--", "a.txt"}, true, ""},
      {{"commit", "-m", "nothing"}, false, "On branch main\nnothing to commit, working tree clean"},  // stdout only
      {{"diff", "--quiet", "HEAD~0", "--", "a.txt"}, true, ""},
      {{"update-index", "--refresh", "--really-refresh", "-q"}, true, ""},
  };
  for (const auto& c : cases) {
    auto result = run_git(repo.path().string(), c.args);
    if (c.ok) {
      ASSERT_TRUE(result.has_value()) << c.args[0] << ": " << result.error().display();
      EXPECT_EQ(*result, c.text) << c.args[0];
    } else {
      ASSERT_FALSE(result.has_value()) << c.args[0];
      EXPECT_EQ(result.error().display(), c.text) << c.args[0];
      // Code and class are the same whether the error text came from stderr or, as for the empty
      // commit, from stdout.
      EXPECT_EQ(result.error().code, -1);
      EXPECT_EQ(result.error().klass, 0);
    }
  }

  // A failure that prints nothing at all.
  repo.write("a.txt", "three\n");
  // With --quiet a difference shows only in the exit code, so neither stream has text and the
  // fixed message is used.
  auto silent = run_git(repo.path().string(), {"diff", "--quiet"});
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().display(), "Git command failed");
}

// Run in a helper process whose PATH leads nowhere, so the test program itself keeps finding git.
RUVO_TEST_HELPER(run_git_without_git_on_path) {
  auto result = run_git("/", {"--version"});
  // Both outcomes go to stdout with exit status 0, so the parent test tells them apart by text.
  // The "started: " prefix exposes a git that was found after all.
  std::fputs((result ? "started: " + *result : result.error().display()).c_str(), stdout);
  return 0;
}

TEST(RunGit, ReportsThatGitCannotStart) {
  testing::TempDir empty;
  platform::ProcessOptions options;
  options.env_set = {{"PATH", empty.path().string()}};
  const auto helper = testing::run_helper("run_git_without_git_on_path", options);
  EXPECT_EQ(helper.status, 0) << helper.err;
  EXPECT_EQ(helper.out, "Could not start Git: No such file or directory (os error 2)");
}

TEST(GitCommandOutput, ParsedOutputIgnoresTheUserLocale) {
  testing::TempDir outside;  // not a repository: git answers with a translatable message
  // LC_ALL and LC_MESSAGES outrank LANG, so both are cleared to let the next two settings decide
  // the language.
  ScopedEnvironment all("LC_ALL", std::nullopt);
  ScopedEnvironment messages("LC_MESSAGES", std::nullopt);
  ScopedEnvironment lang("LANG", "C.UTF-8");  // always present; LANGUAGE then picks the translation
  ScopedEnvironment language("LANGUAGE", "de");
  const std::vector<std::string> args = {"rev-parse", "--git-dir"};

  // GitText::parsed must give the English wording although LANGUAGE asks for German.
  auto parsed = git_command_output(outside.path().string(), args, std::nullopt, GitText::parsed);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->err, "fatal: not a git repository (or any of the parent directories): .git\n");
  auto parsed_run = run_git(outside.path().string(), args, GitText::parsed);
  ASSERT_FALSE(parsed_run.has_value());
  EXPECT_EQ(parsed_run.error().display(), "fatal: not a git repository (or any of the parent directories): .git");

  // Shown text keeps the user's language; only where git's translations are installed can that be seen.
  auto shown = git_command_output(outside.path().string(), args);
  ASSERT_TRUE(shown.has_value());
  // Equal texts mean no translation took place. The checks on parsed output have already run by
  // now, so skipping loses only the German comparison.
  if (shown->err == parsed->err) GTEST_SKIP() << "git's German messages are not installed";
  EXPECT_NE(shown->err.find("Git-Repository"), std::string::npos) << shown->err;
}

TEST(ResolveCommitWithGit, TakesEverythingAsARevision) {
  testing::TestRepo repo;
  repo.write("a.txt", "1");
  const std::string first = repo.commit_all("first");
  repo.write("a.txt", "2");
  const std::string second = repo.commit_all("second");
  repo.git({"tag", "-a", "v1", "-m", "annotated", first});
  // A branch whose name starts with "-": only readable as a revision, never as an option.
  repo.git({"update-ref", "refs/heads/-x", first});

  struct Case {
    const char* revision;
    std::optional<std::string> commit;
  };
  // "--all" is an option git rev-parse knows, yet it must fail like an unknown revision.
  // "HEAD^{tree}" names an existing object but is refused because a tree is not a commit.
  const Case cases[] = {
      {"HEAD", second},
      {"HEAD~1", first},
      {"v1", first},  // an annotated tag peels to its commit
      {"-x", first},
      {"--all", std::nullopt},
      {"HEAD^{tree}", std::nullopt},
      {"no-such-revision", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = resolve_commit_with_git(repo.path().string(), c.revision);
    if (c.commit) {
      ASSERT_TRUE(result.has_value()) << c.revision << ": " << result.error().display();
      EXPECT_EQ(*result, *c.commit) << c.revision;
    } else {
      ASSERT_FALSE(result.has_value()) << c.revision;
      EXPECT_NE(result.error().display().find("fatal: "), std::string::npos) << result.error().display();
    }
  }
}

TEST(CommitParentIds, ListsParentsFirstParentFirst) {
  testing::TestRepo repo;
  repo.write("base.txt", "base");
  const std::string root = repo.commit_all("root");
  repo.git({"checkout", "-q", "-b", "side"});
  repo.write("side.txt", "side");
  const std::string side = repo.commit_all("side");
  repo.git({"checkout", "-q", "main"});
  repo.write("main.txt", "main");
  const std::string main = repo.commit_all("main");
  // Both branches have a commit of their own on top of root. Merging while main is checked out
  // makes main the first parent and side the second.
  repo.git({"merge", "-q", "--no-ff", "-m", "merge", "side"});
  const std::string merge = trimmed(repo.git({"rev-parse", "HEAD"}));

  git_repository* raw = nullptr;
  ASSERT_EQ(git_repository_open(&raw, repo.path().c_str()), 0);
  RepositoryPtr handle(raw);
  // The commit is freed when each call ends, and handle keeps the repository open for longer, as
  // libgit2 requires. The ids are returned by value, so they outlive the commit.
  auto parents_of = [&](const std::string& id) {
    git_oid oid;
    EXPECT_EQ(git_oid_fromstr(&oid, id.c_str()), 0);
    git_commit* commit = nullptr;
    EXPECT_EQ(git_commit_lookup(&commit, handle.get(), &oid), 0);
    CommitPtr owned(commit);
    return commit_parent_ids(owned.get());
  };
  EXPECT_EQ(parents_of(merge), (std::vector<std::string>{main, side}));
  EXPECT_EQ(parents_of(side), (std::vector<std::string>{root}));
  EXPECT_TRUE(parents_of(root).empty());
}

}  // namespace
}  // namespace ruvo::git
