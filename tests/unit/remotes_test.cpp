// The remote listing and the remote lookup of the engine, on repositories made with the real git.
#include "git/transfer/remotes.hpp"

#include <git2.h>

#include <gtest/gtest.h>

#include "git/git_manager.hpp"
#include "support/test_env.hpp"

namespace ruvo::testing {
namespace {

std::string listed(const TestRepo& repo) {
  auto remotes = git::list_remotes(repo.workdir());
  if (!remotes) return remotes.error().display();
  Json out = Json::array();
  for (const auto& remote : *remotes) out.push_back(git::to_json(remote));
  return out.dump();
}

TEST(ListRemotes, AnswersRedactedRecordsSortedByName) {
  TestRepo repo;
  EXPECT_EQ(listed(repo), "[]");

  repo.git({"remote", "add", "origin", "https://user:pw@example.com/o/r.git"});
  repo.git({"remote", "add", "query", "https://example.com/r.git?ref=main"});
  repo.git({"remote", "add", "frag", "https://example.com/r.git#readme"});
  repo.git({"remote", "add", "scp", "git@example.com:o/r.git"});
  repo.git({"remote", "set-url", "--push", "scp", "ssh://deploy:key@example.com/o/r.git?x=1"});
  // A remote with only a push URL, written by hand.
  repo.git({"config", "remote.pushonly.pushurl", "https://bot@example.com/p.git"});
  EXPECT_EQ(listed(repo),
            R"([{"name":"frag","url":"https://example.com/r.git#***","push_url":null},)"
            R"({"name":"origin","url":"https://***@example.com/o/r.git","push_url":null},)"
            R"({"name":"pushonly","url":"","push_url":"https://***@example.com/p.git"},)"
            R"({"name":"query","url":"https://example.com/r.git?***","push_url":null},)"
            R"({"name":"scp","url":"***@example.com:o/r.git","push_url":"ssh://***@example.com/o/r.git?***"}])");
}

TEST(ListRemotes, SkipsNamesAndUrlsThatAreNotUtf8) {
  TestRepo repo;
  repo.git({"config", "remote.bad\xff.url", "https://example.com/a.git"});
  repo.git({"config", "remote.good.url", "https://example.com/\xfe.git"});
  repo.git({"config", "remote.good.pushurl", "https://example.com/\xfe.git"});
  EXPECT_EQ(listed(repo), R"([{"name":"good","url":"","push_url":null}])");
}

TEST(ListRemotes, FailuresAreLibgit2Errors) {
  TempDir empty;
  auto none = git::list_remotes(empty.path().string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, GIT_ENOTFOUND) << none.error().display();

  git::GitManager manager;
  auto unloaded = git::load_remotes(manager);
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(unloaded.error().display(), "No repository loaded");

  TestRepo repo;
  repo.git({"remote", "add", "origin", "https://example.com/r.git?ref=main"});
  ASSERT_TRUE(manager.open_repository(repo.path().string()));
  auto loaded = git::load_remotes(manager);
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].url, "https://example.com/r.git?***");
}

TEST(FindOriginRemoteUrl, AnswersTheRedactedUrlOrSaysWhyNot) {
  TestRepo repo;
  auto missing = git::find_origin_remote_url(repo.workdir(), "origin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "remote 'origin' does not exist; class=Config (7); code=NotFound (-3)");

  repo.git({"remote", "add", "origin", "https://user:pw@example.com/o/r.git?x=1"});
  auto found = git::find_origin_remote_url(repo.workdir(), "origin");
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(*found, "https://***@example.com/o/r.git?***");

  repo.git({"config", "remote.pushonly.pushurl", "https://example.com/p.git"});
  auto no_url = git::find_origin_remote_url(repo.workdir(), "pushonly");
  ASSERT_FALSE(no_url);
  EXPECT_EQ(no_url.error().display(), "Remote has no URL");
}

}  // namespace
}  // namespace ruvo::testing
