// Linked worktrees through the real dispatcher: the list, every refusal of creation in its order, creation on a new
// or an existing branch with the rollback of a branch it made, removal (stale, unsafe, unclean, current, foreign and
// clean registrations) and locking.
#include <git2.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "git/git_manager.hpp"
#include "git/linked/worktrees.hpp"
#include "open_project_fixture.hpp"
#include "platform/canonical_path.hpp"

namespace ruvo::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A path that cannot be resolved is recorded as a failure and answered as an empty string, so the
// test goes on and its later comparison fails as well. The tests use it wherever a command answers
// a path, since those come back in canonical form and a temporary folder may itself lie behind a
// symbolic link.
std::string canonical_text(const fs::path& path) {
  auto resolved = platform::canonical_path(path.string());
  EXPECT_TRUE(resolved.has_value()) << path;
  return resolved ? *resolved : std::string();
}

// Some folder other than the test repository opened as the project: a linked worktree, for instance.
class OpenFolder {
 public:
  // Opens the folder on the manager of the shared application state, the same state dispatcher_ is
  // built on, so the commands sent through call() act on this folder. A failed opening is recorded
  // without stopping the constructor.
  explicit OpenFolder(const fs::path& path) : path_(path.string()) {
    auto opened = manager().open_repository(path_);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().display());
  }
  // The manager belongs to the shared state, so the project is closed for other users of that
  // state too. Tests that also need project_ make those calls before they construct an OpenFolder.
  ~OpenFolder() { manager().close_repository(); }
  // Takes args by value so that expectedRepo can be added without touching the caller's object.
  // The raw result is returned, failure included; callers must test it before they dereference it.
  commands::JsonResult call(std::string_view name, Json args) const {
    args["expectedRepo"] = path_;
    return dispatcher_.invoke(name, args);
  }

 private:
  static git::GitManager& manager() { return shared_app_state()->git_manager->value; }
  std::string path_;
  commands::Dispatcher dispatcher_{shared_app_state()};
};

Json create_args(const std::string& name, const std::string& path, const std::string& branch) {
  return {{"name", name}, {"path", path}, {"branchName", branch}};
}

// Without a reason the key is still sent, with the value null. A request that lacks the key
// altogether is a different input, and the locking test builds that one by hand.
Json lock_args(const std::string& name, bool locked, Json reason = nullptr) {
  return {{"name", name}, {"locked", locked}, {"reason", std::move(reason)}};
}

// A repository with one commit (and "*.log" ignored), a folder outside it for worktrees, and the repository open as
// the project.
struct Sandbox {
  // The members are initialised before this body runs, so the project is already open when the
  // commit is made. The commands have to see a commit, a branch or a registration that git adds
  // behind the open project.
  Sandbox() {
    repo_.write(".gitignore", "*.log\n");
    repo_.write("a.txt", "one\n");
    repo_.commit_all("one");
  }

  Json list() const { return project_.ok("list_worktrees"); }
  // Keeps the order of the answer, so a comparison with an expected vector checks the sorting as
  // well as the names.
  std::vector<std::string> listed_names() const {
    std::vector<std::string> names;
    for (const auto& entry : list()) names.push_back(entry["name"].get<std::string>());
    return names;
  }
  // A worktree made by git: `git worktree add -b <branch> <outside>/<folder>`; answers its folder.
  fs::path git_worktree(const std::string& folder, const std::string& branch) const {
    // Git names a registration after the last component of its folder, not after the branch:
    // "real/wt" on "branch-wt" is registered as "wt". Callers rely on this when they pass the
    // folder's name to admin().
    const fs::path where = outside_ / folder;
    repo_.git({"worktree", "add", "-q", "-b", branch, where.string()});
    return where;
  }
  // The folder where git keeps one registration. Its "gitdir" file holds the path of the work
  // tree's .git file, and a "locked" file marks a lock. Tests write both by hand to reach states
  // that ordinary git commands would not leave.
  fs::path admin(const std::string& name) const { return repo_.path() / ".git" / "worktrees" / name; }
  // Uses try_git because a non-zero exit is a valid answer here. The full refs/heads/ name keeps a
  // tag or a remote branch of the same name from counting.
  bool branch_exists(const std::string& branch) const {
    return repo_.try_git({"rev-parse", "--verify", "-q", "refs/heads/" + branch}).status == 0;
  }
  // Serves as a snapshot: taken before and after a refused command, equal texts show that no
  // registration was added, dropped, moved or unlocked.
  std::string git_worktree_list() const { return trimmed(repo_.git({"worktree", "list", "--porcelain"})); }

  // Declaration order matters: project_ is built from repo_, and it is destroyed first, before the
  // folders it works on.
  TestRepo repo_;
  TempDir outside_;
  OpenProject project_{repo_};
};

// Sandbox stays separate from the gtest fixture so that a table-driven test can also build a new
// one for each row.
class WorktreeCommands : public ::testing::Test, public Sandbox {};

// Another repository with one commit, made with git in `where`.
void make_other_repository(const fs::path& where) {
  // The author is given on the command line, so the commit does not depend on the git
  // configuration of the machine.
  fs::create_directories(where);
  run_command({"git", "init", "-q", "-b", "main", where.string()});
  write_file(where / "keep.txt", "keep\n");
  run_command({"git", "-C", where.string(), "add", "keep.txt"});
  run_command({"git", "-C", where.string(), "-c", "user.name=U", "-c", "user.email=u@example.com", "commit", "-q",
               "-m", "keep"});
}

TEST_F(WorktreeCommands, ListShowsEachRegistrationWithItsStates) {
  // A repository without linked worktrees answers an empty array, not null, and its own main work
  // tree is not listed.
  EXPECT_EQ(list(), Json::array());

  // Made out of order on purpose: "beta" is registered first but must be listed last, at index 2,
  // where the checks below look for it.
  const fs::path beta = git_worktree("beta", "b1");
  git_worktree("Alpha", "b2");
  git_worktree("alpha2", "b3");
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"Alpha", "alpha2", "beta"}));

  const Json entry = list()[2];
  const Json expected = {{"name", "beta"},      {"path", canonical_text(beta)}, {"is_current", false},
                         {"is_valid", true},    {"is_locked", false},      {"lock_reason", nullptr},
                         {"is_prunable", false}, {"is_main", false}};
  // Compares the whole object, so a field that is missing, renamed or added fails the test too.
  EXPECT_EQ(entry, expected);

  // Locked without a reason, with an empty one, and with one.
  repo_.git({"worktree", "lock", (outside_ / "Alpha").string()});
  // An empty "locked" file still locks: its presence decides is_locked, while its content only
  // supplies lock_reason, and empty content is shown as null.
  write_file(admin("alpha2") / "locked", "");
  repo_.git({"worktree", "lock", "--reason", "on a stick", beta.string()});
  const Json locked = list();
  for (const auto& e : locked) EXPECT_TRUE(e["is_locked"].get<bool>()) << e;
  EXPECT_EQ(locked[0]["lock_reason"], nullptr);
  EXPECT_EQ(locked[1]["lock_reason"], nullptr);
  // Only the start is compared because git may end the file with a line break after the reason.
  // The application's own lock command writes the reason exactly as given, which the locking test
  // checks.
  EXPECT_THAT(locked[2]["lock_reason"].get<std::string>(), StartsWith("on a stick"));

  // A deleted folder: invalid, and prunable once unlocked.
  repo_.git({"worktree", "unlock", beta.string()});
  fs::remove_all(beta);
  const Json stale = list()[2];
  EXPECT_EQ(stale["is_valid"], false);
  EXPECT_EQ(stale["is_prunable"], true);
  EXPECT_EQ(stale["is_current"], false);
  EXPECT_EQ(list()[0]["is_prunable"], false);  // locked
}

TEST_F(WorktreeCommands, ListSortsByTheUnicodeLowerCaseName) {
  // In UTF-8 "É" is C3 89, "ä" is C3 A4 and "é" is C3 A9. Sorted as written, "Éb" would come right
  // after "Zed"; in lower case it becomes "éb" and moves behind both "ähm" and "éa".
  for (const char* name : {"Éb", "éa", "Zed", "ähm"}) {
    project_.ok("create_worktree", create_args(name, (outside_ / name).string(), std::string("branch-") + name));
  }
  // Lower-cased: "zed" < "ähm" < "éa" < "éb" byte for byte; "Éb" itself would sort before "éa".
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"Zed", "ähm", "éa", "Éb"}));
}

TEST_F(WorktreeCommands, FromALinkedWorktreeItsOwnEntryIsCurrent) {
  const fs::path linked = git_worktree("linked", "side");
  git_worktree("other", "other");
  // From the main work tree only the registrations are listed.
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"linked", "other"}));
  OpenFolder open(linked);
  const auto result = open.call("list_worktrees", Json::object());
  // Stops the test on failure, because the lines below dereference the result and index into it.
  ASSERT_TRUE(result.has_value()) << result.error();
  // The main work tree comes first, so the main checkout can be reached from a linked worktree's tab.
  ASSERT_EQ(result->size(), 3u);
  const std::string main_path = canonical_text(repo_.path());
  // The main work tree has no registration to take a name from, so its last path component is
  // expected: for "/tmp/x" the last slash is at 4 and the name starts at 5, giving "x".
  const Json main = {{"name", main_path.substr(main_path.rfind('/') + 1)}, {"path", main_path}, {"is_current", false},
                     {"is_valid", true}, {"is_locked", false}, {"lock_reason", nullptr}, {"is_prunable", false},
                     {"is_main", true}};
  EXPECT_EQ((*result)[0], main);
  EXPECT_EQ((*result)[1]["name"], "linked");
  EXPECT_EQ((*result)[1]["is_current"], true);
  EXPECT_EQ((*result)[2]["is_current"], false);
  EXPECT_EQ((*result)[2]["is_main"], false);
}

TEST_F(WorktreeCommands, CreationChecksInOrderAndChangesNothingOnRefusal) {
  // One obstacle for each kind of bad destination. "dangling" points at nothing, so a check that
  // follows links would call it free; "into-repo" lies outside the repository by its text but
  // leads into it, so the parent must be resolved before the comparison.
  write_file(outside_ / "file", "x");
  fs::create_directory(outside_ / "existing");
  fs::create_symlink(outside_ / "nowhere", outside_ / "dangling");
  fs::create_directory_symlink(repo_.path(), outside_ / "into-repo");
  git_worktree("taken", "taken-branch");
  // Taken after the set-up, so "taken" and its branch belong to the state that must stay
  // unchanged.
  const std::string before_worktrees = git_worktree_list();
  const std::string before_branches = trimmed(repo_.git({"branch", "--list"}));
  const std::string fresh = (outside_ / "fresh").string();
  const std::string in_use = "Cannot add worktree for branch '{}': it is already checked out in a worktree";

  // The three arguments of one request and the exact sentence it must be refused with.
  struct Case {
    std::string name;
    std::string path;
    std::string branch;
    std::string expected;
  };
  const std::string bad_name = git::kInvalidWorktreeNameSentence;
  // Rows with several faults fix the order of the checks. "x.lock" with "relative" and "bad..name"
  // answers the name's sentence, and with a good name the branch is refused before the relative
  // path. The NUL row passes its length, 3 + 1 + 4 = 8, because a plain literal would end at
  // "nul". The "existing/./" row resolves to a folder that exists and is refused like it. "main"
  // is in use because the main work tree has it checked out.
  const Case cases[] = {
      {"", fresh, "new", bad_name},
      {".Git", fresh, "new", bad_name},
      {".", fresh, "new", bad_name},
      {"..", fresh, "new", bad_name},
      {"a/b", fresh, "new", bad_name},
      {"a\\b", fresh, "new", bad_name},
      {"x.lock", fresh, "new", bad_name},
      {std::string("nul\0name", 8), fresh, "new", bad_name},
      {"x.lock", "relative", "bad..name", bad_name},
      {"wt", fresh, "bad..name", "Invalid branch name"},
      {"wt", "relative", "bad..name", "Invalid branch name"},
      {"wt", "relative/wt", "new", "Worktree destination must be an absolute path"},
      {"wt", "", "new", "Worktree destination must be an absolute path"},
      {"wt", "/", "new", "Worktree destination must have a parent directory"},
      {"wt", (outside_ / "missing" / "wt").string(), "new",
       "Invalid worktree parent: No such file or directory (os error 2)"},
      {"wt", (outside_ / "file" / "wt").string(), "new", "Worktree parent must be an existing directory"},
      {"wt", (outside_ / "existing" / "..").string(), "new", "Worktree destination must name a directory"},
      {"wt", (outside_ / "file").string(), "new", "Worktree destination already exists; choose a new directory"},
      {"wt", (outside_ / "existing").string(), "new", "Worktree destination already exists; choose a new directory"},
      {"wt", (outside_ / "existing" / "." / "").string(), "new",
       "Worktree destination already exists; choose a new directory"},
      {"wt", (outside_ / "dangling").string(), "new", "Worktree destination already exists; choose a new directory"},
      {"wt", (repo_.path() / "sub").string(), "new",
       "Choose a worktree destination outside the current repository directory"},
      {"wt", (outside_ / "into-repo" / "sub").string(), "new",
       "Choose a worktree destination outside the current repository directory"},
      {"wt", (repo_.path() / ".git" / "wt").string(), "new",
       "Choose a worktree destination outside the current repository directory"},
      {"taken", fresh, "new", "A worktree with that name already exists"},
      {"wt", fresh, "main", fmt::format(fmt::runtime(in_use), "main")},
      {"wt", fresh, "taken-branch", fmt::format(fmt::runtime(in_use), "taken-branch")},
  };
  // Many rows share the destination "fresh", which works only while each of them is refused; one
  // wrongly accepted request would also upset the rows after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " | " + c.path + " | " + c.branch);
    EXPECT_EQ(project_.outcome("create_worktree", create_args(c.name, c.path, c.branch)), c.expected);
  }
  // Checked once after the loop: a registration, branch or folder left by any of the rows would
  // show here.
  EXPECT_EQ(git_worktree_list(), before_worktrees);
  EXPECT_EQ(trimmed(repo_.git({"branch", "--list"})), before_branches);
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(repo_.path() / "sub"));
}

TEST_F(WorktreeCommands, CreatesOnANewBranchAtHeadOrOnAnExistingOne) {
  const std::string head = trimmed(repo_.git({"rev-parse", "HEAD"}));
  const fs::path made = outside_ / "wt1";
  // The answer to a creation is the complete list entry, so the caller needs no second request;
  // below, the list must hold exactly the same object.
  const Json answer = project_.ok("create_worktree", create_args("wt1", made.string(), "feature"));
  const Json expected = {{"name", "wt1"},     {"path", canonical_text(made)}, {"is_current", false},
                         {"is_valid", true},  {"is_locked", false},      {"lock_reason", nullptr},
                         {"is_prunable", false}, {"is_main", false}};
  EXPECT_EQ(answer, expected);
  EXPECT_EQ(trimmed(repo_.git({"rev-parse", "refs/heads/feature"})), head);
  EXPECT_EQ(trimmed(run_command({"git", "-C", made.string(), "symbolic-ref", "HEAD"}).out), "refs/heads/feature");
  EXPECT_EQ(read_file(made / "a.txt"), "one\n");
  EXPECT_EQ(list(), Json::array({expected}));

  // An existing branch elsewhere than HEAD is checked out as it is.
  repo_.git({"branch", "older", "HEAD"});
  // Moves HEAD one commit past "older". The second worktree must then stand on the first commit,
  // held in head; if the branch were reset to HEAD, the comparison below would fail.
  repo_.write("a.txt", "two\n");
  repo_.commit_all("two");
  const fs::path second = outside_ / "wt2";
  project_.ok("create_worktree", create_args("wt2", second.string(), "older"));
  EXPECT_EQ(trimmed(run_command({"git", "-C", second.string(), "rev-parse", "HEAD"}).out), head);
  // An empty status shows that files and index match the branch's commit, not merely that HEAD was
  // set.
  EXPECT_EQ(trimmed(run_command({"git", "-C", second.string(), "status", "--porcelain"}).out), "");
}

TEST(WorktreeCreation, UnbornHeadGivesTheLibraryErrorAndMakesNothing) {
  // Uses a bare TestRepo instead of the fixture because Sandbox always commits. Here HEAD names a
  // branch without a commit, so there is nothing a new branch could start from.
  TestRepo repo;
  TempDir outside;
  OpenProject project(repo);
  const auto result = project.call("create_worktree", create_args("wt", (outside / "wt").string(), "feature"));
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), HasSubstr("code=UnbornBranch"));
  // A refusal at this point must leave none of the three traces of a creation: branch, destination
  // folder, administrative folder.
  EXPECT_NE(repo.try_git({"rev-parse", "--verify", "-q", "refs/heads/feature"}).status, 0);
  EXPECT_FALSE(fs::exists(outside / "wt"));
  EXPECT_FALSE(fs::exists(repo.path() / ".git" / "worktrees" / "wt"));
}

TEST_F(WorktreeCommands, AFailedAdditionRemovesTheBranchItMade) {
  // An empty administrative folder is no registration (not listed), yet libgit2 cannot add over it.
  fs::create_directories(admin("blocked"));
  EXPECT_EQ(list(), Json::array());
  // The branch has to exist before the worktree can be added on it, so a failed addition comes too
  // late to avoid making "temporary" and must delete it again. The message mentions the rollback
  // only when that deletion fails too.
  const std::string failed =
      project_.outcome("create_worktree", create_args("blocked", (outside_ / "blocked").string(), "temporary"));
  EXPECT_THAT(failed, StartsWith("Could not create worktree: "));
  EXPECT_THAT(failed, EndsWith(". Inspect any partial worktree registration or destination before retrying."));
  EXPECT_THAT(failed, Not(HasSubstr("rollback")));
  EXPECT_FALSE(branch_exists("temporary"));

  // A branch that existed before stays.
  repo_.git({"branch", "kept"});
  // Same obstacle, but the branch was there before the request. The rollback may delete only a
  // branch that the same request created; otherwise a failed addition would cost the user an
  // existing branch.
  EXPECT_THAT(project_.outcome("create_worktree", create_args("blocked", (outside_ / "blocked2").string(), "kept")),
              StartsWith("Could not create worktree: "));
  EXPECT_TRUE(branch_exists("kept"));

  // When the rollback itself fails, both failures are told.
  git::CreateWorktreeRequest request{"blocked", (outside_ / "blocked3").string(), "stuck"};
  // Fails the way libgit2 functions do: it stores a message and class for the thread and returns a
  // negative code. The generic -1 is why the expected text below names a class, Reference (4), but
  // no code.
  const auto refusing = [](git_reference*) {
    git_error_set_str(GIT_ERROR_REFERENCE, "refusing for the test");
    return -1;
  };
  const auto result = git::create_worktree(repo_.workdir(), request, refusing);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message, StartsWith("Could not create worktree: "));
  EXPECT_THAT(result.error().message,
              HasSubstr(". Branch rollback was incomplete: removing temporary branch 'stuck': refusing for the test; "
                        "class=Reference (4). Inspect any partial worktree registration or destination before "
                        "retrying."));
  // The failed rollback leaves the branch behind, which is why the message has to name it.
  EXPECT_TRUE(branch_exists("stuck"));
}

TEST_F(WorktreeCommands, RemovesACleanWorktreeAndKeepsItsBranch) {
  const fs::path wt = git_worktree("done", "finished");
  // Removal takes away the work tree and its administrative folder together. The branch is left
  // alone, since its commits may be reachable from nowhere else.
  EXPECT_EQ(project_.outcome("remove_worktree", {{"name", "done"}}), "ok");
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_FALSE(fs::exists(admin("done")));
  EXPECT_EQ(list(), Json::array());
  EXPECT_TRUE(branch_exists("finished"));
}

TEST_F(WorktreeCommands, RemovalPrunesADeletedFolderWithoutFurtherChecks) {
  const fs::path wt = git_worktree("gone", "gone");
  // With the folder gone there is no content to protect, so the unclean check has nothing to look
  // at and only the administrative folder is left to delete.
  fs::remove_all(wt);
  EXPECT_EQ(project_.outcome("remove_worktree", {{"name", "gone"}}), "ok");
  EXPECT_FALSE(fs::exists(admin("gone")));
  EXPECT_TRUE(branch_exists("gone"));
}

TEST(WorktreeRemoval, RefusalsLeaveEverythingInPlace) {
  struct Case {
    const char* what;
    // Each preparation must register its worktree under the name "wt", because the loop removes
    // that name and looks into its administrative folder. The returned path is what a wrong
    // removal would destroy.
    std::function<fs::path(const Sandbox&)> prepare;  // makes the registration "wt"; answers what must survive
    std::string expected;
  };
  const auto plain = [](const Sandbox& s) { return s.git_worktree("wt", "branch-wt"); };
  const std::string unclean = "Worktree has tracked, untracked, or ignored changes; clean it before removal";
  const std::string locked = "Unlock the worktree before removing it";
  // The lambdas capture plain by reference, which is sound because they are called only within
  // this test. Each starts from a removable worktree and adds the one circumstance that must stop
  // the removal.
  const Case cases[] = {
      {"locked without a reason",
       [&](const Sandbox& s) {
         const fs::path wt = plain(s);
         s.repo_.git({"worktree", "lock", wt.string()});
         return wt / "a.txt";
       },
       locked},
      {"locked with an empty reason",
       [&](const Sandbox& s) {
         const fs::path wt = plain(s);
         write_file(s.admin("wt") / "locked", "");
         return wt / "a.txt";
       },
       locked},
      {"locked and deleted",
       [&](const Sandbox& s) {
         // Without the lock this registration would simply be pruned, as the test above shows. The
         // lock is therefore looked at before the missing folder; the folder is gone, so the
         // record itself is what must survive.
         const fs::path wt = plain(s);
         s.repo_.git({"worktree", "lock", wt.string()});
         fs::remove_all(wt);
         return s.admin("wt") / "gitdir";
       },
       locked},
      {"recorded through a symbolic link",
       [&](const Sandbox& s) {
         fs::create_directory(s.outside_ / "real");
         fs::create_directory_symlink(s.outside_ / "real", s.outside_ / "link");
         const fs::path wt = s.git_worktree("real/wt", "branch-wt");
         // Records the same work tree by way of "link". The files are the right ones, but one
         // component of the recorded path is a symbolic link, and that alone must lead to a
         // refusal.
         write_file(s.admin("wt") / "gitdir", (s.outside_ / "link" / "wt" / ".git").string() + "\n");
         return wt / "a.txt";
       },
       "Refusing to remove a worktree through a symlinked path"},
      {"only an ignored file",
       [&](const Sandbox& s) {
         const fs::path wt = plain(s);
         // "*.log" has no slash, so it matches at any depth. Plain git status stays silent about
         // this file, and a removal that trusted such a status would delete it.
         fs::create_directories(wt / "build" / "deep");
         write_file(wt / "build" / "deep" / "out.log", "x");
         return wt / "build" / "deep" / "out.log";
       },
       unclean},
      {"an untracked file",
       [&](const Sandbox& s) {
         const fs::path wt = plain(s);
         write_file(wt / "new.txt", "x");
         return wt / "new.txt";
       },
       unclean},
      {"a tracked change",
       [&](const Sandbox& s) {
         const fs::path wt = plain(s);
         write_file(wt / "a.txt", "changed\n");
         return wt / "a.txt";
       },
       unclean},
      {"a file where the folder was",
       [&](const Sandbox& s) {
         const fs::path wt = plain(s);
         fs::remove_all(wt);
         write_file(wt, "not a folder");
         return wt;
       },
       "Refusing to remove a worktree path that is not a real directory"},
      {"a registration pointing at another clean repository",
       [&](const Sandbox& s) {
         // The registration is real, but its record now leads to a full repository. That
         // repository is clean, so the unclean check would not stop the removal; the .git found
         // there has to be recognised as no linked worktree of this repository.
         plain(s);
         const fs::path other = s.outside_ / "other";
         make_other_repository(other);
         write_file(s.admin("wt") / "gitdir", (other / ".git").string() + "\n");
         return other / ".git" / "HEAD";
       },
       git::kNotLinkedWorktreeSentence},
      {"a registration pointing at another repository's linked worktree",
       [&](const Sandbox& s) {
         // Harder than the row before: the target really is a linked worktree, with a .git file,
         // but that file leads to the administrative folder of another repository.
         plain(s);
         const fs::path other = s.outside_ / "other";
         make_other_repository(other);
         const fs::path foreign = s.outside_ / "foreign";
         run_command({"git", "-C", other.string(), "worktree", "add", "-q", "-b", "f", foreign.string()});
         write_file(s.admin("wt") / "gitdir", (foreign / ".git").string() + "\n");
         return foreign / "keep.txt";
       },
       git::kNotLinkedWorktreeSentence},
      {"a registration pointing at a sibling worktree that is locked",
       [&](const Sandbox& s) {
         // The target belongs to the same repository, yet its .git file leads to the registration
         // "wt2". Deleting it under the name "wt" would pass by the lock, which is stored with
         // "wt2".
         plain(s);
         const fs::path sibling = s.git_worktree("wt2", "branch-wt2");
         s.repo_.git({"worktree", "lock", sibling.string()});
         write_file(s.admin("wt") / "gitdir", (sibling / ".git").string() + "\n");
         return sibling / "a.txt";
       },
       git::kOtherRegistrationSentence},
      {"a locked sibling whose .git leads back to this registration",
       [&](const Sandbox& s) {
         // Now both directions agree: the record of "wt" names the sibling's folder, and the
         // sibling's .git names "wt". The "wt" registration has no lock file, so the expected
         // refusal has to come from the lock of "wt2", which records the same folder.
         plain(s);
         const fs::path sibling = s.git_worktree("wt2", "branch-wt2");
         s.repo_.git({"worktree", "lock", sibling.string()});
         write_file(s.admin("wt") / "gitdir", (sibling / ".git").string() + "\n");
         write_file(sibling / ".git", "gitdir: " + s.admin("wt").string() + "\n");
         return sibling / "a.txt";
       },
       locked},
      {"a submodule with unpushed work that status is told to ignore",
       [&](const Sandbox& s) {
         // With ignore set to "all", status does not report what changes inside the submodule, so
         // unsaved.txt would go unnoticed. The mere presence of a submodule must therefore refuse
         // the removal. The protocol option lets git clone from a local path, which it may
         // otherwise deny for submodules.
         const fs::path wt = plain(s);
         const fs::path other = s.outside_ / "other";
         make_other_repository(other);
         run_command({"git", "-C", wt.string(), "-c", "protocol.file.allow=always", "submodule", "add", "-q",
                      other.string(), "sm"});
         run_command({"git", "-C", wt.string(), "config", "-f", ".gitmodules", "submodule.sm.ignore", "all"});
         run_command({"git", "-C", wt.string(), "add", ".gitmodules"});
         run_command({"git", "-C", wt.string(), "commit", "-q", "-m", "sm"});
         write_file(wt / "sm" / "unsaved.txt", "mine\n");
         return wt / "sm" / "unsaved.txt";
       },
       git::kWorktreeHasSubmodulesSentence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new repository for each row, since each one registers "wt" and several damage the records.
    Sandbox s;
    const fs::path survivor = c.prepare(s);
    // Taken after the preparation, which itself changes the registrations; only the effect of the
    // command is to be compared.
    const std::string before = s.git_worktree_list();
    EXPECT_EQ(s.project_.outcome("remove_worktree", {{"name", "wt"}}), c.expected);
    EXPECT_TRUE(fs::exists(survivor)) << survivor;
    EXPECT_TRUE(fs::exists(s.admin("wt") / "gitdir"));
    EXPECT_EQ(s.git_worktree_list(), before);
  }
}

TEST_F(WorktreeCommands, RemovalRefusesTheOpenWorktreeAndAFolderHoldingIt) {
  // "outer" is a worktree; "inner" is another one inside its folder, and is the open project.
  const fs::path outer = git_worktree("outer", "outer");
  repo_.git({"worktree", "add", "-q", "-b", "inner", (outer / "nested").string()});
  OpenFolder open(outer / "nested");
  const std::string refusal = "Cannot remove the current worktree or a directory containing it";
  // Registrations carry folder names, so the inner one is called "nested" although its branch is
  // "inner". Removing "nested" would delete the open project directly, and removing "outer" would
  // delete it along with the folder around it.
  for (const char* name : {"nested", "outer"}) {
    const auto result = open.call("remove_worktree", {{"name", name}});
    EXPECT_EQ(outcome(result), refusal) << name;
  }
  EXPECT_TRUE(fs::exists(outer / "nested" / "a.txt"));
  const auto listed = open.call("list_worktrees", Json::object());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 3u) << "the main work tree and both registrations";
  EXPECT_EQ((*listed)[0]["is_main"], true);
}

TEST_F(WorktreeCommands, RemovalNamesOnlyRegistrations) {
  make_other_repository(outside_ / "victim");
  // A name is one folder below .git/worktrees; anything else could reach another repository's folders.
  for (const char* name : {"", ".", "..", "../../../victim/.git", "a/b"}) {
    EXPECT_EQ(project_.outcome("remove_worktree", {{"name", name}}), git::kInvalidWorktreeNameSentence) << name;
    EXPECT_EQ(project_.outcome("set_worktree_lock", lock_args(name, true)), git::kInvalidWorktreeNameSentence) << name;
  }
  // The same arguments serve both commands: remove_worktree receives "locked" and "reason" too,
  // and still answers about the unknown name.
  for (const char* command : {"remove_worktree", "set_worktree_lock"}) {
    EXPECT_EQ(project_.outcome(command, lock_args("missing", true)),
              "No worktree named 'missing' is registered; refresh the list");
  }
  EXPECT_TRUE(fs::exists(outside_ / "victim" / "keep.txt"));
}

TEST_F(WorktreeCommands, LockingKeepsAnExistingLockAndChecksTheReason) {
  git_worktree("wt", "branch-wt");
  const fs::path lock_file = admin("wt") / "locked";
  EXPECT_EQ(project_.outcome("set_worktree_lock", lock_args("wt", true, "first")), "ok");
  EXPECT_EQ(read_file(lock_file), "first");
  EXPECT_EQ(list()[0]["lock_reason"], "first");
  // Locking twice succeeds but does not replace the reason, so the first one stays on disk.
  // Unlocking twice succeeds as well, which lets the steps below unlock without asking for the
  // state.
  EXPECT_EQ(project_.outcome("set_worktree_lock", lock_args("wt", true, "second")), "ok");
  EXPECT_EQ(read_file(lock_file), "first");
  EXPECT_EQ(project_.outcome("set_worktree_lock", lock_args("wt", false)), "ok");
  EXPECT_FALSE(fs::exists(lock_file));
  EXPECT_EQ(project_.outcome("set_worktree_lock", lock_args("wt", false)), "ok");
  EXPECT_FALSE(fs::exists(lock_file));

  // Without a reason, and with an empty one: locked, no reason shown.
  for (const Json& reason : {Json(nullptr), Json("")}) {
    Json args = lock_args("wt", true, reason);
    EXPECT_EQ(project_.outcome("set_worktree_lock", args), "ok");
    EXPECT_EQ(list()[0]["is_locked"], true);
    EXPECT_EQ(list()[0]["lock_reason"], nullptr);
    EXPECT_EQ(project_.outcome("set_worktree_lock", lock_args("wt", false)), "ok");
  }
  // Here the "reason" key is missing, not null. The result must be the same: an empty lock file.
  Json absent = {{"name", "wt"}, {"locked", true}};
  EXPECT_EQ(project_.outcome("set_worktree_lock", absent), "ok");
  EXPECT_EQ(read_file(lock_file), "");
  EXPECT_EQ(project_.outcome("set_worktree_lock", lock_args("wt", false)), "ok");

  const std::string refusal = "Worktree lock reason must be at most 512 bytes and contain no line breaks";
  struct Case {
    const char* what;
    std::string reason;
    bool accepted;
  };
  // The limit counts bytes, not characters, and "é" takes two in UTF-8. 256 of them make 512 bytes
  // and pass; 511 letters plus one "é" are 512 characters but 513 bytes and are refused. Leading
  // and trailing spaces are kept, not trimmed.
  const Case cases[] = {
      {"512 bytes", std::string(512, 'r'), true},
      {"256 two-byte characters", [] {
         std::string s;
         for (int i = 0; i < 256; ++i) s += "é";
         return s;
       }(), true},
      {"a reason kept as given", "  spaced  ", true},
      {"513 bytes", std::string(513, 'r'), false},
      {"512 characters in 513 bytes", std::string(511, 'r') + "é", false},
      {"a line feed", "one\ntwo", false},
      {"a carriage return", "one\rtwo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(project_.outcome("set_worktree_lock", lock_args("wt", true, c.reason)), c.accepted ? "ok" : refusal);
    // A refused reason must leave no lock file at all, not even an empty or shortened one.
    EXPECT_EQ(fs::exists(lock_file), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(read_file(lock_file), c.reason);
    }
    // Needed between rows because an existing lock keeps its reason: without it, the next accepted
    // reason would not be written and the comparison would read the old one.
    project_.outcome("set_worktree_lock", lock_args("wt", false));
  }
}

TEST_F(WorktreeCommands, AStaleRegistrationCannotBeLockedButCanBeUnlocked) {
  const fs::path wt = git_worktree("wt", "branch-wt");
  fs::remove_all(wt);
  // The refusal names the folder in question, and the absence of "class=" shows that it is not the
  // raw text of a libgit2 error.
  const std::string refused = project_.outcome("set_worktree_lock", lock_args("wt", true, "why"));
  EXPECT_THAT(refused, StartsWith("Cannot lock an invalid worktree registration: "));
  EXPECT_THAT(refused, HasSubstr(wt.filename().string()));
  EXPECT_THAT(refused, Not(HasSubstr("class=")));
  EXPECT_FALSE(fs::exists(admin("wt") / "locked"));

  // Written by hand, since the command has just refused to lock this registration. Unlocking must
  // still work, or a locked worktree whose folder is gone could be neither removed nor pruned.
  write_file(admin("wt") / "locked", "old");
  EXPECT_EQ(project_.outcome("set_worktree_lock", lock_args("wt", false)), "ok");
  EXPECT_FALSE(fs::exists(admin("wt") / "locked"));
}

TEST(WorktreeRemovalPath, ChecksEveryPrefix) {
  TempDir dir;
  // The canonical form matters: if the temporary folder itself lay behind a symbolic link, the
  // rows that should pass would be refused for that link instead.
  const std::string root = canonical_text(dir.path());
  fs::create_directories(dir / "a" / "b");
  write_file(dir / "file", "x");
  fs::create_directory_symlink(dir / "a", dir / "link");
  struct Case {
    std::string path;
    std::string expected;  // "" for success
  };
  // Components are checked from left to right and the first fault decides. "/a/../a/b" gets past
  // "a" and is refused at "..", while "/missing/../b" already ends at "missing". Doubled slashes,
  // "." and a trailing slash do no harm. A link is refused as the last component as well as in the
  // middle.
  const Case cases[] = {
      {"", "Worktree path must be absolute before removal"},
      {"relative/a", "Worktree path must be absolute before removal"},
      {"/", ""},
      {root + "/a/b", ""},
      {root + "//a/./b/", ""},
      {root + "/a/../a/b", "Worktree path must not contain parent traversal"},
      {root + "/missing/b", "Worktree path is incomplete or no longer exists"},
      {root + "/missing/../b", "Worktree path is incomplete or no longer exists"},
      {root + "/link/b", "Refusing to remove a worktree through a symlinked path"},
      {root + "/link", "Refusing to remove a worktree through a symlinked path"},
      {root + "/file/b", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    const auto result = git::check_worktree_removal_path(c.path);
    EXPECT_EQ(result ? std::string() : result.error().display(), c.expected) << c.path;
  }
}

TEST(WorktreePaths, WithinComparesWholeComponents) {
  struct Case {
    const char* inner;
    const char* outer;
    bool within;
  };
  // "/a/bc" begins with the text "/a/b" but is a different folder, so a plain prefix test would be
  // wrong. A path counts as within itself, and the root contains "/a/b" although its own slash is
  // already the separator.
  const Case cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},    {"/a/b", "/", true},      {"/", "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::path_within(c.inner, c.outer), c.within) << c.inner << " " << c.outer;
}

}  // namespace
}  // namespace ruvo::testing
