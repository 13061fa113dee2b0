// Stashes through the real dispatcher: the list, pushing with every combination of untracked and ignored files, the
// check that a selection from an old list still names the same stash, and the actions on a stash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "git/refs/stash.hpp"
#include "open_project_fixture.hpp"
#include "support/fake_git.hpp"
#include "support/log_capture.hpp"

namespace ruvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ruvo::testing::FakeGitOnPath;

// The tests call the stash commands by name through an open project and compare the answers with
// what git itself and the files of the same repository then show. A push answers the id of the new
// stash, and a test keeps that id to build the selection, a position together with an id, that the
// actions take. Pushes and drops shift the positions of the other stashes, so the order of calls
// decides which position an id belongs to. The fixture gives a test a fresh repository with one
// commit on main, and the table tests loop over cases that differ in one respect at a time.
constexpr const char* kStale = git::kStaleStashSentence;
constexpr const char* kClean = git::kNothingToStashSentence;

// A null message leaves the key out, which is not the same as sending an empty string: without the
// key the stash is listed as "On main: WIP", with "" as "On main:".
Json push_args(bool untracked, bool ignored, Json message = nullptr) {
  Json args = {{"includeUntracked", untracked}, {"includeIgnored", ignored}};
  if (!message.is_null()) args["message"] = std::move(message);
  return args;
}

// Takes a row of the list answer, where the id is called oid, and renames it to the stashOid the
// actions expect. The position is the one from the time the list was read, so the selection goes
// stale once the list shifts.
Json selection(const Json& entry) { return {{"index", entry["index"]}, {"stashOid", entry["oid"]}}; }
// Position and id are not checked against each other here, which lets the tests build selections
// that name no stash.
Json selection(std::size_t index, std::string oid) { return {{"index", index}, {"stashOid", std::move(oid)}}; }

class StashCommands : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the project is already open when the first
  // commit is made.
  StashCommands() {
    repo_.write(".gitignore", "*.log\n");
    repo_.write("a.txt", "one\n");
    repo_.write("b.txt", "bee\n");
    repo_.commit_all("one");
  }

  Json list() const { return project_.ok("stash_list"); }
  std::string git_out(std::initializer_list<std::string> args) const { return trimmed(repo_.git(args)); }
  // With these flags git names ignored files and every single untracked file too, so an empty
  // answer means that the work tree holds nothing but unchanged tracked files.
  std::string porcelain() const { return git_out({"status", "--porcelain", "--ignored", "--untracked-files=all"}); }
  // A stash of one change to a.txt; answers its id.
  std::string push_change(const std::string& content, const std::string& message) const {
    // The content must differ from the committed "one\n", or there is nothing to stash and no id
    // to answer. A push puts a.txt back to HEAD, so a second call starts from "one\n" again.
    repo_.write("a.txt", content);
    return project_.ok("stash_push", push_args(false, false, message)).get<std::string>();
  }
  // Leaves a merge stopped at a conflict on a.txt.
  void conflicted_merge() const {
    // Both branches rewrite the single line of a.txt, starting from the same commit, so git cannot
    // combine them. HEAD ends on main, with the merge state files in .git and unmerged entries for
    // a.txt in the index.
    repo_.git({"checkout", "-q", "-b", "other"});
    repo_.write("a.txt", "theirs\n");
    repo_.commit_all("theirs");
    repo_.git({"checkout", "-q", "main"});
    repo_.write("a.txt", "ours\n");
    repo_.commit_all("ours");
    EXPECT_NE(repo_.try_git({"merge", "other"}).status, 0);
  }

  TestRepo repo_;
  OpenProject project_{repo_};
};

TEST_F(StashCommands, ListIsNewestFirstWithTheRecordedMessages) {
  EXPECT_EQ(project_.outcome("stash_list"), "[]");
  // Each push puts its stash at position 0 and moves the others up by one, so after four pushes
  // the first one is at position 3.
  const std::string first = push_change("two\n", "first");
  const std::string second = push_change("three\n", "second");
  repo_.write("b.txt", "changed\n");
  const std::string wip = project_.ok("stash_push", push_args(false, false)).get<std::string>();
  repo_.write("b.txt", "again\n");
  const std::string empty = project_.ok("stash_push", push_args(false, false, "")).get<std::string>();

  // The reflog drops the space after the colon when the message is empty.
  const Json expected = Json::array({
      {{"index", 0}, {"message", "On main:"}, {"oid", empty}},
      {{"index", 1}, {"message", "On main: WIP"}, {"oid", wip}},
      {{"index", 2}, {"message", "On main: second"}, {"oid", second}},
      {{"index", 3}, {"message", "On main: first"}, {"oid", first}},
  });
  EXPECT_EQ(list(), expected);
  // Git's own name for position 2 must give the same id as the list, which ties the command's
  // numbering to git's.
  EXPECT_EQ(git_out({"rev-parse", "stash@{2}"}), second);
  EXPECT_EQ(first.size(), 40u);
}

TEST_F(StashCommands, PushDecidesByTheWorkTreeAndLeavesItAtHead) {
  // An empty tree and a refused push are told apart. An ignored file without its flag counts as no
  // change and gives the fixed clean sentence, while an untracked file without a flag is seen as a
  // change and then fails with NotFound, because nothing in it may be stashed.
  enum class Expect { clean, nothing_to_stash, stashed };
  struct Case {
    const char* name;
    std::function<void(const TestRepo&)> prepare;
    bool untracked;
    bool ignored;
    Expect expect;
    // Stays empty for the tracked edits, since such a stash has no untracked-files commit to look
    // into.
    std::vector<std::string> stashed_untracked;  // files in the stash's untracked-files commit
  };
  const auto nothing = [](const TestRepo&) {};
  const auto ignored_file = [](const TestRepo& r) { r.write("build.log", "noise\n"); };
  const auto untracked_file = [](const TestRepo& r) { r.write("new.txt", "new\n"); };
  // One edit is staged and the other is not, so the stash has to take both for the work tree to
  // end up at HEAD.
  const auto edits = [](const TestRepo& r) {
    r.write("a.txt", "staged\n");
    r.git({"add", "a.txt"});
    r.write("b.txt", "unstaged\n");
  };
  // The ignored flag alone also takes plain untracked files: new.txt is stashed in the row that
  // sets just that flag. The untracked flag alone does not reach build.log, so that row still
  // counts as clean.
  const Case cases[] = {
      {"clean tree", nothing, false, false, Expect::clean, {}},
      {"clean tree, both flags", nothing, true, true, Expect::clean, {}},
      {"only ignored, no flags", ignored_file, false, false, Expect::clean, {}},
      {"only ignored, untracked flag", ignored_file, true, false, Expect::clean, {}},
      {"only ignored, ignored flag", ignored_file, false, true, Expect::stashed, {"build.log"}},
      {"only untracked, no flags", untracked_file, false, false, Expect::nothing_to_stash, {}},
      {"only untracked, untracked flag", untracked_file, true, false, Expect::stashed, {"new.txt"}},
      {"only untracked, ignored flag", untracked_file, false, true, Expect::stashed, {"new.txt"}},
      {"tracked edits", edits, false, false, Expect::stashed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A repository of its own keeps the stashes and leftover files of one case out of the next, so
    // that stash@{0} and the empty stash list mean what the checks assume.
    TestRepo repo;
    repo.write(".gitignore", "*.log\n");
    repo.write("a.txt", "one\n");
    repo.write("b.txt", "bee\n");
    repo.commit_all("one");
    OpenProject project(repo);
    c.prepare(repo);
    // Taken after the case's own changes and before the push, so that a push which stashes nothing
    // can be shown to have left everything in place.
    const std::string before = trimmed(repo.git({"status", "--porcelain", "--ignored", "--untracked-files=all"}));

    const auto result = project.call("stash_push", push_args(c.untracked, c.ignored));
    const std::string stashes = trimmed(repo.git({"stash", "list"}));
    switch (c.expect) {
      case Expect::clean:
        EXPECT_EQ(outcome(result), kClean);
        EXPECT_EQ(stashes, "");
        break;
      case Expect::nothing_to_stash:
        ASSERT_FALSE(result.has_value());
        EXPECT_THAT(result.error(), HasSubstr("nothing to stash"));
        EXPECT_THAT(result.error(), HasSubstr("code=NotFound (-3)"));
        EXPECT_EQ(stashes, "");
        break;
      case Expect::stashed: {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->get<std::string>(), trimmed(repo.git({"rev-parse", "stash@{0}"})));
        // Ignored files are listed here as well, so in the row with the ignored flag build.log
        // must really have left the work tree.
        EXPECT_EQ(trimmed(repo.git({"status", "--porcelain", "--ignored", "--untracked-files=all"})), "");
        if (!c.stashed_untracked.empty()) {
          // Git keeps stashed untracked files in a third parent of the stash commit. That parent
          // is missing when there were none, so it is read just for the cases that expect files.
          const std::string files = trimmed(repo.git({"ls-tree", "--name-only", "stash@{0}^3"}));
          for (const auto& file : c.stashed_untracked) EXPECT_THAT(files, HasSubstr(file));
        }
        break;
      }
    }
    if (c.expect != Expect::stashed) {
      EXPECT_EQ(trimmed(repo.git({"status", "--porcelain", "--ignored", "--untracked-files=all"})), before);
    }
  }
}

TEST_F(StashCommands, PushLogsTheMessageThenTheNewId) {
  // The capture must exist before the push, since it is the push that writes the lines. The filter
  // lets through the git target from level info up.
  const LogCapture lines("ruvo_vevudo::git=info");
  const std::string id = push_change("two\n", "logged");
  const std::string text = lines.text();
  const auto saving = text.find("Stashing changes with message: logged");
  const auto created = text.find("Stash created with oid: " + id);
  // Both positions are checked first because npos is the largest value: with the second line
  // missing, the comparison below would still hold.
  ASSERT_NE(saving, std::string::npos) << text;
  ASSERT_NE(created, std::string::npos) << text;
  EXPECT_LT(saving, created);
  EXPECT_THAT(text, HasSubstr("ruvo_vevudo::git"));
}

TEST_F(StashCommands, PushWithoutIdentityWritesNothing) {
  // A stash is stored as commits, and a commit needs an author. Without a name and an email the
  // push has to fail before the stash is written or a.txt is put back.
  repo_.git({"config", "--unset", "user.name"});
  repo_.git({"config", "--unset", "user.email"});
  repo_.write("a.txt", "two\n");
  const std::string answer = project_.outcome("stash_push", push_args(true, false));
  EXPECT_THAT(answer, HasSubstr("user.name"));
  EXPECT_THAT(answer, HasSubstr("class=Config (7)"));
  EXPECT_EQ(git_out({"stash", "list"}), "");
  EXPECT_EQ(repo_.read("a.txt"), "two\n");
}

TEST_F(StashCommands, PushMessageWithNulIsRefused) {
  repo_.write("a.txt", "two\n");
  // The length is given because a string built from the literal alone would end at the NUL byte
  // and send just "a".
  EXPECT_EQ(project_.outcome("stash_push", push_args(false, false, std::string("a\0b", 3))), git::kNulByteSentence);
  EXPECT_EQ(git_out({"stash", "list"}), "");
}

TEST_F(StashCommands, StaleSelectionsAreRefusedByEveryAction) {
  const std::string older = push_change("two\n", "older");
  const std::string newer = push_change("three\n", "newer");
  std::string upper = newer;
  // The cast to unsigned char is there because toupper is undefined for negative values. Digits
  // stay as they are.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    Json args;
    std::string expected;  // the whole answer, or a part of it when `partial`
    bool partial = false;
  };
  // The list holds newer at 0 and older at 1, so 2 is the first position past the end. Twelve
  // correct digits parse as an id but do not equal the full one, so they are stale, while text
  // that cannot be an id gets a parse error instead.
  const Case cases[] = {
      {"position past the end", selection(2, older), kStale},
      {"id of the stash at another position", selection(0, older), kStale},
      {"shortened id", selection(0, newer.substr(0, 12)), kStale},
      {"not hexadecimal", selection(0, "xyz"), "unable to parse OID - contains invalid characters", true},
      {"empty id", selection(0, ""), "unable to parse OID - too short", true},
      {"id with a digit too many", selection(0, newer + "0"), "unable to parse OID - too long", true},
      {"id with a NUL byte", selection(0, newer.substr(0, 20) + std::string(1, '\0')), git::kNulByteSentence},
  };
  // A std::string, so that the comparison with "stash_branch" below compares the text and not two
  // pointers.
  for (const std::string command : {"stash_apply", "stash_pop", "stash_drop", "stash_branch"}) {
    for (const auto& c : cases) {
      Json args = c.args;
      if (command == "stash_branch") args["branchName"] = "topic";
      const std::string answer = project_.outcome(command, args);
      if (c.partial) {
        EXPECT_THAT(answer, HasSubstr(c.expected)) << command << ": " << c.name;
      } else {
        EXPECT_EQ(answer, c.expected) << command << ": " << c.name;
      }
    }
  }
  // After 4 commands with 7 bad selections each, 28 refusals in all, both stashes must still be
  // there and a.txt must be as committed.
  EXPECT_EQ(list().size(), 2u);
  EXPECT_EQ(repo_.read("a.txt"), "one\n");

  // The id in upper case is the same id.
  EXPECT_EQ(project_.outcome("stash_drop", selection(0, upper)), "ok");
  // Dropping position 0 moved older from 1 to 0, so the selection of position 0 with the id of
  // older, refused in the table above, is now the right one.
  EXPECT_EQ(list(), Json::array({{{"index", 0}, {"message", "On main: older"}, {"oid", older}}}));
  EXPECT_EQ(project_.outcome("stash_drop", selection(0, older)), "ok");
  for (const char* command : {"stash_apply", "stash_pop", "stash_drop"}) {
    // On an empty list position 0 is already past the end, so the selection that has just worked
    // is stale.
    EXPECT_EQ(project_.outcome(command, selection(0, older)), kStale) << command << " on an empty list";
  }
  {
    Json args = selection(0, older);
    args["branchName"] = "topic";
    EXPECT_EQ(project_.outcome("stash_branch", args), kStale) << "stash_branch on an empty list";
  }
}

TEST_F(StashCommands, IndexMustBeANonNegativeInteger) {
  const std::string id = push_change("two\n", "x");
  // The id is a valid one, so the index alone is at fault. The string "0" and null are not
  // converted to a number but refused like -1 and 0.5, before a stash is touched.
  for (const Json& index : {Json(-1), Json(0.5), Json("0"), Json(nullptr)}) {
    const std::string answer = project_.outcome("stash_drop", {{"index", index}, {"stashOid", id}});
    EXPECT_THAT(answer, HasSubstr("invalid args `index` for command `stash_drop`")) << index.dump();
  }
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(StashCommands, ApplyRestoresIndexAndWorkTreeAndKeepsTheStash) {
  repo_.write("a.txt", "staged\n");
  repo_.git({"add", "a.txt"});
  repo_.write("b.txt", "unstaged\n");
  const std::string id = project_.ok("stash_push", push_args(false, false, "both")).get<std::string>();
  ASSERT_EQ(porcelain(), "");

  EXPECT_EQ(project_.outcome("stash_apply", selection(0, id)), "ok");
  // The first column of git's short status is the index and the second the work tree: a.txt comes
  // back staged and b.txt unstaged, as they were before the push.
  EXPECT_EQ(porcelain(), "M  a.txt\n M b.txt");
  EXPECT_EQ(repo_.read("a.txt"), "staged\n");
  EXPECT_EQ(repo_.read("b.txt"), "unstaged\n");
  EXPECT_EQ(list(), Json::array({{{"index", 0}, {"message", "On main: both"}, {"oid", id}}}));
}

TEST_F(StashCommands, PopRestoresAndTheNextStashMovesDown) {
  const std::string older = push_change("two\n", "older");
  repo_.write("b.txt", "staged\n");
  repo_.git({"add", "b.txt"});
  const std::string newer = project_.ok("stash_push", push_args(false, false, "newer")).get<std::string>();

  EXPECT_EQ(project_.outcome("stash_pop", selection(0, newer)), "ok");
  // The M in the first column shows that pop restores the staged state too, and a.txt, which
  // belongs to the older stash, stays untouched.
  EXPECT_EQ(porcelain(), "M  b.txt");
  EXPECT_EQ(list(), Json::array({{{"index", 0}, {"message", "On main: older"}, {"oid", older}}}));
}

TEST_F(StashCommands, ApplyOrPopThatConflictsWithLocalChangesKeepsTheStash) {
  const std::string id = push_change("stashed\n", "conflicting");
  repo_.write("a.txt", "local\n");
  // The failed apply must leave everything as it was, so the same selection is still good for the
  // pop that follows.
  for (const char* command : {"stash_apply", "stash_pop"}) {
    const std::string answer = project_.outcome(command, selection(0, id));
    EXPECT_THAT(answer, HasSubstr("conflict")) << command;
    // The selection is right, so the answer must speak of the conflict and not claim that the list
    // is old.
    EXPECT_THAT(answer, Not(HasSubstr(kStale))) << command;
    EXPECT_EQ(repo_.read("a.txt"), "local\n") << command;
    EXPECT_EQ(list().size(), 1u) << command;
  }
}

TEST_F(StashCommands, DropTwiceFromOneListIsStale) {
  push_change("two\n", "older");
  push_change("three\n", "newer");
  // Read once and deliberately not again: after the first drop the older stash has moved from 1 to
  // 0, and position 1 of this list lies past the end.
  const Json first_list = list();
  EXPECT_EQ(project_.outcome("stash_drop", selection(first_list[0])), "ok");
  EXPECT_EQ(project_.outcome("stash_drop", selection(first_list[1])), kStale);
  EXPECT_EQ(list(), Json::array({{{"index", 0}, {"message", "On main: older"}, {"oid", first_list[1]["oid"]}}}));
}

TEST_F(StashCommands, OperationInProgressStopsPushApplyAndPopButNotDrop) {
  const std::string id = push_change("stashed\n", "kept");
  conflicted_merge();
  const std::string in_merge = " while Git operation Merge is in progress. Finish or abort the operation first.";
  repo_.write("b.txt", "changed\n");
  EXPECT_EQ(project_.outcome("stash_push", push_args(true, true)), "Cannot stash changes" + in_merge);
  EXPECT_EQ(project_.outcome("stash_apply", selection(0, id)), "Cannot apply a stash" + in_merge);
  EXPECT_EQ(project_.outcome("stash_pop", selection(0, id)), "Cannot pop a stash" + in_merge);

  // The same merge without its state files: only the conflicted index is left.
  for (const char* file : {"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE"}) fs::remove(repo_.path() / ".git" / file);
  const std::string conflicts = " while the index has unresolved conflicts. Resolve them or use Abort Operation first.";
  EXPECT_EQ(project_.outcome("stash_push", push_args(false, false)), "Cannot stash changes" + conflicts);
  EXPECT_EQ(project_.outcome("stash_apply", selection(0, id)), "Cannot apply a stash" + conflicts);
  EXPECT_EQ(project_.outcome("stash_pop", selection(0, id)), "Cannot pop a stash" + conflicts);
  EXPECT_EQ(list().size(), 1u);

  // A drop changes the stash list and neither index nor work tree, so unresolved conflicts do not
  // stand in its way.
  EXPECT_EQ(project_.outcome("stash_drop", selection(0, id)), "ok");
  EXPECT_EQ(project_.outcome("stash_list"), "[]");
}

TEST_F(StashCommands, DropWorksDuringAMerge) {
  const std::string id = push_change("stashed\n", "kept");
  conflicted_merge();
  // Here the merge state files are still in place, unlike at the drop that ends the test before
  // this one.
  EXPECT_EQ(project_.outcome("stash_drop", selection(0, id)), "ok");
  EXPECT_EQ(project_.outcome("stash_list"), "[]");
}

TEST_F(StashCommands, MessageThatIsNotUtf8IsListedReplacedAndCanBeActedOn) {
  push_change("two\n", "plain");
  repo_.write("b.txt", "changed\n");
  // Git makes this stash directly because the byte 0xff cannot occur in UTF-8 text, and so not in
  // a JSON message either.
  repo_.git({"stash", "push", "-m", "bad \xff byte"});
  const Json entries = list();
  ASSERT_EQ(entries.size(), 2u);
  // The bad byte is listed as U+FFFD, whose UTF-8 form is EF BF BD. The selection carries position
  // and id but no message, so the replaced text does not hinder the pop.
  EXPECT_EQ(entries[0]["message"], "On main: bad \xEF\xBF\xBD byte");
  EXPECT_EQ(entries[1]["message"], "On main: plain");
  EXPECT_EQ(project_.outcome("stash_pop", selection(entries[0])), "ok");
  EXPECT_EQ(repo_.read("b.txt"), "changed\n");
  EXPECT_EQ(list(), Json::array({{{"index", 0}, {"message", "On main: plain"}, {"oid", entries[1]["oid"]}}}));
}

TEST_F(StashCommands, BranchFromAStashTakesTheTrimmedNameAndDropsTheStash) {
  const std::string base = git_out({"rev-parse", "HEAD"});
  repo_.write("b.txt", "staged\n");
  repo_.git({"add", "b.txt"});
  repo_.write("new.txt", "new\n");
  const std::string id = project_.ok("stash_push", push_args(true, false, "for topic")).get<std::string>();
  // A further commit moves main away from the commit the stash was made on, so the checks can tell
  // a branch that starts at the stash's base from one that starts at HEAD.
  repo_.write("a.txt", "moved on\n");
  repo_.commit_all("two");
  const std::string wt = project_.path();

  commands::JsonResult made;
  {
    // Records the git command lines while the real git still does the work. The block keeps the
    // git calls of the later checks out of the record.
    FakeGitOnPath git({.pass_through = true});
    made = project_.call("stash_branch", Json{{"index", 0}, {"stashOid", id}, {"branchName", "\u00a0 topic \t"}});
    // The no-break space, the blanks and the tab around the name are gone, and "--" keeps git from
    // reading a name as an option. Git gets the position but not the id, so the id has to be
    // matched before this call.
    const std::vector<std::vector<std::string>> expected = {{"-C", wt, "stash", "branch", "--", "topic", "stash@{0}"}};
    EXPECT_EQ(git.calls(), expected);
  }
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(*made, "topic");
  EXPECT_EQ(git_out({"symbolic-ref", "--short", "HEAD"}), "topic");
  EXPECT_EQ(git_out({"rev-parse", "topic"}), base);
  EXPECT_EQ(repo_.read("a.txt"), "one\n");
  EXPECT_EQ(repo_.read("b.txt"), "staged\n");
  EXPECT_EQ(repo_.read("new.txt"), "new\n");
  EXPECT_EQ(project_.outcome("stash_list"), "[]");
}

TEST_F(StashCommands, BranchRefusalsLeaveTheStash) {
  const std::string id = push_change("two\n", "kept");
  const Json stale = selection(5, id);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    Json selected;
    std::string branch;
    std::string expected;
    // Tells whether the refusal comes from git itself or is given before git is started.
    bool git_runs;
  };
  // The first two rows have a bad name and a stale selection at once and expect the sentence about
  // the name, which fixes the order: first the name, then the selection. In the last row "--help"
  // reaches git as a name and is refused as one.
  const Case cases[] = {
      {"name of spaces, stale selection", [] {}, stale, " \u3000 ", git::kInvalidBranchNameSentence, false},
      {"two dots in a row, stale selection", [] {}, stale, "a..b", git::kInvalidBranchNameSentence, false},
      {"stale selection", [] {}, stale, "topic", kStale, false},
      {"untracked file", [this] { repo_.write("loose.txt", "x\n"); }, selection(0, id), "topic",
       "Cannot integrate changes: working tree, index, or untracked files have changes", false},
      {"existing branch", [] {}, selection(0, id), "main", "fatal: a branch named 'main' already exists", true},
      {"name that looks like an option", [] {}, selection(0, id), "--help", "fatal: '--help' is not a valid branch name",
       true},
  };
  for (const auto& c : cases) {
    c.prepare();
    {
      // A new recorder for each case, so the count of calls starts at zero.
      FakeGitOnPath git({.pass_through = true});
      EXPECT_EQ(project_.outcome("stash_branch", Json{{"index", c.selected["index"]},
                                                      {"stashOid", c.selected["stashOid"]},
                                                      {"branchName", c.branch}}),
                c.expected)
          << c.name;
      EXPECT_EQ(git.calls().size(), c.git_runs ? 1u : 0u) << c.name;
    }
    // Removing a file that is not there is no error, so this can run after every case and leaves
    // the next one a clean tree.
    fs::remove(repo_.path() / "loose.txt");
    EXPECT_EQ(git_out({"symbolic-ref", "--short", "HEAD"}), "main") << c.name;
    EXPECT_EQ(list(), Json::array({{{"index", 0}, {"message", "On main: kept"}, {"oid", id}}})) << c.name;
  }
  EXPECT_EQ(git_out({"branch", "--list", "topic"}), "");
}

TEST_F(StashCommands, BranchFromAStashIsRefusedDuringAMerge) {
  const std::string id = push_change("stashed\n", "kept");
  conflicted_merge();
  // Name and selection are both good, so the merge in progress is the one reason left to refuse.
  EXPECT_EQ(project_.outcome("stash_branch", Json{{"index", 0}, {"stashOid", id}, {"branchName", "topic"}}),
            "Cannot create a branch from a stash while Git operation Merge is in progress. Finish or abort the "
            "operation first.");
  EXPECT_EQ(list().size(), 1u);
}

}  // namespace
}  // namespace ruvo::testing
