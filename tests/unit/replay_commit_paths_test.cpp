// The ways a replay step commits: in process with libgit2 (with no hook, or running the pre-commit hook itself), and
// through `git commit` (forced by the test seam). The same todo must give byte-identical commit objects every way,
// under each configuration that changes what git writes; a pre-commit hook must see the same things and be obeyed the
// same way on both hooked paths; and a rebase killed before any save of its record recovers on every path, by
// continue or by abort.
#include "git/integrate/in_process_commit.hpp"

#include <git2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string_view>

#include "git/git_manager.hpp"
#include "git/integrate/conflict_operation.hpp"
#include "git/rebase_state.hpp"
#include "git/integrate/replay.hpp"
#include "git/repo_objects.hpp"
#include "support/fake_git.hpp"
#include "support/helper_process.hpp"
#include "support/object_ids.hpp"
#include "support/scoped_environment.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::oid;
using ruvo::testing::ScopedEnvironment;
using ruvo::testing::TestRepo;
using ruvo::testing::trimmed;
namespace fs = std::filesystem;

// main: root, onto (changes shared.txt), then commits written raw, as other programs may have written them.
class CommitPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("shared.txt", "base\n");
    root = repo.commit_all("root");
    repo.write("onto.txt", "onto\n");
    repo.write("shared.txt", "onto\n");
    onto = repo.commit_all("onto");
    repo.git({"checkout", "-q", "--detach", root});
    std::string tip = root;
    auto add = [&](const std::string& file, const std::string& content, const std::string& author,
                   const std::string& headers, const std::string& message) {
      repo.write(file, content);
      repo.git({"add", "-A"});
      const std::string tree = trimmed(repo.git({"write-tree"}));
      const std::string raw = "tree " + tree + "\nparent " + tip + "\nauthor " + author +
                              "\ncommitter Someone Else <else@example.com> 1600000000 +0000\n" + headers + "\n" +
                              message;
      ruvo::testing::write_file(repo.path() / "raw-commit", raw);
      tip = trimmed(repo.git({"hash-object", "-t", "commit", "-w", "--literally", (repo.path() / "raw-commit").string()}));
      fs::remove(repo.path() / "raw-commit");
      repo.git({"reset", "-q", "--soft", tip});
      return tip;
    };
    a = add("a.txt", "a\n", "  Odd   Spacing.  <  odd@example.com > 1700000000 +0530", "",
            "\n\n  A subject  \n\n\n\nA body\t\n# a hash line\n\n");
    b = add("b.txt", "b\n", "Bob <bob@example.com> 1700000100 -0800", "", "B subject\n");
    c = add("c.txt", "c\n", "Carol <carol@example.com> 1700000200 +0000", "", "C subject\n\nC body\n");
    d = add("d.txt", "d\n", "Dan <dan@example.com> 1700000300 +0100", "", "D subject\n");
    e = add("e.txt", "e\n", "Eve <eve@example.com> 1700000400 +0200", "", "E dropped\n");
    f = add("shared.txt", "f\n", "Fay <fay@example.com> 1700000500 +0300", "", "F conflicts\n");
    g = add("g.txt", "g\n", "Gerard <g@example.com> 1700000600 +0100", "encoding ISO-8859-1\n", "Caf\xe9 latin\n");
    h = add("h.txt", "h\n", "Hal <hal@example.com> 1700000700 -0130", "encoding ISO-8859-1\n", "plain ascii\n");
    repo.git({"checkout", "-q", "-f", "-B", "main", h});
    auto opened = open_repo(repo.workdir());
    ASSERT_TRUE(opened.has_value());
    handle = std::move(*opened);
  }

  std::vector<ReplayStep> todo() const {
    return {{a, ReplayAction::pick()},
            {b, ReplayAction::reword("  New B  \n\n\n\nwith a body  \n")},
            {c, ReplayAction::squash()},
            {d, ReplayAction::fixup()},
            {f, ReplayAction::pick()},
            {g, ReplayAction::pick()},
            {h, ReplayAction::pick()}};
  }

  // A pre-commit hook that writes down what it sees (its name, directory, environment, standard input, the staged
  // changes and the status) to `log`, outside the repository, runs `extra` and exits with its status.
  void install_pre_commit(const fs::path& log, const std::string& extra = "exit 0") {
    const auto hook = repo.path() / ".git" / "hooks" / "pre-commit";
    ruvo::testing::write_file(hook, "#!/bin/sh\n{ echo \"0=$0 pwd=$(pwd)\"; env | grep -v '^PWD=' | LC_ALL=C sort; "
                                    "echo stdin:; cat; echo staged:; git diff --cached --name-status; echo status:; "
                                    "git status --porcelain; echo; } >> '" + log.string() + "'\n" + extra + "\n");
    fs::permissions(hook, fs::perms::owner_all);
  }

  void remove_pre_commit() { fs::remove(repo.path() / ".git" / "hooks" / "pre-commit"); }

  // Continues or aborts the stopped rebase and checks that it left main checked out, clean and with no record or
  // step state behind (aborted: at its old tip). Answers what continue said.
  std::string finish(bool by_continue) {
    std::string said;
    if (by_continue) {
      auto continued = continue_conflict_operation(repo.workdir());
      EXPECT_TRUE(continued.has_value()) << continued.error().display();
      if (continued) said = *continued;
    } else {
      auto aborted = abort_conflict_operation(repo.workdir());
      EXPECT_TRUE(aborted.has_value()) << aborted.error().display();
      EXPECT_EQ(trimmed(repo.git({"rev-parse", "main"})), h);
    }
    EXPECT_EQ(trimmed(repo.git({"symbolic-ref", "HEAD"})), "refs/heads/main");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_FALSE(fs::exists(repo.path() / ".git" / "ruvo-studio-rebase-state.json"));
    EXPECT_FALSE(fs::exists(repo.path() / ".git" / "ruvo-studio-rebase-worktree"));
    EXPECT_FALSE(fs::exists(repo.path() / ".git" / "CHERRY_PICK_HEAD"));
    return said;
  }

  enum class Path { in_process, hooked_in_process, git_program };

  // Runs the todo (E dropped), resolves F's conflict and continues; answers the raw commits made, oldest first. On
  // the hooked paths the observing hook writes to `log`.
  std::vector<std::string> rebase(Path path, int& commit_children, const fs::path& log = {}) {
    repo.git({"checkout", "-q", "-f", "main"});
    repo.git({"reset", "-q", "--hard", h});
    std::optional<ScopedGitProgramCommits> forced;
    if (path == Path::git_program) forced.emplace();
    if (path != Path::in_process) install_pre_commit(log);
    ruvo::testing::FakeGitOnPath git({.pass_through = true});
    auto started = start_replay_rebase(handle.get(), oid(onto), todo(), "refs/heads/main", oid(h));
    EXPECT_FALSE(started.has_value());
    if (!started.has_value()) {
      EXPECT_EQ(started.error().display(), kRebaseConflictStop);
      repo.write("shared.txt", "resolved\n");
      repo.git({"add", "shared.txt"});
      auto continued = continue_conflict_operation(repo.workdir());
      EXPECT_TRUE(continued.has_value()) << continued.error().display();
    }
    commit_children = 0;
    for (const auto& call : git.calls()) commit_children += std::count(call.begin(), call.end(), "commit") > 0 ? 1 : 0;
    remove_pre_commit();
    if (!log.empty()) {
      // The recording git's folder on PATH is new for every run.
      std::string seen = ruvo::testing::read_file(log);
      const std::string folder = git.git().folder().string();
      for (std::size_t at = seen.find(folder); at != std::string::npos; at = seen.find(folder, at)) {
        seen.replace(at, folder.size(), "<recording git>");
      }
      ruvo::testing::write_file(log, seen);
    }
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_FALSE(fs::exists(repo.path() / ".git" / "ruvo-studio-rebase-worktree"));
    std::vector<std::string> raw;
    std::string ids = repo.git({"rev-list", "--reverse", onto + "..main"});
    for (std::size_t at = 0; at + 40 <= ids.size(); at += 41) {
      raw.push_back(repo.git({"cat-file", "commit", ids.substr(at, 40)}));
    }
    return raw;
  }

  TestRepo repo;
  std::string root, onto, a, b, c, d, e, f, g, h;
  RepositoryPtr handle;
};

TEST_F(CommitPaths, BothPathsWriteByteIdenticalCommits) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> config;
    const char* committer_date;  // none: the suite's own ISO date
  } cases[] = {
      {"defaults", {}, nullptr},
      {"raw committer date", {}, "@1700001000 -0330"},
      {"strip with another comment character", {{"commit.cleanup", "strip"}, {"core.commentChar", ";"}}, nullptr},
      {"strip with hash comments", {{"commit.cleanup", "strip"}}, nullptr},
      {"verbatim", {{"commit.cleanup", "verbatim"}}, nullptr},
      {"another commit encoding", {{"i18n.commitEncoding", "ISO-8859-1"}}, nullptr},
      {"committer identity of its own", {{"committer.name", " .Other, Committer; "}, {"committer.email", " <o@x> "}},
       nullptr},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    for (const auto& [key, value] : test.config) repo.git({"config", key, value});
    std::optional<ScopedEnvironment> date;
    if (test.committer_date) date.emplace("GIT_COMMITTER_DATE", test.committer_date);

    ruvo::testing::TempDir logs;
    int in_process_children = 0, hooked_children = 0, git_children = 0;
    const auto in_process = rebase(Path::in_process, in_process_children);
    const auto hooked = rebase(Path::hooked_in_process, hooked_children, logs.path() / "hooked.log");
    const auto through_git = rebase(Path::git_program, git_children, logs.path() / "git.log");
    ASSERT_EQ(in_process.size(), 5u);  // A+B+C+D folded into two, E dropped, F, G, H
    EXPECT_EQ(in_process, through_git);
    EXPECT_EQ(hooked, through_git);
    // The hook saw the same name, directory, environment, input, staged changes and status at every commit.
    const std::string hooked_log = ruvo::testing::read_file(logs.path() / "hooked.log");
    EXPECT_EQ(hooked_log, ruvo::testing::read_file(logs.path() / "git.log"));
    EXPECT_THAT(hooked_log, ::testing::HasSubstr("0=.git/hooks/pre-commit pwd="));
    EXPECT_THAT(hooked_log, ::testing::HasSubstr("\nGIT_INDEX_FILE=.git/index\n"));
    EXPECT_THAT(hooked_log, ::testing::HasSubstr("\nGIT_AUTHOR_NAME=Bob\n"));
    EXPECT_THAT(hooked_log, ::testing::HasSubstr("staged:\nA\tg.txt\nstatus:\nA  g.txt\n"));
    // In process only the step resumed after the conflict commits through git.
    EXPECT_EQ(in_process_children, 1);
    EXPECT_EQ(hooked_children, 1);
    EXPECT_GE(git_children, 6);
    for (const auto& [key, value] : test.config) repo.git({"config", "--unset", key});
  }
}

// A hook that refuses stops the rebase with its own output on both hooked paths; the rebase then continues once the
// hook lets the commit through, or aborts. A hook that stages a change of its own has it committed on both.
TEST_F(CommitPaths, APreCommitHookIsObeyedAlikeOnBothPaths) {
  const std::vector<ReplayStep> steps = {{f, ReplayAction::pick()}, {g, ReplayAction::pick()}, {h, ReplayAction::pick()}};
  ruvo::testing::TempDir outside;
  const fs::path log = outside.path() / "hook.log";
  const fs::path allow = outside.path() / "allow";
  // Refuses while g.txt is staged and the file `allow` is missing.
  const std::string refusing = "if git diff --cached --name-only | grep -qx g.txt && [ ! -e '" + allow.string() +
                               "' ]; then\n  echo 'g.txt is not allowed'; echo 'second line' >&2; echo third; exit 1\n"
                               "fi\nexit 0";
  for (const bool git_program : {true, false}) {
    for (const bool by_continue : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (git_program ? "git program" : "hooked in process")
                                        << (by_continue ? ", continued" : ", aborted"));
      repo.git({"checkout", "-q", "-f", "main"});
      repo.git({"reset", "-q", "--hard", h});
      fs::remove(allow);
      std::optional<ScopedGitProgramCommits> forced;
      if (git_program) forced.emplace();
      install_pre_commit(log, refusing);
      auto started = start_replay_rebase(handle.get(), oid(onto), steps, "refs/heads/main", oid(h));
      ASSERT_FALSE(started.has_value());
      ASSERT_EQ(started.error().display(), kRebaseConflictStop);
      repo.write("shared.txt", "resolved\n");
      repo.git({"add", "shared.txt"});
      auto refused = continue_conflict_operation(repo.workdir());
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().display(), "g.txt is not allowed\nsecond line\nthird");
      EXPECT_EQ(repo.git({"diff", "--cached", "--name-status"}), "A\tg.txt\n");
      if (by_continue) ruvo::testing::write_file(allow, "");
      finish(by_continue);
      if (by_continue) {
        EXPECT_EQ(trimmed(repo.git({"rev-list", "--count", onto + "..main"})), "3");
      }
      remove_pre_commit();
    }
  }
  fs::remove(allow);

  // A formatter: stamps what is staged into stamp.txt and stages it, so every commit holds the stamp.
  const std::string stamping = "git diff --cached --name-only | grep -v stamp.txt > stamp.txt && git add stamp.txt";
  std::vector<std::string> made[2];
  for (const bool git_program : {true, false}) {
    SCOPED_TRACE(git_program ? "stamping, git program" : "stamping, hooked in process");
    repo.git({"checkout", "-q", "-f", "main"});
    repo.git({"reset", "-q", "--hard", h});
    std::optional<ScopedGitProgramCommits> forced;
    if (git_program) forced.emplace();
    install_pre_commit(log, stamping);
    ASSERT_TRUE(start_replay_rebase(handle.get(), oid(onto), {{g, ReplayAction::pick()}, {h, ReplayAction::pick()}},
                                    "refs/heads/main", oid(h))
                    .has_value());
    remove_pre_commit();
    EXPECT_EQ(repo.git({"show", "main:stamp.txt"}), "h.txt\n");
    EXPECT_EQ(repo.git({"show", "main~1:stamp.txt"}), "g.txt\n");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    std::string ids = repo.git({"rev-list", "--reverse", onto + "..main"});
    for (std::size_t at = 0; at + 40 <= ids.size(); at += 41) {
      made[git_program ? 0 : 1].push_back(repo.git({"cat-file", "commit", ids.substr(at, 40)}));
    }
  }
  EXPECT_EQ(made[0].size(), 2u);
  EXPECT_EQ(made[0], made[1]);
}

// A file another program stages while the first step's hook runs ends up in that step's commit; when a later step
// fails, the rollback takes back only what the rebase wrote: that file stays on disk and staged.
TEST_F(CommitPaths, ARollbackKeepsWhatAnotherProgramStagedDuringAHook) {
  ruvo::testing::TempDir outside;
  const fs::path log = outside.path() / "hook.log";
  const fs::path calls = outside.path() / "calls";
  const std::string staging_then_refusing =
      "echo x >> '" + calls.string() + "'\n"
      "case $(wc -l < '" + calls.string() + "') in\n"
      "  1) echo 'from elsewhere' > ext.txt && git add ext.txt ;;\n"
      "  2) echo 'refused'; exit 1 ;;\n"
      "esac\nexit 0";
  for (const bool git_program : {true, false}) {
    SCOPED_TRACE(git_program ? "git program" : "hooked in process");
    repo.git({"checkout", "-q", "-f", "main"});
    repo.git({"reset", "-q", "--hard", h});
    fs::remove(calls);
    std::optional<ScopedGitProgramCommits> forced;
    if (git_program) forced.emplace();
    install_pre_commit(log, staging_then_refusing);
    auto started = start_replay_rebase(handle.get(), oid(onto), {{g, ReplayAction::pick()}, {h, ReplayAction::pick()}},
                                       "refs/heads/main", oid(h));
    remove_pre_commit();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().display(), "refused");
    EXPECT_EQ(trimmed(repo.git({"rev-parse", "main"})), h);
    EXPECT_EQ(trimmed(repo.git({"symbolic-ref", "HEAD"})), "refs/heads/main");
    EXPECT_EQ(repo.read("ext.txt"), "from elsewhere\n");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "A  ext.txt\n");
    repo.git({"rm", "-q", "-f", "ext.txt"});
  }
}

// A file another program stages between two steps stops the rebase before the next step, on every path, as git's
// rebase stops at a dirty index: it is never committed into a rewritten commit, and stays staged.
TEST_F(CommitPaths, AFileStagedBetweenStepsStopsTheRebase) {
  ruvo::testing::TempDir outside;
  for (const Path path : {Path::in_process, Path::hooked_in_process, Path::git_program}) {
    SCOPED_TRACE(static_cast<int>(path));
    repo.git({"checkout", "-q", "-f", "main"});
    repo.git({"reset", "-q", "--hard", h});
    std::optional<ScopedGitProgramCommits> forced;
    if (path == Path::git_program) forced.emplace();
    if (path != Path::in_process) install_pre_commit(outside.path() / "hook.log");
    bool staged = false;
    // Once the first step is done, a git of its own stages a new file.
    ScopedRecordFileSeam seam({.on_save = [&](const ReplayState& state) {
      if (staged || state.next_step != 1 || state.step_applied) return;
      staged = true;
      repo.write("foreign.txt", "from elsewhere\n");
      repo.git({"add", "foreign.txt"});
    }});
    auto started = start_replay_rebase(handle.get(), oid(onto),
                                       {{a, ReplayAction::pick()}, {b, ReplayAction::pick()}, {g, ReplayAction::pick()}},
                                       "refs/heads/main", oid(h));
    remove_pre_commit();
    ASSERT_TRUE(staged);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().display(), kIndexChangedDuringRebase);
    EXPECT_EQ(trimmed(repo.git({"rev-parse", "main"})), h);
    EXPECT_EQ(trimmed(repo.git({"symbolic-ref", "HEAD"})), "refs/heads/main");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "A  foreign.txt\n");
    repo.git({"rm", "-q", "-f", "foreign.txt"});
  }

  // git alone, as control: a file staged between two picks stops its rebase too.
  repo.git({"checkout", "-q", "-f", "main"});
  repo.git({"reset", "-q", "--hard", h});
  const auto by_git = repo.try_git({"rebase", "--onto", onto, "--exec",
                                    "test -e foreign.txt || { echo x > foreign.txt && git add foreign.txt; }", g + "^",
                                    "main"});
  EXPECT_NE(by_git.status, 0);
  EXPECT_THAT(by_git.err, ::testing::HasSubstr("left changes to the index"));
  repo.try_git({"rebase", "--abort"});
}

TEST(InProcessCommitter, GitIsNeededForHooksSigningAndWhatIsNotReproduced) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> config;
    const char* hook;        // a file in the hooks directory
    bool executable;
    bool in_process;
    const char* pre_commit = nullptr;  // the hook the steps run themselves, as git names it
  } cases[] = {
      {"nothing", {}, nullptr, false, true},
      {"a sample hook", {}, "pre-commit.sample", true, true},
      {"a hook git may not run", {}, "pre-commit", false, true},
      {"pre-commit", {}, "pre-commit", true, true, ".git/hooks/pre-commit"},
      {"pre-commit moved relative", {{"core.hooksPath", "my-hooks"}}, "../../my-hooks/pre-commit", true, true,
       "my-hooks/pre-commit"},
      {"pre-commit that only the shell can start", {}, "pre-commit!", true, false},
      {"commit-msg", {}, "commit-msg", true, false},
      {"prepare-commit-msg", {}, "prepare-commit-msg", true, false},
      {"post-commit", {}, "post-commit", true, false},
      {"post-rewrite", {}, "post-rewrite", true, false},
      {"reference-transaction", {}, "reference-transaction", true, false},
      {"hooks elsewhere", {{"core.hooksPath", "elsewhere"}}, "pre-commit", true, true},
      {"signing", {{"commit.gpgSign", "true"}}, nullptr, false, false},
      {"signing off", {{"commit.gpgSign", "false"}}, nullptr, false, true},
      {"a template", {{"commit.template", "t.txt"}}, nullptr, false, false},
      {"an unknown clean-up", {{"commit.cleanup", "sometimes"}}, nullptr, false, false},
      {"an automatic comment character", {{"core.commentChar", "auto"}}, nullptr, false, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TestRepo repo;
    for (const auto& [key, value] : test.config) repo.git({"config", key, value});
    if (test.hook) {
      std::string name = test.hook;
      const bool shell_only = name.ends_with("!");
      if (shell_only) name.pop_back();
      const auto path = repo.path() / ".git" / "hooks" / name;
      fs::create_directories(path.parent_path());
      ruvo::testing::write_file(path, shell_only ? "exit 0\n" : "#!/bin/sh\nexit 0\n");
      fs::permissions(path, test.executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    }
    auto opened = open_repo(repo.workdir());
    ASSERT_TRUE(opened.has_value());
    auto committer = in_process_committer(opened->get());
    ASSERT_TRUE(committer.has_value()) << committer.error().display();
    ASSERT_EQ(committer->has_value(), test.in_process);
    if (test.in_process) {
      EXPECT_EQ((*committer)->pre_commit.has_value(), test.pre_commit != nullptr);
      if (test.pre_commit) {
        EXPECT_EQ((*committer)->pre_commit->program, test.pre_commit);
        EXPECT_EQ((*committer)->pre_commit->exec_path, trimmed(repo.git({"--exec-path"})));
      }
    }
  }
  {
    SCOPED_TRACE("hooks moved with core.hooksPath, pre-commit with another one");
    TestRepo repo;
    repo.git({"config", "core.hooksPath", "my-hooks"});
    for (const char* hook : {"commit-msg", "pre-commit"}) {
      const auto path = repo.path() / "my-hooks" / hook;
      ruvo::testing::write_file(path, "#!/bin/sh\nexit 0\n");
      fs::permissions(path, fs::perms::owner_all);
    }
    auto opened = open_repo(repo.workdir());
    ASSERT_TRUE(opened.has_value());
    auto committer = in_process_committer(opened->get());
    ASSERT_TRUE(committer.has_value());
    EXPECT_FALSE(committer->has_value());
  }
  {
    SCOPED_TRACE("a committer date in a form not reproduced");
    ScopedEnvironment date("GIT_COMMITTER_DATE", "yesterday");
    TestRepo repo;
    auto opened = open_repo(repo.workdir());
    ASSERT_TRUE(opened.has_value());
    auto committer = in_process_committer(opened->get());
    ASSERT_TRUE(committer.has_value());
    EXPECT_FALSE(committer->has_value());
  }
}

TEST(InProcessCommitter, MessagesAndIdentitiesAsGitWritesThem) {
  const struct {
    const char* message;
    MessageCleanup cleanup;
    const char* cleaned;
  } messages[] = {
      {"subject", MessageCleanup::whitespace, "subject\n"},
      {"\n\n  subject  \n\n\n\nbody\t\r\n\n", MessageCleanup::whitespace, "  subject\n\nbody\n"},
      {"subject\n# kept\n", MessageCleanup::whitespace, "subject\n# kept\n"},
      {"subject\n# gone\n\n\nbody", MessageCleanup::strip, "subject\n\nbody\n"},
      {"  subject  \n\n\n", MessageCleanup::verbatim, "  subject  \n\n\n"},
      {"subject", MessageCleanup::verbatim, "subject\n"},
      {"", MessageCleanup::whitespace, ""},
  };
  for (const auto& test : messages) {
    EXPECT_EQ(clean_commit_message(test.message, test.cleanup, '#'), test.cleaned) << test.message;
  }

  const struct {
    const char* name;
    const char* email;
    std::optional<std::string> identity;
  } identities[] = {
      {"Plain Name", "a@b", "Plain Name <a@b>"},
      {"  Odd   Spacing.  ", "  odd@x ", "Odd   Spacing <odd@x>"},
      {"'quoted'", "\"e\"", "quoted <e>"},
      {"a\\b\\", "e", "a\\b <e>"},
      {"", "e", std::nullopt},
      {"...", "e", std::nullopt},
      {"n", "", std::nullopt},
      {"x <y", "e", "x <y e>"},  // git splits at the first '<' and drops the brackets it finds later
  };
  for (const auto& test : identities) {
    EXPECT_EQ(git_identity(test.name, test.email), test.identity) << test.name;
  }
}

// The todo the kill test runs: pick, reword, squash, fixup, pick of the five commits given.
std::vector<ReplayStep> killed_todo(const std::vector<std::string>& ids) {
  return {{ids.at(0), ReplayAction::pick()},
          {ids.at(1), ReplayAction::reword("B again")},
          {ids.at(2), ReplayAction::squash()},
          {ids.at(3), ReplayAction::fixup()},
          {ids.at(4), ReplayAction::pick()}};
}

// Starts the kill test's rebase in the repository RUVO_HELPER_REPO (RUVO_HELPER_COMMITS: onto, the old tip, then
// the todo's five commits) and ends the process at once when the RUVO_HELPER_KILL_AT-th save is about to happen.
RUVO_TEST_HELPER(replay_killed_before_save) {
  const char* path = std::getenv("RUVO_HELPER_REPO");
  const char* commits = std::getenv("RUVO_HELPER_COMMITS");
  const char* kill_at = std::getenv("RUVO_HELPER_KILL_AT");
  const char* git_program = std::getenv("RUVO_HELPER_GIT_PROGRAM");  // "1": forced through git
  if (path == nullptr || commits == nullptr || kill_at == nullptr || git_program == nullptr) return 2;
  std::vector<std::string> ids;
  std::istringstream words(commits);
  for (std::string id; words >> id;) ids.push_back(id);
  if (ids.size() != 7) return 3;
  std::optional<ScopedGitProgramCommits> forced;
  if (std::string_view(git_program) == "1") forced.emplace();
  const int last = std::atoi(kill_at);
  int seen = 0;
  ScopedRecordFileSeam dying({.on_save = [&](const ReplayState&) {
    if (++seen == last) ::_exit(0);
  }});
  auto fresh = open_repo(path);
  if (!fresh) return 4;
  (void)start_replay_rebase(fresh->get(), oid(ids[0]), killed_todo({ids.begin() + 2, ids.end()}), "refs/heads/main",
                            oid(ids[1]));
  return 5;  // every save happened: the kill point was never reached
}

// Every save of the record is a point where the process may die; before each one in turn, the rebase is killed. One
// test per commit path: each kill starts a helper process, which is slow under the sanitizers.
class KilledRebase : public CommitPaths, public ::testing::WithParamInterface<int> {};

TEST_P(KilledRebase, RecoversByContinueOrAbortFromAKillBeforeAnySave) {
  const Path path = static_cast<Path>(GetParam());
  const auto steps = killed_todo({a, b, c, d, g});
  auto reset = [&] {
    repo.git({"checkout", "-q", "-f", "main"});
    repo.git({"reset", "-q", "--hard", h});
    for (const char* name : {"ruvo-studio-rebase-state.json", "ruvo-studio-rebase-state.backup",
                             "ruvo-studio-rebase-worktree", "CHERRY_PICK_HEAD", "MERGE_MSG"}) {
      fs::remove(repo.path() / ".git" / name);
    }
  };
  ruvo::testing::TempDir outside;
  const fs::path log = outside.path() / "hook.log";
  {
    const bool git_program = path == Path::git_program;
    SCOPED_TRACE(git_program ? "git program" : path == Path::in_process ? "in process" : "hooked in process");
    std::optional<ScopedGitProgramCommits> forced;
    if (git_program) forced.emplace();
    reset();
    if (path == Path::in_process) remove_pre_commit();
    else install_pre_commit(log);
    int saves = 0;
    std::string expected_tip;
    {
      ScopedRecordFileSeam counting({.on_save = [&](const ReplayState&) { ++saves; }});
      ASSERT_TRUE(start_replay_rebase(handle.get(), oid(onto), steps, "refs/heads/main", oid(h)).has_value());
      expected_tip = trimmed(repo.git({"rev-parse", "main"}));
    }
    ASSERT_EQ(saves, 1 + 3 * 5);  // the plan, then three per committing step

    // Killed before the first save, nothing has changed; from the second on there is a record to recover.
    for (int kill_at = 2; kill_at <= saves; ++kill_at) {
      // Continued after every kill; aborted after every other one.
      for (const bool by_continue : {true, false}) {
        if (!by_continue && kill_at % 2 == 1) continue;
        SCOPED_TRACE(::testing::Message() << "killed before save " << kill_at << (by_continue ? ", continued" : ", aborted"));
        reset();
        platform::ProcessOptions options;
        options.env_set = {{"RUVO_HELPER_REPO", repo.workdir()},
                           {"RUVO_HELPER_COMMITS", onto + " " + h + " " + a + " " + b + " " + c + " " + d + " " + g},
                           {"RUVO_HELPER_KILL_AT", std::to_string(kill_at)},
                           {"RUVO_HELPER_GIT_PROGRAM", git_program ? "1" : "0"}};
        const auto helper = ruvo::testing::run_helper("replay_killed_before_save", options);
        ASSERT_EQ(helper.status, 0) << helper.err;

        const std::string said = finish(by_continue);
        if (by_continue) {
          EXPECT_EQ(said, "Rebase complete; restored the original branch");
          EXPECT_EQ(trimmed(repo.git({"rev-parse", "main"})), expected_tip);
        }
      }
    }
  }
  remove_pre_commit();
}

std::string commit_path_name(const ::testing::TestParamInfo<int>& info) {
  static const char* const names[] = {"InProcess", "HookedInProcess", "GitProgram"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(EveryCommitPath, KilledRebase, ::testing::Values(0, 1, 2), commit_path_name);

}  // namespace
}  // namespace ruvo::git
