// git's untracked cache (the index extension "UNTR") through the operations that write the index with libgit2, each
// beside git's own counterpart on an identical repository: git keeps the cache, and so do they.
#include "git/index/untracked_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "git/git_manager.hpp"
#include "git/index/index_file.hpp"
#include "git/integrate/cherry_pick.hpp"
#include "git/refs/checkout.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::TestRepo;
using ruvo::testing::trimmed;
using ::testing::Contains;
using ::testing::Not;

std::vector<std::string> index_extensions(const TestRepo& repo) {
  const auto facts = parse_index_file(repo.read(".git/index"));
  EXPECT_TRUE(facts.has_value());
  std::vector<std::string> signatures;
  if (facts) {
    for (const auto& extension : facts->extensions) signatures.emplace_back(extension.signature.begin(), extension.signature.end());
  }
  return signatures;
}

// main: a.txt, then c.txt. other (from the first commit): b.txt, then a.txt changed. clash (from main): c.txt
// changed. HEAD on main with the untracked cache filled.
struct Repository {
  TestRepo repo;
  std::string other;
  Repository() {
    repo.write("a.txt", "a\n");
    repo.commit_all("a");
    repo.git({"checkout", "-q", "-b", "other"});
    repo.write("b.txt", "b\n");
    repo.commit_all("b");
    repo.write("a.txt", "a from other\n");
    other = repo.commit_all("a again");
    repo.git({"checkout", "-q", "main"});
    repo.write("c.txt", "c\n");
    repo.commit_all("c");
    repo.git({"update-index", "--untracked-cache"});
    repo.git({"status", "--porcelain"});
    EXPECT_THAT(index_extensions(repo), Contains("UNTR"));
  }
  std::string rev(const std::string& name) const { return trimmed(repo.git({"rev-parse", name})); }
};

TEST(UntrackedCache, KeptByCheckoutsAndCherryPicksAsByGit) {
  struct Case {
    const char* name;
    std::vector<std::string> by_git;  // "{other}" stands for other's tip
    std::function<bool(const Repository&)> by_program;
  };
  const std::vector<Case> cases = {
      {"branch checkout", {"checkout", "-q", "other"},
       [](const Repository& r) { return checkout_branch(r.repo.path().string(), "other", false).has_value(); }},
      {"commit checkout", {"checkout", "-q", "--detach", "{other}"},
       [](const Repository& r) { return checkout_commit(r.repo.path().string(), r.other).has_value(); }},
      {"cherry-pick", {"cherry-pick", "{other}~1"},
       [](const Repository& r) {
         return cherry_pick_commit(r.repo.path().string(), r.rev("other~1"), std::nullopt).has_value();
       }},
      {"cherry-pick stopped at a conflict", {"cherry-pick", "{other}"},
       [](const Repository& r) {
         r.repo.git({"checkout", "-q", "-b", "clash"});
         r.repo.write("a.txt", "a from clash\n");
         r.repo.commit_all("clash");
         return !cherry_pick_commit(r.repo.path().string(), r.other, std::nullopt).has_value();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repository gits;
    if (std::string(c.name).find("conflict") != std::string::npos) {
      gits.repo.git({"checkout", "-q", "-b", "clash"});
      gits.repo.write("a.txt", "a from clash\n");
      gits.repo.commit_all("clash");
    }
    std::vector<std::string> args;
    for (const auto& arg : c.by_git) {
      args.push_back(arg.starts_with("{other}") ? gits.other + arg.substr(7) : arg);
    }
    gits.repo.try_git(args);
    Repository ours;
    ASSERT_TRUE(c.by_program(ours));
    for (const Repository* r : {&gits, &ours}) {
      SCOPED_TRACE(r == &gits ? "git" : "ours");
      EXPECT_THAT(index_extensions(r->repo), Contains("UNTR"));
      // The cache still sees a file that appears afterwards.
      r->repo.write("later.txt", "later\n");
      EXPECT_THAT(r->repo.git({"status", "--porcelain"}), ::testing::HasSubstr("?? later.txt\n"));
      std::filesystem::remove(r->repo.path() / "later.txt");
    }
    EXPECT_EQ(ours.repo.git({"status", "--porcelain"}), gits.repo.git({"status", "--porcelain"}));
    EXPECT_EQ(ours.rev("HEAD^{tree}"), gits.rev("HEAD^{tree}"));
  }
}

// core.untrackedCache false: git's own writes drop the cache, and the program does not add it back.
TEST(UntrackedCache, NotAddedBackWhenTheConfigurationTurnsItOff) {
  Repository r;
  r.repo.git({"config", "core.untrackedCache", "false"});
  ASSERT_TRUE(checkout_branch(r.repo.path().string(), "other", false).has_value());
  EXPECT_THAT(index_extensions(r.repo), Not(Contains("UNTR")));
}

}  // namespace
}  // namespace ruvo::git
