// The branch listing against repositories made with the real git: the current branch in every HEAD state, upstream
// states from real fetches and hand-written configuration, first lines of odd messages and names that are not UTF-8.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <git2.h>

#include <functional>

#include "git/refs/branches.hpp"
#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::TempDir;
using ruvo::testing::TestRepo;
using ruvo::testing::trimmed;
using ::testing::ElementsAre;

// A failed listing is recorded without ending the test, and the caller gets an empty vector, so
// its later checks fail as ordinary mismatches. The error text is streamed only when the
// expectation fails, so error() is not called on a successful result.
std::vector<BranchInfo> list(const TestRepo& repo) {
  auto branches = get_branches(repo.workdir());
  EXPECT_TRUE(branches.has_value()) << branches.error().display();
  return branches ? *branches : std::vector<BranchInfo>{};
}

// Keeps the listing's order, so an ElementsAre on the result checks the order of the entries as
// well as which ones are there.
std::vector<std::string> names(const std::vector<BranchInfo>& branches) {
  std::vector<std::string> out;
  for (const auto& b : branches) out.push_back(b.name);
  return out;
}

// The name alone is not a key: a local branch may be called origin/main beside the remote-tracking
// one, hence `remote`. The pointer goes into the caller's vector and is good only while that
// vector lives unchanged. A miss is recorded as a failure and answered with null, so callers test
// the pointer before they read it.
const BranchInfo* find(const std::vector<BranchInfo>& branches, const std::string& name, bool remote = false) {
  for (const auto& b : branches) {
    if (b.name == name && b.is_remote == remote) return &b;
  }
  ADD_FAILURE() << "no branch " << name;
  return nullptr;
}

// Collects every entry that claims HEAD rather than the first, so a second claimant or none at all
// shows in the comparison.
std::vector<std::string> heads(const std::vector<BranchInfo>& branches) {
  std::vector<std::string> out;
  for (const auto& b : branches) {
    if (b.is_head) out.push_back(b.name);
  }
  return out;
}

// A commit with exactly `message` (written as an object, so git neither cleans nor re-encodes it) on top of
// `parent`, with the parent's tree.
std::string commit_with_message(const TestRepo& repo, const std::string& parent, const std::string& message) {
  // `parent` may be a branch name or an id. The peeling suffix turns either into the full commit
  // id that a raw commit object needs.
  const std::string parent_id = trimmed(repo.git({"rev-parse", parent + "^{commit}"}));
  const std::string tree = trimmed(repo.git({"rev-parse", parent + "^{tree}"}));
  TempDir dir;
  // The empty line after the committer ends the header, and everything behind it is the message
  // byte for byte, with no newline added. The dates are fixed, so the same parent and message give
  // the same commit id.
  ruvo::testing::write_file(dir / "commit", "tree " + tree + "\nparent " + parent_id +
                                                "\nauthor A <a@example.com> 1700000000 +0000\n"
                                                "committer A <a@example.com> 1700000000 +0000\n\n" +
                                                message);
  // This only stores the object and moves no reference. The caller has to point a branch at the
  // returned id for the listing to see it.
  return trimmed(repo.git({"hash-object", "-t", "commit", "-w", (dir / "commit").string()}));
}

// `count` commits on top of `parent`, named after `label`; answers the last.
std::string chain(const TestRepo& repo, std::string parent, int count, const std::string& label) {
  // Each round builds on the id the last one returned. The label keeps chains apart: two chains on
  // one parent with equal messages would be the very same commits, and the ahead and behind counts
  // would shrink to zero. With a count of 0 the parent comes back as it was given.
  for (int i = 1; i <= count; ++i) parent = commit_with_message(repo, parent, label + " " + std::to_string(i) + "\n");
  return parent;
}

TEST(BranchListing, ANewRepositoryListsItsUnbornBranch) {
  TestRepo repo;
  auto branches = get_branches(repo.workdir());
  ASSERT_TRUE(branches.has_value()) << branches.error().display();
  ASSERT_EQ(branches->size(), 1u);
  // Comparing the dumped text pins the key order and the difference between null (upstream,
  // sync_error) and an empty string (last_commit of a branch without commits).
  EXPECT_EQ(to_json(branches->front()).dump(),
            R"({"name":"main","full_name":"refs/heads/main","is_remote":false,"is_head":true,"upstream":null,)"
            R"("ahead":0,"behind":0,"sync_error":null,"last_commit":""})");
}

TEST(BranchListing, CurrentBranchInEveryHeadState) {
  TestRepo origin;
  origin.write("f.txt", "base\n");
  origin.commit_all("base");
  TestRepo repo;
  repo.git({"remote", "add", "origin", origin.path().string()});
  repo.git({"fetch", "-q", "origin"});
  // Makes origin/HEAD a symbolic reference to origin/main. The name lists below do not contain it,
  // so the listing has to leave it out; the assertion further down makes sure it was there to be
  // left out.
  repo.git({"remote", "set-head", "origin", "-a"});
  repo.git({"checkout", "-q", "-b", "main", "origin/main"});
  repo.git({"branch", "feature"});
  ASSERT_EQ(trimmed(repo.git({"symbolic-ref", "refs/remotes/origin/HEAD"})), "refs/remotes/origin/main");

  // The orphan's entry follows the other local branches and precedes the remote-tracking ones.
  repo.git({"checkout", "-q", "--orphan", "fresh"});
  auto branches = list(repo);
  EXPECT_THAT(names(branches), ElementsAre("feature", "main", "fresh", "origin/main"));
  EXPECT_THAT(heads(branches), ElementsAre("fresh"));
  if (const auto* fresh = find(branches, "fresh")) {
    // An unborn branch has no reference to read, so its full name has to come from HEAD itself,
    // and there is no tip to take a message from.
    EXPECT_EQ(fresh->full_name, "refs/heads/fresh");
    EXPECT_EQ(fresh->last_commit, "");
  }
  if (const auto* remote = find(branches, "origin/main", true)) {
    EXPECT_EQ(remote->full_name, "refs/remotes/origin/main");
    EXPECT_EQ(remote->last_commit, "base");
    EXPECT_FALSE(remote->is_head);
    EXPECT_EQ(remote->upstream, std::nullopt);
  }

  repo.git({"checkout", "-q", "feature"});
  EXPECT_THAT(heads(list(repo)), ElementsAre("feature"));

  // Detached: no entry claims HEAD, and none is made up for it.
  repo.git({"checkout", "-q", "--detach", "main"});
  branches = list(repo);
  EXPECT_THAT(names(branches), ElementsAre("feature", "main", "origin/main"));
  EXPECT_THAT(heads(branches), ElementsAre());

  // HEAD on a remote-tracking branch's name is not on a local branch either, even one of the same short name.
  repo.git({"checkout", "-q", "main"});
  repo.git({"branch", "origin/main", "main"});
  // HEAD is rewritten directly because a checkout of origin/main would not leave HEAD as a
  // symbolic reference to the remote-tracking name. A comparison by short name would now wrongly
  // mark the local origin/main made just above.
  repo.git({"symbolic-ref", "HEAD", "refs/remotes/origin/main"});
  EXPECT_THAT(heads(list(repo)), ElementsAre());
}

// origin: main at base, topic three commits further, doomed (deleted later). The repository fetched them.
class UpstreamStates : public ::testing::Test {
 public:
  void SetUp() override {
    origin.write("f.txt", "base\n");
    base = origin.commit_all("base");
    origin.git({"branch", "doomed"});
    origin.git({"checkout", "-q", "-b", "topic"});
    // These three commits are the source of the "behind 3" in the cases below: a branch at base
    // compared with topic lacks exactly them.
    for (int i = 1; i <= 3; ++i) {
      origin.write("f.txt", "topic " + std::to_string(i) + "\n");
      origin.commit_all("topic " + std::to_string(i));
    }
    origin.git({"checkout", "-q", "main"});
    repo.git({"remote", "add", "origin", origin.path().string()});
    repo.git({"fetch", "-q", "origin"});
    // Starting from a remote-tracking branch makes git record origin/main as the upstream of main,
    // which the state test checks at its end.
    repo.git({"checkout", "-q", "-b", "main", "origin/main"});
  }

  // Callers mostly start from the local main. By git's default that records no upstream, so a case
  // has just the configuration it writes itself.
  void branch(const std::string& name, const std::string& at) const { repo.git({"branch", name, at}); }
  void config(const std::string& key, const std::string& value) const { repo.git({"config", key, value}); }

  TestRepo origin;
  TestRepo repo;
  std::string base;
};

// All setups run on one repository before a single listing is taken, so each case uses its own
// branch name and must leave the others' references alone. The table's order matters too: the
// pruning fetch in the first case would delete the origin/broken reference that a later one writes
// by hand.
TEST_F(UpstreamStates, EachUpstreamStateAsTheBranchPanelShowsIt) {
  struct Case {
    const char* branch;
    std::function<void(UpstreamStates&)> setup;
    std::optional<std::string> upstream;
    std::uint32_t ahead;
    std::uint32_t behind;
    std::optional<std::string> sync_error;
  };
  const std::string unavailable = "Configured upstream is unavailable: ";
  const std::vector<Case> cases = {
      {"pruned",
       [](UpstreamStates& t) {
         t.branch("pruned", "main");
         // The upstream has to be set while origin/doomed still exists, since git refuses to track
         // a missing branch. Only then is it deleted at the origin and pruned here, which leaves
         // the configuration pointing at nothing.
         t.repo.git({"branch", "-q", "--set-upstream-to=origin/doomed", "pruned"});
         t.origin.git({"branch", "-D", "doomed"});
         t.repo.git({"fetch", "-q", "--prune", "origin"});
       },
       std::nullopt, 0, 0, unavailable + "reference 'refs/remotes/origin/doomed' not found"},
      {"unfetched",
       [](UpstreamStates& t) {
         // The origin has no branch of this name. Its wildcard refspec still maps the merge entry
         // to refs/remotes/origin/unfetched, so the error can name the missing reference.
         t.branch("unfetched", "main");
         t.config("branch.unfetched.remote", "origin");
         t.config("branch.unfetched.merge", "refs/heads/unfetched");
       },
       std::nullopt, 0, 0, unavailable + "reference 'refs/remotes/origin/unfetched' not found"},
      {"merge-only",
       [](UpstreamStates& t) {
         t.branch("merge-only", "main");
         t.config("branch.merge-only.merge", "refs/heads/main");
       },
       std::nullopt, 0, 0, unavailable + "config value 'branch.merge-only.remote' was not found"},
      {"remote-only",
       [](UpstreamStates& t) {
         t.branch("remote-only", "main");
         t.config("branch.remote-only.remote", "origin");
       },
       std::nullopt, 0, 0, unavailable + "config value 'branch.remote-only.merge' was not found"},
      {"no-such-remote",
       [](UpstreamStates& t) {
         t.branch("no-such-remote", "main");
         t.config("branch.no-such-remote.remote", "nowhere");
         t.config("branch.no-such-remote.merge", "refs/heads/main");
       },
       std::nullopt, 0, 0, unavailable + "remote 'nowhere' does not exist"},
      // Published from a single-branch clone: git records it, but keeps no remote-tracking branch for it.
      {"published",
       [](UpstreamStates& t) {
         t.repo.git({"remote", "add", "single", t.origin.path().string()});
         // Replaces the wildcard refspec that `remote add` wrote. Nothing maps
         // refs/heads/published any more, so unlike the unfetched case there is no tracking
         // reference to name, and the message speaks of single/published instead.
         t.repo.git({"config", "remote.single.fetch", "+refs/heads/main:refs/remotes/single/main"});
         t.branch("published", "main");
         t.config("branch.published.remote", "single");
         t.config("branch.published.merge", "refs/heads/published");
       },
       std::nullopt, 0, 0, unavailable + "single/published is not fetched into a remote-tracking branch here"},
      {"plain", [](UpstreamStates& t) { t.branch("plain", "main"); }, std::nullopt, 0, 0, std::nullopt},
      {"ahead-behind",
       [](UpstreamStates& t) {
         // Two commits on base against topic's three on the same base: the merge base is base
         // itself, giving ahead 2 and behind 3.
         t.repo.git({"branch", "ahead-behind", chain(t.repo, t.base, 2, "local")});
         t.repo.git({"branch", "-q", "--set-upstream-to=origin/topic", "ahead-behind"});
       },
       "origin/topic", 2, 3, std::nullopt},
      {"on-local",
       [](UpstreamStates& t) {
         // Ahead is topic's three commits plus the one made here, 4 in all; behind is the four of
         // local-base. Both lines part at base.
         t.repo.git({"branch", "on-local", chain(t.repo, "origin/topic", 1, "on local")});
         t.repo.git({"branch", "local-base", chain(t.repo, t.base, 4, "local base")});
         // The remote "." stands for this repository, so the merge entry is taken as the upstream
         // reference itself and no refspec is applied.
         t.config("branch.on-local.remote", ".");
         t.config("branch.on-local.merge", "refs/heads/local-base");
       },
       "local-base", 4, 4, std::nullopt},
      // A narrowed fetch refspec maps the merge entry to a differently named tracking branch.
      {"narrow",
       [](UpstreamStates& t) {
         t.repo.git({"remote", "add", "mirror", t.origin.path().string()});
         t.repo.git({"config", "remote.mirror.fetch", "+refs/heads/topic:refs/remotes/mirror/only-topic"});
         t.repo.git({"fetch", "-q", "mirror"});
         // The branch sits at base and the tracking branch at topic's tip, hence 0 ahead and 3
         // behind. The expected name comes from the refspec's right side, not from the merge
         // entry.
         t.branch("narrow", "main");
         t.config("branch.narrow.remote", "mirror");
         t.config("branch.narrow.merge", "refs/heads/topic");
       },
       "mirror/only-topic", 0, 3, std::nullopt},
      // An upstream that is no branch at all: no name, but the counts against it.
      {"on-tag",
       [](UpstreamStates& t) {
         // The tag sits on topic's tip, so the counts are 0 and 3. This case has counts and a
         // sync_error together, so an error does not imply zeros.
         t.repo.git({"tag", "v1", "origin/topic"});
         t.branch("on-tag", "main");
         t.config("branch.on-tag.remote", ".");
         t.config("branch.on-tag.merge", "refs/tags/v1");
       },
       std::nullopt, 0, 3, "reference 'refs/tags/v1' is neither a local nor a remote branch."},
      // An upstream whose commit is missing from the object store: named, but not counted.
      {"broken",
       [](UpstreamStates& t) {
         // The reference file is written by hand because git's own commands refuse to point a
         // branch at an object that does not exist. Forty hex digits make the id well formed, so
         // the failure comes when the commit is looked up.
         t.repo.write(".git/refs/remotes/origin/broken", std::string(40, 'd') + "\n");
         t.branch("broken", "main");
         t.config("branch.broken.remote", "origin");
         t.config("branch.broken.merge", "refs/heads/broken");
       },
       "origin/broken", 0, 0, "object not found - no match for id (" + std::string(40, 'd') + ")"},
      // A symbolic branch has no tip of its own to count from.
      {"alias",
       [](UpstreamStates& t) {
         // The upstream is still found from the configuration and named; only the counting fails,
         // so both counts stay 0. Although the alias leads to the checked-out main, it must not be
         // marked as HEAD.
         t.repo.git({"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
         t.config("branch.alias.remote", "origin");
         t.config("branch.alias.merge", "refs/heads/topic");
       },
       "origin/topic", 0, 0, "Could not resolve the branch or upstream commit"},
  };
  // Every setup finishes before the listing, so all expectations describe the same final state of
  // the repository.
  for (const auto& c : cases) c.setup(*this);

  const auto branches = list(repo);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    const auto* info = find(branches, c.branch);
    if (info == nullptr) continue;
    EXPECT_EQ(info->upstream, c.upstream);
    EXPECT_EQ(info->ahead, c.ahead);
    EXPECT_EQ(info->behind, c.behind);
    EXPECT_EQ(info->sync_error, c.sync_error);
    EXPECT_FALSE(info->is_head);
  }
  if (const auto* main = find(branches, "main")) {
    EXPECT_TRUE(main->is_head);
    EXPECT_EQ(main->upstream, "origin/main");
    EXPECT_EQ(main->sync_error, std::nullopt);
  }
  if (const auto* broken = find(branches, "origin/broken", true)) {
    // The same missing commit seen from the remote-tracking side: the entry is listed, but it has
    // no message to show.
    EXPECT_EQ(broken->last_commit, "");
  }
  for (const auto& b : branches) {
    if (!b.is_remote) continue;
    EXPECT_EQ(b.upstream, std::nullopt) << b.name;
    EXPECT_EQ(b.sync_error, std::nullopt) << b.name;
  }
}

// The listing finds upstreams without the library's per-branch lookup; for every branch it must agree with it.
TEST_F(UpstreamStates, UpstreamsAgreeWithTheLibrarysOwnLookup) {
  repo.git({"remote", "add", "mirror", origin.path().string()});
  // Added beside the default wildcard, so topic is matched by two refspecs with different targets,
  // and the next line adds a negative one for main. The listing has to settle both as the library
  // does.
  repo.git({"config", "--add", "remote.mirror.fetch", "refs/heads/topic:refs/remotes/mirror/t"});
  repo.git({"config", "--add", "remote.mirror.fetch", "^refs/heads/main"});
  repo.git({"fetch", "-q", "mirror"});
  repo.git({"remote", "add", "short", origin.path().string()});
  // The source side is the bare name topic, while the branch configured for this remote gives the
  // full refs/heads/topic.
  repo.git({"config", "--replace-all", "remote.short.fetch", "topic:refs/remotes/short/topic"});
  repo.git({"fetch", "-q", "short"});
  // This remote has a push address but no fetch address, so nothing can be fetched from it; its
  // tracking reference is made by hand below. The nofetch remote is the reverse: an address and no
  // fetch refspec.
  repo.git({"config", "remote.pushonly.pushurl", origin.path().string()});
  repo.git({"config", "remote.pushonly.fetch", "+refs/heads/*:refs/remotes/pushonly/*"});
  repo.git({"update-ref", "refs/remotes/pushonly/main", "main"});
  repo.git({"config", "remote.nofetch.url", origin.path().string()});
  const std::vector<std::pair<std::string, std::string>> configured = {
      {"origin", "refs/heads/main"}, {"origin", "refs/heads/topic"}, {"mirror", "refs/heads/topic"},
      {"mirror", "refs/heads/main"}, {"short", "refs/heads/topic"},  {".", "refs/heads/main"},
      {".", "refs/heads/none"},      {"origin", "topic"},            {"", "refs/heads/main"},
      {"pushonly", "refs/heads/main"}, {"nofetch", "refs/heads/main"}, {"bad name", "refs/heads/main"},
  };
  // The index becomes the branch name, b0 to b11, because the pairs hold empty and odd values that
  // would not do as names. The checking loop rebuilds the same names.
  for (size_t i = 0; i < configured.size(); ++i) {
    const std::string name = "b" + std::to_string(i);
    branch(name, "main");
    config("branch." + name + ".remote", configured[i].first);
    config("branch." + name + ".merge", configured[i].second);
  }

  const auto branches = list(repo);
  auto opened = open_repo(repo.workdir());
  ASSERT_TRUE(opened.has_value());
  for (size_t i = 0; i < configured.size(); ++i) {
    const std::string name = "b" + std::to_string(i);
    SCOPED_TRACE(name + " " + configured[i].first + " " + configured[i].second);
    const auto* info = find(branches, name);
    if (info == nullptr) continue;
    git_reference* raw = nullptr;
    ASSERT_EQ(git_branch_lookup(&raw, opened->get(), name.c_str(), GIT_BRANCH_LOCAL), 0);
    // The owner takes over the looked-up reference, which frees `raw` to receive the upstream
    // next.
    ReferencePtr local(raw);
    // Clears any message left by earlier calls, so that the expected text built from a failure
    // below belongs to the upstream lookup alone.
    git_error_clear();
    const int rc = git_branch_upstream(&raw, local.get());
    if (rc < 0) {
      EXPECT_EQ(info->upstream, std::nullopt);
      // Where no fetch refspec of a plain remote maps the merge entry the library has no words of its own; the
      // listing names the branch.
      std::string expected = GitError::from_libgit2(rc).message;
      if (configured[i].second == "topic" || configured[i].first == "nofetch") {
        // Proves that the library really gave no text before the expectation is replaced. If it
        // ever gains a message here, this line fails rather than hiding the change.
        EXPECT_EQ(expected, "an unknown git error occurred");
        std::string there = configured[i].second;
        // The prefix is 11 characters long: refs/heads/main becomes main and gives "nofetch/main",
        // while the bare topic is kept whole and gives "origin/topic".
        if (there.starts_with("refs/heads/")) there.erase(0, 11);
        expected = configured[i].first + "/" + there + " is not fetched into a remote-tracking branch here";
      }
      EXPECT_EQ(info->sync_error, "Configured upstream is unavailable: " + expected);
    } else {
      ReferencePtr upstream(raw);
      const char* upstream_name = nullptr;
      ASSERT_EQ(git_branch_name(&upstream_name, upstream.get()), 0);
      // The name belongs to the upstream reference, so it is copied into a string while that
      // reference is still held.
      EXPECT_EQ(info->upstream, std::string(upstream_name));
      EXPECT_EQ(info->sync_error, std::nullopt);
    }
  }
}

TEST(BranchListing, LastCommitIsTheFirstLineOfTheTipMessage) {
  TestRepo repo;
  repo.write("f.txt", "x\n");
  const std::string base = repo.commit_all("base");
  // A carriage return is dropped only as part of the line end: "Subject\r\n" loses it, the one
  // inside a line stays. Leading empty lines are not skipped, so those messages give an empty
  // text, as does a first line that is not valid UTF-8.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Subject\r\n\r\nBody\r\n", "Subject"},
      {"Subject\n\nBody", "Subject"},
      {"one line without an end", "one line without an end"},
      {"\nSubject after an empty line", ""},
      {"\r\nSubject after CR LF", ""},
      {"carriage\rreturn inside\n", "carriage\rreturn inside"},
      {"", ""},
      {"Caf\xe9 in Latin-1\n", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The messages cannot serve as branch names, so the case's index does, and the checking loop
    // finds each entry by it.
    repo.git({"branch", "m" + std::to_string(i), commit_with_message(repo, base, cases[i].first)});
  }
  const auto branches = list(repo);
  for (size_t i = 0; i < cases.size(); ++i) {
    if (const auto* info = find(branches, "m" + std::to_string(i))) {
      EXPECT_EQ(info->last_commit, cases[i].second) << i;
    }
  }
}

TEST(BranchListing, NamesThatAreNotUtf8) {
  TestRepo repo;
  repo.write("f.txt", "x\n");
  repo.commit_all("base");
  repo.git({"remote", "add", "origin", repo.path().string()});
  repo.git({"update-ref", "refs/heads/caf\xe9", "HEAD"});
  // The remote is never fetched; its tracking references are written directly so that one with an
  // invalid name exists beside a plain one.
  repo.git({"update-ref", "refs/remotes/origin/caf\xe9", "HEAD"});
  repo.git({"update-ref", "refs/remotes/origin/main", "HEAD"});
  // The configuration is keyed by the branch's own bytes, not by the name shown for it.
  repo.git({"config", "branch.caf\xe9.remote", "origin"});
  repo.git({"config", "branch.caf\xe9.merge", "refs/heads/gone"});

  const auto branches = list(repo);
  EXPECT_THAT(names(branches), ElementsAre("unnamed", "main", "origin/main"));
  if (const auto* unnamed = find(branches, "unnamed")) {
    EXPECT_EQ(unnamed->full_name, "");
    EXPECT_EQ(unnamed->last_commit, "base");
    // The merge target gone appears only in the section keyed by the raw bytes, so this text shows
    // that the lookup used them.
    EXPECT_EQ(unnamed->sync_error, "Configured upstream is unavailable: reference 'refs/remotes/origin/gone' not found");
  }
}

TEST(BranchListing, ABrokenRepositoryFailsTheWholeListing) {
  TestRepo repo;
  repo.write("f.txt", "x\n");
  repo.commit_all("base");
  // An unclosed section header cannot be parsed. It is written after the commit because git itself
  // could not work in this repository afterwards.
  repo.write(".git/config", "[core\nbroken");
  // Called directly, since the list helper would record the expected error as a test failure.
  auto branches = get_branches(repo.workdir());
  ASSERT_FALSE(branches.has_value());
  EXPECT_THAT(branches.error().display(), ::testing::HasSubstr("; class=Config (7)"));
}

}  // namespace
}  // namespace ruvo::git
