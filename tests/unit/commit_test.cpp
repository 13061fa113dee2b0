// Committing: the exact command line handed to git (seen by a recording fake first on PATH), the program's own
// refusals, and real git with hooks, SSH signing and sign-off; the command itself through the dispatcher.
#include "git/index/commit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/shutdown.hpp"
#include "commands/dispatcher.hpp"
#include "git/git_manager.hpp"
#include "git/git_runner.hpp"
#include "runtime/shutdown_signal.hpp"
#include "support/fake_git.hpp"
#include "support/proc_state.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::make_executable;
using ruvo::testing::PathPrefix;
using ruvo::testing::RecordingGit;
using ruvo::testing::TempDir;
using ruvo::testing::TestRepo;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

using ruvo::testing::trimmed;

// Fields other than the message keep their defaults, so each test sets only what it is about.
CommitRequest message(std::string text) {
  CommitRequest request;
  request.message = std::move(text);
  return request;
}

// Runs commit() once per case against a fake git that records its arguments and commits nothing.
// The staged change and HEAD therefore stay the same from case to case.
TEST(CommitCommandLine, IsExactlyWhatGitReceives) {
  TestRepo repo;
  repo.write("a.txt", "1\n");
  // The repository is prepared with real git, which must happen before the fake comes first on
  // PATH below.
  const auto head = repo.commit_all("first");
  // A change has to be staged, or commit() would refuse with "Nothing to commit" before it ran git
  // at all.
  repo.write("a.txt", "2\n");
  repo.git({"add", "a.txt"});
  const std::string wt = repo.workdir();

  struct Case {
    const char* name;
    // Applied to a request that already holds the message "msg", so a case may also replace the
    // message.
    std::function<void(CommitRequest&)> set;
    std::vector<std::string> args;  // after "-C", the work tree
  };
  // In the -F argument, what follows "600 " is the message itself. The last case shows that it is
  // passed on unchanged: "  -s subject" keeps its leading spaces and is not taken for an option.
  const std::vector<Case> cases = {
      {"plain", [](CommitRequest&) {}, {"commit", "-q", "-F", "600 msg"}},
      {"both identity values",
       [](CommitRequest& r) { r.author_name = "Ann"; r.author_email = "ann@example.org"; },
       {"-c", "user.name=Ann", "-c", "user.email=ann@example.org", "commit", "-q", "-F", "600 msg", "--author=Ann <ann@example.org>"}},
      {"name only, e-mail from the configuration", [](CommitRequest& r) { r.author_name = "Ann"; },
       {"-c", "user.name=Ann", "-c", "user.email=test@example.com", "commit", "-q", "-F", "600 msg", "--author=Ann <test@example.com>"}},
      {"e-mail only, name from the configuration", [](CommitRequest& r) { r.author_email = "ann@example.org"; },
       {"-c", "user.name=Test User", "-c", "user.email=ann@example.org", "commit", "-q", "-F", "600 msg",
        "--author=Test User <ann@example.org>"}},
      {"amend with a name only", [](CommitRequest& r) { r.amend = true; r.author_name = "Ann"; },
       {"commit", "-q", "-F", "600 msg", "--amend"}},
      {"amend with both, signed, signed off",
       [](CommitRequest& r) {
         // An amend puts the new author in --author alone, without the -c user values a new commit
         // gets. With only a name, as in the case before, no author is passed, and git keeps the
         // one of the amended commit.
         r.amend = true;
         r.author_name = "Ann";
         r.author_email = "ann@example.org";
         r.sign_commit = true;
         r.signoff = true;
       },
       {"commit", "-q", "-F", "600 msg", "--amend", "-S", "-s", "--author=Ann <ann@example.org>"}},
      {"signing refused", [](CommitRequest& r) { r.sign_commit = false; }, {"commit", "-q", "-F", "600 msg", "--no-gpg-sign"}},
      {"all options on a new commit",
       [](CommitRequest& r) {
         // False adds --no-gpg-sign, while an unset value, as in the plain case, adds neither
         // signing option and leaves the choice to git's configuration.
         r.sign_commit = false;
         r.signoff = true;
         r.author_name = "Ann";
         r.author_email = "ann@example.org";
       },
       {"-c", "user.name=Ann", "-c", "user.email=ann@example.org", "commit", "-q", "-F", "600 msg", "--no-gpg-sign", "-s",
        "--author=Ann <ann@example.org>"}},
      {"message as given", [](CommitRequest& r) { r.message = "  -s subject\n\nbody  \n"; },
       {"commit", "-q", "-F", "600   -s subject\n\nbody  \n"}},
  };

  RecordingGit fake;
  // Holds for the rest of the test, so every commit() below finds the fake first.
  PathPrefix path(fake.folder());
  for (const auto& c : cases) {
    auto request = message("msg");
    c.set(request);
    // Drops the calls of the previous case, so that the count below belongs to this one.
    fake.forget();
    auto result = commit(wt, request);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
    EXPECT_EQ(*result, head) << c.name;  // the fake made no commit; the answer is what HEAD names
    // git runs no maintenance inside the commit; it is started afterwards, detached, its setting read in process.
    wait_for_detached_git();
    // The commit comes first and the maintenance second. Read before the wait above, the record
    // could still lack the second call.
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u) << c.name;
    std::vector<std::string> expected{"-C", wt, "-c", "maintenance.auto=false"};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_THAT(calls.front(), ElementsAreArray(expected)) << c.name;
    // The maintenance call does not carry maintenance.auto=false, which is meant for the commit
    // alone.
    const std::vector<std::string> maintenance{"-C", wt, "maintenance", "run", "--auto", "--quiet"};
    EXPECT_EQ(calls.back(), maintenance) << c.name;
    EXPECT_FALSE(fs::exists(fake.message_path())) << c.name << ": the message file is left behind";
  }
}

// Gives each test a fresh repository with one commit of f.txt. A refusal is proved by HEAD still
// being at base.
class Commit : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("f.txt", "base\n");
    base = repo.commit_all("base");
  }
  // Const because it changes only the repository on disk, not the fixture.
  void stage(const std::string& content) const {
    repo.write("f.txt", content);
    repo.git({"add", "f.txt"});
  }
  std::string head() const { return trimmed(repo.git({"rev-parse", "HEAD"})); }
  // Returns the text of the refusal. If the commit goes through, it records a failure and returns
  // an empty string, so the test continues without reading an error that does not exist.
  std::string fails(const CommitRequest& request) const {
    auto result = commit(repo.workdir(), request);
    if (result.has_value()) {
      ADD_FAILURE() << "committed " << *result;
      return {};
    }
    return result.error().display();
  }

  TestRepo repo;
  std::string base;
};

TEST_F(Commit, RefusesWhatWouldGoWrongInItsOwnWords) {
  // Nothing staged.
  EXPECT_EQ(fails(message("m")), "Nothing to commit: staged tree matches HEAD (empty commit)");

  // Bisect, and amending during any operation.
  stage("changed\n");
  // The change staged before this stays staged through the rest of the test, so none of the later
  // refusals can be the one about an empty commit.
  repo.git({"bisect", "start"});
  EXPECT_EQ(fails(message("m")), "Cannot create a commit while repository operation Bisect is in progress");
  // The same bisect gives an amend a different sentence from the one a new commit gets.
  auto amend = message("m");
  amend.amend = true;
  EXPECT_EQ(fails(amend), "Cannot amend a commit while another Git operation is in progress");
  repo.git({"bisect", "reset"});

  // A merge state whose MERGE_HEAD lists nothing.
  ruvo::testing::write_file(repo.path() / ".git/MERGE_HEAD", "");
  // An empty MERGE_HEAD still counts as a merge in progress. Committing with HEAD as the only
  // parent would silently lose the merged side.
  EXPECT_EQ(fails(message("m")), "Merge state has no MERGE_HEAD; refusing to create a single-parent commit");
  fs::remove(repo.path() / ".git/MERGE_HEAD");

  // Checked once at the end, which covers every refusal above.
  EXPECT_EQ(head(), base);
}

TEST_F(Commit, UnbornHeadAllowsOnlyAPlainInitialCommit) {
  // A second repository without commits, as the fixture's own already has one.
  TestRepo fresh;
  fresh.write("a.txt", "a\n");
  fresh.git({"add", "a.txt"});
  auto amend = message("m");
  amend.amend = true;
  auto refused = commit(fresh.workdir(), amend);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Nothing to amend: no HEAD commit");

  // The id comes from the fixture's repository and does not exist in this one. The presence of the
  // file is enough to count as an operation in progress.
  ruvo::testing::write_file(fresh.path() / ".git/CHERRY_PICK_HEAD", base + "\n");
  refused = commit(fresh.workdir(), message("m"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Cannot create an initial commit while a Git operation is in progress");
  // Without this the commit below would be refused for the same reason.
  fs::remove(fresh.path() / ".git/CHERRY_PICK_HEAD");

  auto made = commit(fresh.workdir(), message("first"));
  ASSERT_TRUE(made.has_value()) << made.error().display();
  EXPECT_EQ(*made, trimmed(fresh.git({"rev-parse", "HEAD"})));

  // An empty index on an unborn branch is left to git, whose words are the answer.
  TestRepo empty;
  refused = commit(empty.workdir(), message("m"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().display(), HasSubstr("nothing to commit"));
}

TEST_F(Commit, MergeWithHeadsTreeStillCommitsButCherryPickDoesNot) {
  repo.git({"checkout", "-q", "-b", "other"});
  repo.write("f.txt", "other\n");
  const auto other = repo.commit_all("other");
  repo.git({"checkout", "-q", "main"});
  // Both branches change the same line of f.txt from "base", so the cherry-pick below must stop
  // with a conflict.
  repo.write("f.txt", "main\n");
  const auto tip = repo.commit_all("main");

  // Resolved in favour of HEAD: the tree equals HEAD's.
  EXPECT_NE(repo.try_git({"cherry-pick", other}).status, 0);
  // During a cherry-pick "ours" is HEAD's side, so the file becomes "main" again and the index
  // ends up equal to HEAD's tree.
  repo.git({"checkout", "--ours", "f.txt"});
  repo.git({"add", "f.txt"});
  EXPECT_EQ(fails(message("pick")), "Nothing to commit: staged tree matches HEAD (empty commit)");
  repo.git({"cherry-pick", "--abort"});

  // The "ours" strategy keeps HEAD's tree, and --no-commit leaves the merge open. The index again
  // equals HEAD's tree, but this commit is not empty in meaning, since it records the second
  // parent.
  repo.git({"merge", "--no-commit", "-s", "ours", "other"});
  auto merged = commit(repo.workdir(), message("merge other"));
  ASSERT_TRUE(merged.has_value()) << merged.error().display();
  EXPECT_EQ(*merged, head());
  // The order matters: the first parent is the branch that was merged into.
  EXPECT_EQ(trimmed(repo.git({"log", "-1", "--format=%P"})), tip + " " + other);
  EXPECT_EQ(trimmed(repo.git({"rev-parse", "HEAD^{tree}"})), trimmed(repo.git({"rev-parse", tip + "^{tree}"})));
}

TEST_F(Commit, IdentityIsCheckedBeforeGitRuns) {
  stage("changed\n");
  struct Case {
    const char* name;
    std::optional<std::string> author_name;
    std::optional<std::string> author_email;
    std::string message;  // start of the answer
  };
  // A name or an address of blanks counts as empty. The name with a NUL is built with an explicit
  // length of 3, as a plain literal would end after "A" and pass as a valid name.
  const std::vector<Case> cases = {
      {"empty name", "", "ann@example.org", "failed to parse signature - Signature cannot have an empty name or email"},
      {"blank e-mail", "Ann", "  ", "failed to parse signature - Signature cannot have an empty name or email"},
      {"angle brackets", "Ann <x>", "ann@example.org", "failed to parse signature - Neither `name` nor `email` should contain angle brackets chars."},
      {"NUL byte", std::string("A\0n", 3), "ann@example.org", "data contained a nul byte that could not be represented as a string"},
  };
  for (const auto& c : cases) {
    auto request = message("m");
    request.author_name = c.author_name;
    request.author_email = c.author_email;
    EXPECT_THAT(fails(request), StartsWith(c.message)) << c.name;
  }

  // Without a configured identity a missing half cannot be filled.
  repo.git({"config", "--unset", "user.name"});
  repo.git({"config", "--unset", "user.email"});
  // With only an address given, the name has to come from the configuration, where it has just
  // been removed.
  auto email_only = message("m");
  email_only.author_email = "ann@example.org";
  EXPECT_THAT(fails(email_only), HasSubstr("'user.name' was not found"));
  // An amend needs the configured identity even when both author values are given: they name the
  // author only, and git still needs a committer.
  auto amend = message("m");
  amend.amend = true;
  amend.author_name = "Ann";
  amend.author_email = "ann@example.org";
  EXPECT_THAT(fails(amend), HasSubstr("'user.name' was not found"));

  // A first commit on a machine without any identity names what is missing and where to set it, without libgit2's
  // class and code; with the name set the e-mail is named.
  const auto no_identity = fails(message("m"));
  EXPECT_THAT(no_identity, StartsWith("Git does not know who you are yet: 'user.name' was not found"));
  EXPECT_THAT(no_identity, HasSubstr("Settings → Git"));
  EXPECT_THAT(no_identity, ::testing::Not(HasSubstr("class=")));
  // With the name back in place the check gets past it and reports the address, so the user is
  // told about one missing value at a time.
  repo.git({"config", "user.name", "Ann"});
  EXPECT_THAT(fails(message("m")), StartsWith("Git does not know who you are yet: 'user.email' was not found"));
  // Removed again so that the last commit below runs without any configured identity.
  repo.git({"config", "--unset", "user.name"});

  // Both halves given: the configuration is not needed.
  auto both = email_only;
  both.author_name = "Ann";
  auto made = commit(repo.workdir(), both);
  ASSERT_TRUE(made.has_value()) << made.error().display();
  // The committer is Ann as well, because a new commit passes the given values as user.name and
  // user.email and not just as the author.
  EXPECT_EQ(trimmed(repo.git({"log", "-1", "--format=%an <%ae>|%cn <%ce>"})),
            "Ann <ann@example.org>|Ann <ann@example.org>");
}

TEST_F(Commit, HooksDecideAndTheAnswerIsHeadAfterThem) {
  stage("changed\n");
  const auto hooks = repo.path() / ".git/hooks";
  // What the hook prints on standard error becomes the whole answer, with nothing added by the
  // program.
  make_executable(hooks / "pre-commit", "#!/bin/sh\necho 'pre-commit: tabs are not allowed' >&2\nexit 1\n");
  EXPECT_EQ(fails(message("m")), "pre-commit: tabs are not allowed");
  EXPECT_EQ(head(), base);
  fs::remove(hooks / "pre-commit");

  // A post-commit hook that commits again: the answer is the hook's commit.
  make_executable(hooks / "post-commit",
                  "#!/bin/sh\n[ -f .git/hooked ] && exit 0\ntouch .git/hooked\n"
                  "git commit -q --allow-empty --no-verify -m 'from hook'\n");
  // The hook creates .git/hooked before it commits. Its own commit triggers the hook again, and
  // that second run finds the file and exits, without which the hooks would call each other
  // endlessly.
  auto made = commit(repo.workdir(), message("user commit"));
  ASSERT_TRUE(made.has_value()) << made.error().display();
  // The log below lists the newest commit first, so the answer is "from hook" and not the commit
  // the user asked for.
  EXPECT_EQ(*made, head());
  EXPECT_EQ(*made, trimmed(repo.git({"rev-parse", "HEAD"})));
  EXPECT_EQ(trimmed(repo.git({"log", "-2", "--format=%s"})), "from hook\nuser commit");
  // The full id, not a shortened one.
  EXPECT_EQ(made->size(), 40u);
}

// Without a hook that git runs before its own check, the emptiness check waits for git to fail; the answers are those
// of the check made first: its refusal before a missing identity, libgit2's words for unresolved conflicts outside a
// merge. A post-index-change hook (git runs it before the check) keeps the check first: the hook never runs.
TEST_F(Commit, EmptyAndConflictedIndexesAreAnsweredAsWhenCheckedFirst) {
  const auto hooks = repo.path() / ".git/hooks";
  // The hook leaves a file behind, so a run of git that gets as far as writing the index would be
  // noticed.
  make_executable(hooks / "post-index-change", "#!/bin/sh\ntouch .git/index-hook-ran\n");
  EXPECT_EQ(fails(message("m")), "Nothing to commit: staged tree matches HEAD (empty commit)");
  EXPECT_FALSE(fs::exists(repo.path() / ".git/index-hook-ran"));
  fs::remove(hooks / "post-index-change");

  // With no identity and nothing staged both refusals apply, and the one about the empty commit
  // must win.
  repo.git({"config", "--unset", "user.name"});
  repo.git({"config", "--unset", "user.email"});
  EXPECT_EQ(fails(message("m")), "Nothing to commit: staged tree matches HEAD (empty commit)");
  // Put back because the plain git commits below need an identity.
  repo.git({"config", "user.name", "Test User"});
  repo.git({"config", "user.email", "test@example.com"});

  // Conflicts left in the index by a merge whose state files are gone.
  repo.git({"checkout", "-q", "-b", "other"});
  stage("other\n");
  repo.git({"commit", "-q", "-m", "other"});
  repo.git({"checkout", "-q", "main"});
  stage("main\n");
  repo.git({"commit", "-q", "-m", "main"});
  const std::string tip = head();
  EXPECT_NE(repo.try_git({"merge", "other"}).status, 0);
  // Without these files git no longer sees a merge, but the index keeps its conflicted entries for
  // f.txt. This separates the conflict answer from the one for an open merge.
  for (const char* name : {"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE"}) fs::remove(repo.path() / ".git" / name);
  EXPECT_THAT(fails(message("m")), HasSubstr("not fully merged"));
  EXPECT_EQ(head(), tip);
}

// The staged tree is only compared before git runs; git stores it, and an index naming an object that is not
// stored is refused in git's words, HEAD unchanged. Nothing staged is refused before any hook runs.
TEST_F(Commit, GitStoresTheTreeAndRefusesMissingObjects) {
  const auto hooks = repo.path() / ".git/hooks";
  // The hook lets every commit through and only records that it ran.
  make_executable(hooks / "pre-commit", "#!/bin/sh\ntouch .git/pre-commit-ran\n");
  EXPECT_EQ(fails(message("m")), "Nothing to commit: staged tree matches HEAD (empty commit)");
  EXPECT_FALSE(fs::exists(repo.path() / ".git/pre-commit-ran"));

  // With --cacheinfo git adds the entry without asking whether the object exists, which gives an
  // index whose tree cannot be stored.
  repo.git({"update-index", "--add", "--cacheinfo", "100644,1234567890123456789012345678901234567890,gone/blob"});
  const std::string refusal = fails(message("m"));
  EXPECT_NE(refusal.find("invalid object"), std::string::npos) << refusal;
  EXPECT_EQ(head(), base);

  // Takes the broken entry out again, otherwise the commit below would be refused too.
  repo.git({"rm", "-q", "--cached", "gone/blob"});
  stage("changed\n");
  // Two new folder levels mean that git has to store trees for "new" and "new/deeper" besides the
  // root.
  repo.write("new/deeper/file.txt", "new\n");
  repo.git({"add", "new"});
  auto made = commit(repo.workdir(), message("stored by git"));
  ASSERT_TRUE(made.has_value()) << made.error().display();
  // The check fails if a tree or a file that the commit reaches was not stored.
  EXPECT_EQ(repo.try_git({"fsck", "--no-dangling"}).status, 0);
  EXPECT_EQ(trimmed(repo.git({"ls-tree", "-r", "--name-only", "HEAD"})), "f.txt\nnew/deeper/file.txt");
}

TEST_F(Commit, MessagesLongerThanACommandLineTakeCommit) {
  stage("long\n");
  // The loop below brings the message to at least 307200 bytes, above the 131072 that Linux allows
  // for a single argument, so it can only reach git through a file.
  std::string long_message = "subject\n\n";
  while (long_message.size() < 300 * 1024) long_message += "a line of the body that goes on and on\n";
  auto made = commit(repo.workdir(), message(long_message));
  ASSERT_TRUE(made.has_value()) << made.error().display();
  // The log adds one newline after the message, hence the extra one here. The output is not
  // trimmed, so a lost or added line end would show.
  EXPECT_EQ(repo.git({"log", "-1", "--format=%B"}), long_message + "\n");
}

// Nothing is staged here: an amend that only rewords the message is not refused as an empty
// commit.
TEST_F(Commit, AmendSignoffAndMessageReachGit) {
  auto amend = message("reworded");
  amend.amend = true;
  amend.signoff = true;
  auto made = commit(repo.workdir(), amend);
  ASSERT_TRUE(made.has_value()) << made.error().display();
  EXPECT_NE(*made, base);
  EXPECT_EQ(trimmed(repo.git({"log", "--format=%P"})), "");  // still the root commit, rewritten
  EXPECT_EQ(trimmed(repo.git({"log", "-1", "--format=%B"})), "reworded\n\nSigned-off-by: Test User <test@example.com>");
}

TEST_F(Commit, SignsWithSshWhenAskedAndNotWhenRefused) {
  TempDir keys;
  auto made_key = ruvo::testing::run_command(
      {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test@example.com", "-f", (keys / "key").string()});
  // A machine whose ssh-keygen cannot do this skips the test instead of failing it.
  if (made_key.status != 0) GTEST_SKIP() << "ssh-keygen cannot make a key: " << made_key.err;
  // Each line of this file is an identity followed by its public key. Git needs it to verify an
  // SSH signature, not to make one.
  ruvo::testing::write_file(keys / "allowed_signers",
                            "test@example.com " + ruvo::testing::read_file(keys / "key.pub"));
  repo.git({"config", "gpg.format", "ssh"});
  repo.git({"config", "user.signingkey", (keys / "key.pub").string()});
  repo.git({"config", "gpg.ssh.allowedSignersFile", (keys / "allowed_signers").string()});
  // Signing is on by default from here, so the unsigned commit below proves that the request
  // overrides the configuration.
  repo.git({"config", "commit.gpgsign", "true"});

  stage("signed\n");
  auto signed_request = message("signed");
  signed_request.sign_commit = true;
  auto signed_commit = commit(repo.workdir(), signed_request);
  ASSERT_TRUE(signed_commit.has_value()) << signed_commit.error().display();
  EXPECT_EQ(repo.try_git({"verify-commit", *signed_commit}).status, 0);

  stage("unsigned\n");
  auto unsigned_request = message("unsigned");
  unsigned_request.sign_commit = false;  // even though commit.gpgsign asks for it
  auto unsigned_commit = commit(repo.workdir(), unsigned_request);
  ASSERT_TRUE(unsigned_commit.has_value()) << unsigned_commit.error().display();
  EXPECT_NE(repo.try_git({"verify-commit", *unsigned_commit}).status, 0);
  // "N" means there is no signature at all. The failed verification above would also happen with a
  // bad one.
  EXPECT_EQ(trimmed(repo.git({"log", "-1", "--format=%G?"})), "N");
}

// The command as the page calls it.
class CommitCommand : public Commit {
 protected:
  void SetUp() override {
    // The base fixture has to run first, as it makes the commit in the repository that is opened
    // next.
    Commit::SetUp();
    // Opened in the same state the dispatcher works on, so the expectedRepo that args() sends
    // names the repository that is open there.
    auto opened = state_->git_manager->value.open_repository(repo.path().string());
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
  }
  commands::JsonResult call(Json args) { return dispatcher_.invoke("commit", args); }
  Json args(const std::string& text) const { return Json{{"message", text}, {"expectedRepo", repo.path().string()}}; }

  // Declared before the dispatcher because members are initialised in this order and the
  // dispatcher is built from it.
  std::shared_ptr<app::AppState> state_ = app::AppState::create();
  commands::Dispatcher dispatcher_{state_};
};

TEST_F(CommitCommand, CommitsAndAnswersTheNewHead) {
  stage("changed\n");
  auto request = args("change f");
  // Null for an optional argument has to mean the same as leaving it out, not a wrong type.
  request["amend"] = nullptr;
  request["signCommit"] = nullptr;
  request["signoff"] = false;
  request["authorName"] = nullptr;
  auto result = call(request);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, Json(head()));
  EXPECT_NE(head(), base);
}

// A hook that never ends holds nothing once the application shuts down: git is killed with its process group (the
// hook included), the command answers with a sentence, and the next repository command runs.
TEST_F(CommitCommand, ShutdownEndsAHookThatNeverEnds) {
  // The hook writes its process id to a .part file and then renames it, so once this file exists
  // its content is complete. As exec keeps the process id, the number still names the sleeping
  // hook.
  const fs::path pid_file = repo.path() / ".git/hook.pid";
  make_executable(repo.path() / ".git/hooks/pre-commit",
                  "#!/bin/sh\necho $$ > '" + pid_file.string() + ".part'\nmv '" + pid_file.string() + ".part' '" +
                      pid_file.string() + "'\nexec sleep 1000\n");
  stage("held\n");
  // On a thread of its own, because the call does not return while the hook sleeps.
  auto pending = std::async(std::launch::async, [&] { return call(args("held")); });
  (void)ruvo::testing::eventually([&] { return fs::exists(pid_file); });
  ASSERT_TRUE(fs::exists(pid_file)) << "the hook never started";
  const pid_t hook = ruvo::testing::as_pid(ruvo::testing::read_file(pid_file));
  // Asked while the hook is alive, since a process that has ended and been collected no longer has
  // a group to look up.
  const pid_t group = ::getpgid(hook);
  ASSERT_GT(group, 0);
  EXPECT_NE(group, ::getpgrp());  // git and its hooks run in a group of their own

  const auto started = std::chrono::steady_clock::now();
  app::shutdown_app(app::shutdown_handles(*state_));
  // A bounded wait, so that a commit which ignores the shutdown is reported with a reason.
  ASSERT_EQ(pending.wait_for(ruvo::testing::kHangGuard), std::future_status::ready) << "the commit still waits";
  const auto answered = std::chrono::steady_clock::now() - started;
  std::cout << "The commit answered "
            << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()
            << " ms after the shutdown began\n";
  auto answer = pending.get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kGitStoppedSentence);
  // The group covers git and the hook together. Checking the hook alone would miss a git left
  // running.
  EXPECT_TRUE(ruvo::testing::group_is_gone(group));
  // A leftover lock file would make later git commands that write the index fail.
  EXPECT_FALSE(fs::exists(repo.path() / ".git/index.lock"));
  EXPECT_EQ(head(), base);

  // Nothing stays locked: the next repository command runs (with a fresh token, as after a restart).
  runtime::rearm_shutdown();
  // Also on its own thread, so that an operation lock still held shows up as a timeout here and
  // does not block the test in the call itself.
  auto next = std::async(std::launch::async, [&] {
    return dispatcher_.invoke("get_status", Json{{"expectedRepo", repo.path().string()}});
  });
  ASSERT_EQ(next.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the operation lock is still held";
  auto status = next.get();
  EXPECT_TRUE(status.has_value()) << status.error();
}

TEST_F(CommitCommand, BlankMessagesAreRefusedBeforeTheRepositoryIsRead) {
  // With its Git directory gone the repository cannot be read; the message check still answers first.
  fs::rename(repo.path() / ".git", repo.path() / "git-away");
  // Blank is judged by Unicode and not only by ASCII: the list has the ideographic space, the
  // no-break space, the paragraph separator and the medium mathematical space.
  for (const std::string text : {"", " \t\r\n", "\u3000", "\u00a0\u2029 \u205f"}) {
    auto result = call(args(text));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Commit message cannot be empty or whitespace-only");
  }
  // The control for the loop: a real message passes the text check and fails for another reason,
  // which shows that the repository was indeed unreadable.
  auto readable = call(args("real message"));
  ASSERT_FALSE(readable.has_value());
  EXPECT_NE(readable.error(), "Commit message cannot be empty or whitespace-only");
  fs::rename(repo.path() / "git-away", repo.path() / ".git");

  // The guard still comes first.
  auto unguarded = call(Json{{"message", " "}});
  // This message is blank as well, yet the answer is about the missing expectedRepo, so that check
  // runs before the one on the text.
  ASSERT_FALSE(unguarded.has_value());
  EXPECT_EQ(unguarded.error(), "Repository identity is required for this operation");
  auto missing = call(Json{{"expectedRepo", repo.path().string()}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "invalid args `message` for command `commit`: command commit missing required key message");
  // The message is valid here, so the answer must name amend, whose value is text where true or
  // false is expected.
  auto wrong = call(Json{{"message", "m"}, {"amend", "yes"}, {"expectedRepo", repo.path().string()}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error(), StartsWith("invalid args `amend` for command `commit`: "));
}

TEST_F(CommitCommand, EngineErrorsCarryTheirSuffixes) {
  repo.write("f.txt", "changed\n");
  repo.git({"add", "f.txt"});
  repo.git({"config", "--unset", "user.name"});
  auto request = args("m");
  // Only the address is given and user.name was removed, so filling in the missing half fails in
  // libgit2. That error keeps its class and code, unlike the sentence for a commit with no
  // identity given at all.
  request["authorEmail"] = "ann@example.org";
  auto result = call(request);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), HasSubstr("; class=Config (7); code=NotFound (-3)"));
}

}  // namespace
}  // namespace ruvo::git
