// The operation in progress as the page learns it: each kind of operation, whoever started it, and the message git
// prepared, cleaned as git's own commit would clean it.
#include "git/operation_state.hpp"

#include <git2.h>

#include <gtest/gtest.h>

#include <functional>

#include "git/integrate/conflict_operation.hpp"
#include "git/git_manager.hpp"
#include "git/integrate/replay.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::TestRepo;
using ruvo::testing::trimmed;

// main and topic change f.txt differently; HEAD is main.
struct Diverged {
  TestRepo repo;
  std::string topic, main_tip;
  Diverged() {
    repo.write("f.txt", "base\n");
    repo.commit_all("root");
    // Both branches start at the root commit and rewrite the one line of f.txt, so joining them in
    // any direction conflicts: base became "topic" on one side and "main" on the other.
    repo.git({"checkout", "-q", "-b", "topic"});
    repo.write("f.txt", "topic\n");
    topic = repo.commit_all("Topic change");
    repo.git({"checkout", "-q", "main"});
    repo.write("f.txt", "main\n");
    main_tip = repo.commit_all("Main change");
  }
  Json state() const {
    auto answer = operation_state(repo.workdir());
    // The streamed error is evaluated only when the expectation fails, so a present answer is
    // never asked for one.
    EXPECT_TRUE(answer.has_value()) << answer.error().display();
    return answer ? to_json(*answer) : Json();
  }
};

TEST(OperationState, NamesEachOperationAndItsPreparedMessage) {
  struct Case {
    const char* name;
    std::function<void(Diverged&)> start;
    Json operation;
    Json message;
  };
  // A null operation is compared like any other value, but a null message means only that the loop
  // does not compare the message with this column.
  const std::vector<Case> cases = {
      {"nothing", [](Diverged&) {}, nullptr, nullptr},
      {"merge", [](Diverged& d) { d.repo.try_git({"merge", "topic"}); }, "merge", "Merge branch 'topic'"},
      {"a revert that needs no help", [](Diverged& d) { d.repo.try_git({"revert", "--no-edit", d.main_tip}); }, nullptr,
       nullptr},
      {"revert with a conflict",
       [](Diverged& d) {
         // Undoing main_tip turns "main" back into "base". With "later" committed on top, that
         // line no longer reads "main", so the revert stops; without this commit it finishes, as
         // in the case before.
         d.repo.write("f.txt", "later\n");
         d.repo.commit_all("later");
         d.repo.try_git({"revert", "--no-edit", d.main_tip});
       },
       "revert", nullptr},
      {"cherry-pick", [](Diverged& d) { d.repo.try_git({"cherry-pick", d.topic}); }, "cherry-pick", "Topic change"},
      {"git's rebase", [](Diverged& d) { d.repo.try_git({"rebase", "topic"}); }, "rebase", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new repository for each case, so no operation left in progress reaches the next one.
    Diverged d;
    c.start(d);
    const Json state = d.state();
    EXPECT_EQ(state["operation"], c.operation);
    if (c.message.is_string()) {
      EXPECT_EQ(state["message"], c.message);
    } else if (std::string(c.name) == "revert with a conflict") {
      // rfind from position 0 tests for a prefix; the text after it is the commit's hash, which
      // differs between runs.
      EXPECT_EQ(state["message"].get<std::string>().rfind("Revert \"Main change\"\n\nThis reverts commit ", 0), 0u)
          << state.dump();
    }
  }
}

TEST(OperationState, TheProgramsOwnRebaseIsARebase) {
  Diverged d;
  d.repo.git({"checkout", "-q", "topic"});
  auto opened = open_repo(d.repo.workdir());
  ASSERT_TRUE(opened.has_value());
  git_oid onto, pick, tip;
  git_oid_fromstr(&onto, d.main_tip.c_str());
  git_oid_fromstr(&pick, d.topic.c_str());
  // The topic branch has a single commit of its own, so the commit to pick is also the branch's
  // old tip.
  tip = pick;
  auto started = start_replay_rebase(opened->get(), onto, picks_from_commits({pick}), "refs/heads/topic", tip);
  // Picking "topic" onto "main" conflicts, so the start answers with an error, yet the rebase
  // stays in progress for the checks below.
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(d.state()["operation"], "rebase");
  EXPECT_EQ(d.state()["message"], nullptr);
}

TEST(OperationState, MessagesAreCleanedAsGitCleansThem) {
  // In the second case the leading blank lines, the trailing spaces and tab and the comment go,
  // and three blank lines in a row become one. A message of comments alone ends up empty.
  const std::pair<const char*, const char*> cases[] = {
      {"Merge branch 'topic'\n\n# Conflicts:\n#\tf.txt\n", "Merge branch 'topic'"},
      {"\n\nSubject  \n\n\n\nBody line\t\n# comment\n\n", "Subject\n\nBody line"},
      {"# only comments\n", ""},
      {"", ""},
  };
  for (const auto& [raw, cleaned] : cases) EXPECT_EQ(cleaned_commit_message(raw), cleaned) << raw;
}

}  // namespace
}  // namespace ruvo::git
