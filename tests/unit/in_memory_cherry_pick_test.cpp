// The in-memory cherry-pick of a rebase step must give exactly the index libgit2's cherry-pick with rename detection
// gives, whether or not a rename on one side meets a change on the other.
#include "git/integrate/in_memory_cherry_pick.hpp"

#include <git2.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "git/git_manager.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::TestRepo;

// Every entry of the merged index, conflict stages included.
std::string entries_of(git_index* index) {
  std::string text;
  // A conflicted path counts once for each stage it has, so the loop below sees its sides as
  // separate entries.
  const std::size_t count = git_index_entrycount(index);
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    // One line per entry: mode, blob id, stage and path. Stage 0 is a merged entry; 1, 2 and 3 are
    // the base, our and their side of a conflict. Timestamps and sizes are left out, as they say
    // nothing about the merge result.
    text += std::to_string(entry->mode) + " " + git_oid_tostr_s(&entry->id) + " " +
            std::to_string(GIT_INDEX_ENTRY_STAGE(entry)) + " " + entry->path + "\n";
  }
  return text;
}

std::string lines(const std::string& word) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += word + " line " + std::to_string(i) + "\n";
  return text;
}

TEST(InMemoryCherryPick, GivesTheRenameAwareMergesIndex) {
  using Change = std::function<void(TestRepo&)>;
  // Each change only edits the repository's files; the loop below commits it.
  const struct {
    const char* name;
    Change ours;    // on the branch the commit is picked onto
    Change theirs;  // the picked commit's own change
  } cases[] = {
      {"our rename meets their edit",
       [](TestRepo& r) { r.git({"mv", "a.txt", "moved.txt"}); },
       [](TestRepo& r) { r.write("a.txt", lines("a") + "their end\n"); }},
      {"their rename meets our edit",
       [](TestRepo& r) { r.write("a.txt", "our start\n" + lines("a")); },
       [](TestRepo& r) { r.git({"mv", "a.txt", "moved.txt"}); }},
      {"our rename meets their deletion",
       [](TestRepo& r) { r.git({"mv", "a.txt", "moved.txt"}); },
       [](TestRepo& r) { r.git({"rm", "-q", "a.txt"}); }},
      {"renames to two names",
       [](TestRepo& r) { r.git({"mv", "a.txt", "ours.txt"}); },
       [](TestRepo& r) { r.git({"mv", "a.txt", "theirs.txt"}); }},
      {"our rename meets the same file added",
       [](TestRepo& r) { r.git({"mv", "a.txt", "moved.txt"}); },
       [](TestRepo& r) { r.write("moved.txt", lines("a")); }},
      {"unrelated rename and edit",
       [](TestRepo& r) { r.git({"mv", "a.txt", "moved.txt"}); },
       [](TestRepo& r) { r.write("b.txt", lines("b") + "their end\n"); }},
      {"unrelated additions and edits on both sides",
       [](TestRepo& r) {
         // The new file copies a.txt, but a.txt stays in place, so this is an addition and not a
         // rename. Both sides also edit b.txt, at opposite ends, which needs a merge of its
         // content.
         r.write("ours-new.txt", lines("a"));
         r.write("b.txt", "our start\n" + lines("b"));
       },
       [](TestRepo& r) {
         r.write("theirs-new.txt", lines("b"));
         r.write("b.txt", lines("b") + "their end\n");
       }},
      {"a file turned into a folder on one side",
       [](TestRepo& r) {
         // The file has to go before a folder of the same name can be written. The inner file
         // keeps the old content, so it can also be matched as a rename of a.txt.
         r.git({"rm", "-q", "a.txt"});
         r.write("a.txt/inner.txt", lines("a"));
       },
       [](TestRepo& r) { r.write("b.txt", lines("b") + "their end\n"); }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TestRepo repo;
    repo.write("a.txt", lines("a"));
    repo.write("b.txt", lines("b"));
    const std::string base = repo.commit_all("base");
    test.theirs(repo);
    const std::string picked = repo.commit_all("theirs");
    // Goes back to base before our change is made, so both commits have base as their parent and
    // neither contains the other's change.
    repo.git({"checkout", "-q", "-B", "ours", base});
    test.ours(repo);
    const std::string onto = repo.commit_all("ours");

    auto opened = open_repo(repo.workdir());
    ASSERT_TRUE(opened.has_value());
    git_oid picked_id, onto_id;
    ASSERT_EQ(git_oid_fromstr(&picked_id, picked.c_str()), 0);
    ASSERT_EQ(git_oid_fromstr(&onto_id, onto.c_str()), 0);
    auto commit = acquire(git_commit_lookup, opened->get(), &picked_id);
    auto tip = acquire(git_commit_lookup, opened->get(), &onto_id);
    ASSERT_TRUE(commit.has_value() && tip.has_value());

    // The initializer already turns on rename detection, so these defaults are the reference
    // behaviour.
    git_merge_options options = GIT_MERGE_OPTIONS_INIT;
    // The 0 is the mainline parent, which is only chosen when the picked commit is a merge.
    auto expected = acquire(git_cherrypick_commit, opened->get(), commit->get(), tip->get(), 0u,
                            static_cast<const git_merge_options*>(&options));
    ASSERT_TRUE(expected.has_value());
    auto merged = cherry_pick_in_memory(opened->get(), commit->get(), tip->get());
    // A conflict is not a failure: the merge still returns an index, with the conflict recorded in
    // its stages.
    ASSERT_TRUE(merged.has_value()) << merged.error().display();
    EXPECT_EQ(entries_of(merged->get()), entries_of(expected->get()));
  }
}

}  // namespace
}  // namespace ruvo::git
