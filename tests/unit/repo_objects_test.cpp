// The libgit2 helper layer against repositories made with the real git: owned handles, errors read right after the
// failing call, unborn HEAD, peeling through tags and single configuration entries.
#include "git/libgit2_setup.hpp"
#include <git2.h>

#include "git/repo_objects.hpp"

#include <gtest/gtest.h>

#include "git/git_manager.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::TempDir;
using ruvo::testing::TestRepo;

// Exercises helpers that turn libgit2's status codes and out-parameters into results owning their
// handles. The tests build a repository with the git program, open it through libgit2 and query
// it. Success and presence are separate answers: a successful result may hold a null handle for
// something that does not exist, while a failed one carries a code and message. Each repository
// handle is declared before the objects looked up through it, so it is destroyed after them.
TEST(Acquire, AnswersTheOwnedObjectOrTheErrorOfTheFailingCall) {
  ensure_libgit2_initialised();
  TempDir empty;
  auto missing = acquire(git_repository_open, (empty / "nothing").c_str());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, GIT_ENOTFOUND);
  EXPECT_NE(missing.error().message.find("nothing"), std::string::npos) << missing.error().message;
  EXPECT_EQ(git_error_last(), nullptr);  // read and cleared

  TestRepo repo;
  repo.write("a.txt", "a\n");
  const std::string tip = repo.commit_all("first");
  auto opened = acquire(git_repository_open, repo.path().c_str());
  ASSERT_TRUE(opened);
  git_oid id;
  ASSERT_EQ(git_oid_fromstr(&id, tip.c_str()), 0);
  auto commit = acquire(git_commit_lookup, opened->get(), &id);
  ASSERT_TRUE(commit);
  EXPECT_EQ(oid_hex(*git_commit_id(commit->get())), tip);

  // The named code becomes a success with a null handle, so two checks are needed: the result
  // holds, and the pointer inside it is null.
  auto entry = acquire_unless(GIT_ENOTFOUND, git_reference_lookup, opened->get(), "refs/heads/none");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, nullptr);
  EXPECT_EQ(git_error_last(), nullptr);
  auto invalid = acquire_unless(GIT_ENOTFOUND, git_reference_lookup, opened->get(), "refs/heads/a..b");
  ASSERT_FALSE(invalid);  // only the named code is an expected answer
  EXPECT_EQ(invalid.error().code, GIT_EINVALIDSPEC);
}

TEST(HeadTree, IsNullBeforeTheFirstCommitAndHeadsTreeAfterIt) {
  TestRepo repo;
  auto opened = open_repo(repo.path().string());
  ASSERT_TRUE(opened);
  auto unborn = head_tree(opened->get());
  ASSERT_TRUE(unborn) << unborn.error().display();
  EXPECT_EQ(*unborn, nullptr);
  auto head = head_reference(opened->get());
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, nullptr);

  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  // The same open handle is asked again after a separate git process made the commit, so the
  // earlier unborn answer must not stick.
  auto tree = head_tree(opened->get());
  ASSERT_TRUE(tree);
  ASSERT_NE(*tree, nullptr);
  EXPECT_EQ(oid_hex(*git_tree_id(tree->get())), ruvo::testing::trimmed(repo.git({"rev-parse", "HEAD^{tree}"})));
}

TEST(Peel, FollowsAnnotatedTagsToTheCommitAndItsTree) {
  TestRepo repo;
  repo.write("a.txt", "a\n");
  const std::string tip = repo.commit_all("first");
  // With -a the tag is an object of its own; a lightweight tag would resolve straight to the
  // commit and leave nothing to peel.
  repo.git({"tag", "-a", "-m", "tagged", "v1"});
  auto opened = open_repo(repo.path().string());
  ASSERT_TRUE(opened);
  auto tag = acquire(git_revparse_single, opened->get(), "v1");
  ASSERT_TRUE(tag);
  ASSERT_EQ(git_object_type(tag->get()), GIT_OBJECT_TAG);
  auto commit = peel_to_commit(tag->get());
  ASSERT_TRUE(commit);
  EXPECT_EQ(oid_hex(*git_commit_id(commit->get())), tip);
  auto tree = peel_to_tree(tag->get());
  ASSERT_TRUE(tree);
  EXPECT_TRUE(git_oid_equal(git_tree_id(tree->get()), git_commit_tree_id(commit->get())));

  auto tree_object = acquire(git_revparse_single, opened->get(), "HEAD^{tree}");
  ASSERT_TRUE(tree_object);
  // Peeling runs from tag to commit to tree, never back: a tree does not record which commit uses
  // it.
  auto not_a_commit = peel_to_commit(tree_object.value().get());
  ASSERT_FALSE(not_a_commit);
  EXPECT_NE(not_a_commit.error().code, 0);
}

TEST(ConfigEntry, TellsUnsetFromEmptyAndValued) {
  TestRepo repo;
  repo.git({"config", "ruvo.valued", "yes"});
  // The file is read and written back whole, so ruvo.valued survives; the second [ruvo] section
  // adds its key to the same group.
  repo.write(".git/config", repo.read(".git/config") + "[ruvo]\n\tbare\n");
  auto opened = open_repo(repo.path().string());
  ASSERT_TRUE(opened);
  auto config = acquire(git_repository_config, opened->get());
  ASSERT_TRUE(config);

  auto valued = config_entry(config->get(), "ruvo.valued");
  ASSERT_TRUE(valued);
  ASSERT_NE(*valued, nullptr);
  EXPECT_STREQ((*valued)->value, "yes");
  auto bare = config_entry(config->get(), "ruvo.bare");
  ASSERT_TRUE(bare);
  ASSERT_NE(*bare, nullptr);
  EXPECT_EQ((*bare)->value, nullptr);  // written without "="
  auto unset = config_entry(config->get(), "ruvo.unset");
  ASSERT_TRUE(unset);
  EXPECT_EQ(*unset, nullptr);
  // The length 8 counts the nul byte. Without it the string would end at "ruvo.a", a different key
  // that is merely unset.
  auto nul = config_entry(config->get(), std::string("ruvo.a\0b", 8));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, kNulByteSentence);
}

TEST(InitRepository, CreatesMissingFoldersAndReinitialisesAnExistingRepository) {
  TempDir dir;
  const auto path = dir / "a" / "b";
  ASSERT_TRUE(init_repository(path.string()));
  EXPECT_TRUE(std::filesystem::is_directory(path / ".git"));
  auto opened = open_repo(path.string());
  ASSERT_TRUE(opened);
  EXPECT_FALSE(git_repository_is_bare(opened->get()));
  EXPECT_TRUE(init_repository(path.string()));  // as `git init` does
  // Three bytes, nul included; cut at the nul, this would be the valid relative path "x".
  auto nul = init_repository(std::string("x\0y", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, kNulByteSentence);
}

}  // namespace
}  // namespace ruvo::git
