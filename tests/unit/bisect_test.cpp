// Bisect with the real git: the probe, the refusals of start in their order, what git is handed (full ids, bad
// first, revisions never read as options), the steps and their guards, and a whole search through the dispatcher.
// A recording git is put first on PATH only where a test must see what was started or reach a state git cannot.
#include "git/history/bisect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

#include "open_project_fixture.hpp"
#include "support/fake_git.hpp"
#include "support/helper_process.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::FakeGitOnPath;
using ruvo::testing::OpenProject;
using ruvo::testing::RecordingGit;
using ruvo::testing::TestRepo;
using ruvo::testing::trimmed;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The full text a step gives when its `git bisect log` probe finds nothing running; compared both
// straight from the functions and through the dispatcher.
constexpr const char* kNoBisect = "No bisect is in progress";

// main: c0 .. c15, each changing f.txt; `ids` oldest first.
struct Line {
  // ids[i] is the commit whose f.txt holds the number i, so the file in the work tree tells which
  // commit is checked out. With the default 4, ids.front() is c0 and ids.back() is c3, the tip of
  // main.
  explicit Line(int commits = 4) {
    for (int i = 0; i < commits; ++i) {
      repo.write("f.txt", fmt::format("{}\n", i));
      ids.push_back(repo.commit_all(fmt::format("c{}", i)));
    }
  }
  std::string wt() const { return repo.path().string(); }
  TestRepo repo;
  std::vector<std::string> ids;
};

// A success becomes "ok: ..." and so can't equal an expected error text; the failed comparison
// then shows what git printed.
std::string error_of(const GitResult<std::string>& result) { return result ? "ok: " + *result : result.error().display(); }

// The call's arguments after "-C <work tree>".
std::vector<std::string> subcommand(const std::vector<std::string>& call) {
  // Each recorded call begins with "-C" and the path, so two entries are dropped. A shorter call
  // is returned whole, since begin() + 2 would pass its end.
  return call.size() >= 2 ? std::vector<std::string>(call.begin() + 2, call.end()) : call;
}
// Calls stay in the order they were started, so comparing the whole list also shows that no
// further git ran.
std::vector<std::vector<std::string>> subcommands(const RecordingGit& git) {
  std::vector<std::vector<std::string>> out;
  for (const auto& call : git.calls()) out.push_back(subcommand(call));
  return out;
}

TEST(Bisect, StatusFollowsGitsBisectLog) {
  Line line;
  OpenProject project(line.repo);
  // A failed call becomes the string "failed", which equals neither true nor false, so an error
  // can't pass for either answer.
  EXPECT_EQ(project.call("bisect_status", Json::object()).value_or(Json("failed")), false);
  line.repo.git({"bisect", "start"});
  EXPECT_EQ(project.call("bisect_status", Json::object()).value_or(Json("failed")), true);
  line.repo.git({"bisect", "reset"});
  EXPECT_EQ(bisect_active(line.wt()).value_or(true), false);
}

// Run in a helper whose PATH leads nowhere, so the test program itself keeps finding git.
RUVO_TEST_HELPER(bisect_without_git_on_path) {
  const char* repo = std::getenv("RUVO_BISECT_REPO");
  const std::string wt = repo != nullptr ? repo : "/";
  auto status = bisect_active(wt);
  std::string out = status ? "started" : status.error().display();
  // The three steps run in the order of the list, each whether or not the one before failed. With
  // the probe's line this makes four lines of output.
  for (const auto& step : {bisect_mark(wt, true), bisect_skip(wt), bisect_reset(wt)}) out += "\n" + error_of(step);
  std::fputs(out.c_str(), stdout);
  return 0;
}

TEST(Bisect, WithoutGitEveryCommandSaysGitCannotStart) {
  Line line;
  testing::TempDir empty;
  platform::ProcessOptions options;
  // Only the helper's environment is changed. The repository's path travels the same way, because
  // the helper is a separate process and can't see `line`.
  options.env_set = {{"PATH", empty.path().string()}, {"RUVO_BISECT_REPO", line.wt()}};
  const auto helper = testing::run_helper("bisect_without_git_on_path", options);
  EXPECT_EQ(helper.status, 0) << helper.err;
  const std::string cannot = "Could not start Git: No such file or directory (os error 2)";
  EXPECT_EQ(helper.out, fmt::format("{0}\n{0}\n{0}\n{0}", cannot));
}

TEST(Bisect, StartRefusesBlankRevisionsBeforeAnyGitStarts) {
  Line line;
  OpenProject project(line.repo);
  FakeGitOnPath fake;
  // Blank is meant in the Unicode sense: the escaped bytes are the UTF-8 forms of the ideographic
  // space, the no-break space and the em space. One blank side is enough for the refusal.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"   ", "HEAD"}, {"\xe3\x80\x80", "HEAD"}, {"HEAD", "\t\n"}, {"", ""}, {"HEAD", "\xc2\xa0\xe2\x80\x83"}};
  for (const auto& [bad, good] : cases) {
    auto refused = project.call("bisect_start", Json{{"badRef", bad}, {"goodRef", good}});
    EXPECT_EQ(testing::outcome(refused), "Both bad and good revisions are required") << bad << "|" << good;
  }
  // The project is opened before the fake goes on PATH, so this empty list speaks for the refused
  // starts alone.
  EXPECT_TRUE(fake.calls().empty());
  // Called directly, the function refuses too, so the check doesn't rest on the dispatcher.
  EXPECT_EQ(error_of(bisect_start(line.wt(), "", "HEAD")), "Both bad and good revisions are required");
  EXPECT_TRUE(fake.calls().empty());
}

TEST(Bisect, StartRefusesLocalChangesButNotIgnoredFiles) {
  Line line;
  const auto bad = line.ids.back();
  const auto good = line.ids.front();
  line.repo.write("untracked.txt", "x\n");
  EXPECT_EQ(error_of(bisect_start(line.wt(), bad, good)), "Commit or stash local changes before starting bisect");
  fs::remove(line.repo.path() / "untracked.txt");
  // Untracked files inside a new folder count one by one, not as the folder.
  line.repo.write("new/deep/file.txt", "x\n");
  EXPECT_EQ(error_of(bisect_start(line.wt(), bad, good)), "Commit or stash local changes before starting bisect");
  fs::remove_all(line.repo.path() / "new");
  line.repo.write("f.txt", "edited\n");
  EXPECT_EQ(error_of(bisect_start(line.wt(), bad, good)), "Commit or stash local changes before starting bisect");
  line.repo.git({"add", "f.txt"});
  EXPECT_EQ(error_of(bisect_start(line.wt(), bad, good)), "Commit or stash local changes before starting bisect");
  // Clears both the index and the edited file; without it the start below would be refused as
  // well.
  line.repo.git({"reset", "-q", "--hard"});
  EXPECT_FALSE(bisect_active(line.wt()).value_or(true));

  // The ignore rule goes into .git because a new .gitignore would itself be an untracked file and
  // make the tree dirty.
  line.repo.write(".git/info/exclude", "*.log\n");
  line.repo.write("build.log", "ignored\n");
  auto started = bisect_start(line.wt(), bad, good);
  ASSERT_TRUE(started.has_value()) << started.error().display();
  // Between c0 and c3 two commits are still untested, so git answers with the next one to try and
  // not with a result.
  EXPECT_THAT(*started, StartsWith("Bisecting: "));
  EXPECT_TRUE(bisect_active(line.wt()).value_or(false));
}

TEST(Bisect, StartDuringABisectIsRefusedByTheOperationCheck) {
  Line line;
  // A real bisect leaves its state in the repository, and the operation check names it in its
  // message before the "already in progress" refusal can be reached.
  line.repo.git({"bisect", "start", line.ids.back(), line.ids.front()});
  EXPECT_EQ(error_of(bisect_start(line.wt(), "HEAD", line.ids.front())),
            "Cannot start a bisect while Git operation Bisect is in progress. Finish or abort the operation first.");

  // Only when the repository reads clean but `git bisect log` still succeeds does the probe itself refuse.
  Line clean;
  RecordingGit::Behaviour behaviour;
  behaviour.pass_through = true;
  behaviour.answered_by_fake = {"bisect log"};
  FakeGitOnPath fake(behaviour);
  EXPECT_EQ(error_of(bisect_start(clean.wt(), clean.ids.back(), clean.ids.front())), "A bisect is already in progress");
  // The order matters: the work tree is checked first, then the probe, and after the probe's
  // refusal no revision is resolved.
  const std::vector<std::vector<std::string>> started = {{"status", "--porcelain", "--untracked-files=all"},
                                                         {"bisect", "log"}};
  EXPECT_EQ(subcommands(fake.git()), started);
}

TEST(Bisect, StartHandsGitFullIdsBadFirst) {
  Line line(6);
  // A tag named "-x": a revision that starts with "-" is still a revision.
  line.repo.git({"update-ref", "refs/tags/-x", line.ids[4]});
  RecordingGit::Behaviour behaviour;
  behaviour.pass_through = true;
  FakeGitOnPath fake(behaviour);
  // Of the six commits c0 to c5, "-x" names c4 and HEAD~5 names c0, hence ids[4] and ids[0] in the
  // last expected call.
  auto started = bisect_start(line.wt(), "-x", "HEAD~5");
  ASSERT_TRUE(started.has_value()) << started.error().display();
  const std::vector<std::vector<std::string>> expected = {
      {"status", "--porcelain", "--untracked-files=all"},
      {"bisect", "log"},
      {"rev-parse", "--verify", "--end-of-options", "-x^{commit}"},
      {"rev-parse", "--verify", "--end-of-options", "HEAD~5^{commit}"},
      {"bisect", "start", line.ids[4], line.ids[0]},
  };
  EXPECT_EQ(subcommands(fake.git()), expected);
  // Entry 0 of a call is "-C" and entry 1 the work tree, the part that subcommand() cuts off.
  EXPECT_EQ(fake.calls().front()[1], line.wt());
  // git's own log confirms that c4 was taken as the bad end; swapped arguments would list it as
  // good.
  EXPECT_EQ(trimmed(line.repo.git({"bisect", "log"})).find("# bad: [" + line.ids[4]) != std::string::npos, true);
}

TEST(Bisect, RevisionsThatNameNoCommitFailWithGitsMessage) {
  Line line;
  // The tree and the blob are objects that exist, but neither can be peeled to a commit, so the
  // "^{commit}" suffix is what makes them fail.
  const std::string tree = trimmed(line.repo.git({"rev-parse", "HEAD^{tree}"}));
  const std::string blob = trimmed(line.repo.git({"rev-parse", "HEAD:f.txt"}));
  const std::string good = line.ids.front();
  RecordingGit::Behaviour behaviour;
  behaviour.pass_through = true;
  for (const std::string& bad : {tree, blob, std::string("no-such-name"), std::string("--help")}) {
    FakeGitOnPath fake(behaviour);
    // The expected message is taken from the installed git and not written out here, so the test
    // holds whatever wording that git uses.
    auto expected = line.repo.try_git({"rev-parse", "--verify", "--end-of-options", bad + "^{commit}"});
    ASSERT_NE(expected.status, 0) << bad;
    auto refused = bisect_start(line.wt(), bad, good);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().display(), trimmed(expected.err)) << bad;
    // The good revision is never tried, and nothing was started.
    EXPECT_EQ(subcommand(fake.git().last_args()),
              (std::vector<std::string>{"rev-parse", "--verify", "--end-of-options", bad + "^{commit}"}));
  }
  // The good one is resolved after the bad one and fails the same way.
  auto bad_good = bisect_start(line.wt(), "HEAD", "no-such-name");
  ASSERT_FALSE(bad_good.has_value());
  EXPECT_THAT(bad_good.error().display(), HasSubstr("Needed a single revision"));
  EXPECT_FALSE(bisect_active(line.wt()).value_or(true));
}

TEST(Bisect, StepsNeedABisectAndRunTheirOwnSubcommand) {
  Line line(16);
  RecordingGit::Behaviour behaviour;
  behaviour.pass_through = true;
  FakeGitOnPath fake(behaviour);
  // With no bisect running each step stops after its probe, which gives four `bisect log` calls
  // and no step command.
  for (const auto& step : {bisect_mark(line.wt(), true), bisect_mark(line.wt(), false), bisect_skip(line.wt()),
                           bisect_reset(line.wt())}) {
    EXPECT_EQ(error_of(step), kNoBisect);
  }
  const std::vector<std::string> probe = {"bisect", "log"};
  EXPECT_EQ(subcommands(fake.git()), std::vector<std::vector<std::string>>(4, probe));

  // Sixteen commits leave fourteen to test. After one good and one bad mark some are still
  // untested, so skip has another commit to move to; with only skipped ones left git would report
  // failure.
  line.repo.git({"bisect", "start", line.ids.back(), line.ids.front()});
  struct Step {
    std::function<GitResult<std::string>()> run;
    std::vector<std::string> subcommand;
  };
  const std::vector<Step> steps = {
      {[&] { return bisect_mark(line.wt(), true); }, {"bisect", "good"}},
      {[&] { return bisect_mark(line.wt(), false); }, {"bisect", "bad"}},
      {[&] { return bisect_skip(line.wt()); }, {"bisect", "skip"}},
      {[&] { return bisect_reset(line.wt()); }, {"bisect", "reset"}},
  };
  // The order of the table counts: reset ends the bisect, so a step placed after it would be
  // refused by the probe.
  for (const auto& step : steps) {
    // Drops the calls recorded so far, so each comparison sees just this step's probe and its
    // command.
    fake.git().forget();
    auto done = step.run();
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_EQ(subcommands(fake.git()), (std::vector<std::vector<std::string>>{probe, step.subcommand}));
  }
  // Bisecting detaches HEAD, and symbolic-ref fails on a detached one; this answer shows that
  // reset returned to the branch.
  EXPECT_EQ(trimmed(line.repo.git({"symbolic-ref", "HEAD"})), "refs/heads/main");
}

TEST(Bisect, StepOutputIsGitsStandardOutputOnly) {
  Line line;
  line.repo.git({"bisect", "start", line.ids.back(), line.ids.front()});
  // git reports a reset on standard error only.
  auto reset = bisect_reset(line.wt());
  ASSERT_TRUE(reset.has_value()) << reset.error().display();
  EXPECT_EQ(*reset, "");

  // A refused step is the command's error in git's words, and nothing is undone.
  line.repo.git({"bisect", "start", line.ids.back(), line.ids.front()});
  RecordingGit::Behaviour behaviour;
  behaviour.pass_through = true;
  // Only `bisect good` is answered by the fake, with exit code 1. The probe still reaches the real
  // git and finds the running bisect, so the step gets as far as its command. The blanks around
  // the error text are trimmed from the result.
  behaviour.answered_by_fake = {"bisect good"};
  behaviour.exit_code = 1;
  behaviour.stderr_text = "  error: refused here\n";
  FakeGitOnPath fake(behaviour);
  EXPECT_EQ(error_of(bisect_mark(line.wt(), true)), "error: refused here");
  EXPECT_TRUE(bisect_active(line.wt()).value_or(false));
}

TEST(Bisect, AWholeSearchThroughTheDispatcher) {
  Line line(16);
  // c11 counts as the first bad commit: a checkout whose f.txt holds 0 to 10 is marked good, 11 to
  // 15 bad.
  const int first_bad = 11;
  OpenProject project(line.repo);
  // The bad revision is padded with a space and an ideographic space; the start succeeds only if
  // both are stripped before git resolves the name.
  auto started = project.call("bisect_start", Json{{"badRef", " main\xe3\x80\x80"}, {"goodRef", line.ids.front()}});
  ASSERT_TRUE(started) << started.error();
  std::string output = started->get<std::string>();
  EXPECT_EQ(project.call("bisect_status", Json::object()).value_or(Json("failed")), true);

  int steps = 0;
  while (output.find("is the first bad commit") == std::string::npos) {
    // Ends the test if the search never reaches a result, where the loop would otherwise run on.
    ASSERT_LT(++steps, 10) << output;
    // git has checked out the next commit to try, so the file's number is that commit's index.
    const int tested = std::stoi(line.repo.read("f.txt"));
    auto marked = project.call("bisect_mark", Json{{"good", tested < first_bad}});
    ASSERT_TRUE(marked) << marked.error();
    output = marked->get<std::string>();
  }
  EXPECT_THAT(output, StartsWith(line.ids[first_bad] + " is the first bad commit"));
  // The first bad commit is one of the fifteen c1 to c15, and halving fifteen takes at most four
  // marks; the limit leaves one to spare.
  EXPECT_LE(steps, 5);

  auto reset = project.call("bisect_reset", Json::object());
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(trimmed(line.repo.git({"symbolic-ref", "HEAD"})), "refs/heads/main");
  EXPECT_EQ(trimmed(line.repo.git({"rev-parse", "HEAD"})), line.ids.back());
  EXPECT_EQ(project.call("bisect_status", Json::object()).value_or(Json("failed")), false);
  EXPECT_EQ(testing::outcome(project.call("bisect_skip", Json::object())), kNoBisect);
  // Without `good` the call must fail with an error that names the field, and not fall back to
  // either mark.
  auto missing = project.call("bisect_mark", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("`good`"));
}

}  // namespace
}  // namespace ruvo::git
