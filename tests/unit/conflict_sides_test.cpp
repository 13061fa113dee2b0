// Conflict contents and side resolution: the previews and their flags for conflicts written straight into the index
// (sizes around the limit, a character cut by it, binary sides, missing sides), and taking a side in a real merge
// conflict (a file named like a pattern beside others, a deleting side, a directory in the way), also through the
// dispatcher.
#include "git/integrate/conflict_sides.hpp"

#include <git2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/repo_objects.hpp"
#include "open_project_fixture.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::TestRepo;
using ruvo::testing::trimmed;
namespace fs = std::filesystem;

// Conflict stages come from two sources: written straight into the index, which allows any bytes
// and any absent side, or left behind by a git merge. The preview tests read them back through
// get_conflict_contents and compare text, presence and flags. The resolving tests call
// resolve_conflict_side, then inspect the worktree, the index entries or the raw index file. No
// repository is shared between tests, because resolving changes it.
constexpr std::size_t kLimit = 1048576;
// Follows the kept text, so a truncated preview is longer than kLimit: the limit counts bytes of
// content, not this note.
const std::string kNote = "\n\n[... preview truncated; choose a side to preserve the full file ...]";
// One binary side is enough for this text to replace every present side; an absent side stays
// null.
const std::string kBinary = "(binary content; choose a side to resolve)";

// Writes conflict stages for `path` into the index; an absent side has no stage.
void write_conflict(const TestRepo& repo, const std::string& path, const std::optional<std::string>& base,
                    const std::optional<std::string>& ours, const std::optional<std::string>& theirs) {
  auto opened = open_repo(repo.workdir());
  // A fatal assertion returns from the current function, so this helper has to return void.
  ASSERT_TRUE(opened.has_value());
  auto index = open_index(opened->get());
  ASSERT_TRUE(index.has_value());
  // Slots 0, 1 and 2 hold base, ours and theirs. Zeroing matters because only id, path and mode
  // are filled in below.
  git_index_entry entries[3] = {};
  const std::optional<std::string>* sides[3] = {&base, &ours, &theirs};
  for (int i = 0; i < 3; ++i) {
    // Tests the optional, not the text: an empty string would still get an empty blob and a stage.
    if (!*sides[i]) continue;
    ASSERT_EQ(git_blob_create_from_buffer(&entries[i].id, opened->get(), (*sides[i])->data(), (*sides[i])->size()), 0);
    entries[i].path = path.c_str();
    entries[i].mode = GIT_FILEMODE_BLOB;
  }
  // A null entry makes libgit2 leave out that stage, which is how a side that deleted or never had
  // the file is expressed.
  ASSERT_EQ(git_index_conflict_add(index->get(), base ? &entries[0] : nullptr, ours ? &entries[1] : nullptr,
                                   theirs ? &entries[2] : nullptr),
            0);
  // The conflict must reach the disk, since get_conflict_contents receives only the worktree path
  // and not this index handle.
  ASSERT_EQ(git_index_write(index->get()), 0);
}

// The commit gives the repository a history and a clean tracked file. The conflicting f.txt is
// never written to the worktree, so its previews can only come from the index blobs.
struct ConflictRepo {
  TestRepo repo;
  ConflictRepo() {
    repo.write("kept.txt", "kept\n");
    repo.commit_all("root");
  }
};

TEST(ConflictContents, PreviewsAndFlagsFollowTheSizeAndBinaryRules) {
  const std::string exact(kLimit, 'a');
  const std::string one_more(kLimit + 1, 'b');
  // A three-byte character starting one byte before the limit.
  const std::string split = std::string(kLimit - 1, 'c') + "\xE2\x82\xAC" + "tail";
  // The two flags describe the conflict as a whole, not one side. The has_ values need no column,
  // as they follow from which inputs are set.
  struct Case {
    const char* name;
    std::optional<std::string> base, ours, theirs;
    std::optional<std::string> want_base, want_ours, want_theirs;
    bool binary, truncated;
  };
  // The split text has 1048575 bytes of 'c', then three for the character and four for the tail. A
  // cut at 1048576 would keep only the character's first byte, so the preview backs up to 1048575.
  // In the NUL case theirs is one byte too long, yet truncated stays false because the binary rule
  // wins. The explicit length 5 keeps the bytes after the NUL.
  const std::vector<Case> cases = {
      {"added on both sides", std::nullopt, "ours\n", "theirs\n", std::nullopt, "ours\n", "theirs\n", false, false},
      {"exactly the limit", "x", exact, "y", "x", exact, "y", false, false},
      {"one byte more", "x", "y", one_more, "x", "y", std::string(kLimit, 'b') + kNote, false, true},
      {"character across the limit", std::nullopt, split, "z", std::nullopt, std::string(kLimit - 1, 'c') + kNote, "z",
       false, true},
      {"a NUL byte on one side", "base", std::string("o\0urs", 5), one_more, kBinary, kBinary, kBinary, true, false},
      {"bad UTF-8 on one side, the other deleted", "base", "\xFF\xFE", std::nullopt, kBinary, kBinary, std::nullopt,
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConflictRepo r;
    write_conflict(r.repo, "f.txt", c.base, c.ours, c.theirs);
    auto contents = get_conflict_contents(r.repo.workdir(), "f.txt");
    ASSERT_TRUE(contents.has_value()) << contents.error().display();
    // These compare optionals, so an absent side must come back as null; empty text would not
    // match.
    EXPECT_EQ(contents->base, c.want_base);
    EXPECT_EQ(contents->ours, c.want_ours);
    EXPECT_EQ(contents->theirs, c.want_theirs);
    EXPECT_EQ(contents->has_base, c.base.has_value());
    EXPECT_EQ(contents->has_ours, c.ours.has_value());
    EXPECT_EQ(contents->has_theirs, c.theirs.has_value());
    EXPECT_EQ(contents->is_binary, c.binary);
    EXPECT_EQ(contents->truncated, c.truncated);
  }
}

// Comparing the dumped text rather than parsed values also pins the key order and shows that unset
// sides are written as null.
TEST(ConflictContents, AnswerKeysComeInOrder) {
  ConflictContents contents;
  contents.ours = "o";
  contents.has_ours = true;
  EXPECT_EQ(to_json(contents).dump(),
            R"({"base":null,"ours":"o","theirs":null,"has_base":false,"has_ours":true,"has_theirs":false,)"
            R"("is_binary":false,"truncated":false})");
}

// main and side both change a.txt and "*.txt", and side deletes gone.txt that main changed.
struct MergeConflict {
  TestRepo repo;
  MergeConflict() {
    repo.write("a.txt", "a\n");
    repo.write("*.txt", "star\n");
    repo.write("gone.txt", "gone\n");
    repo.write("kept.txt", "kept\n");
    repo.commit_all("root");
    // Branching here makes the root commit the merge base, so the base side of a.txt is "a\n".
    repo.git({"checkout", "-q", "-b", "side"});
    repo.write("a.txt", "a side\n");
    repo.write("*.txt", "star side\n");
    fs::remove(repo.path() / "gone.txt");
    repo.commit_all("side");
    repo.git({"checkout", "-q", "main"});
    repo.write("a.txt", "a main\n");
    repo.write("*.txt", "star main\n");
    repo.write("gone.txt", "gone main\n");
    repo.commit_all("main");
    // Git exits with a failure when a merge stops on conflicts; that is the wanted state, so the
    // result is ignored.
    repo.try_git({"merge", "-q", "side"});
  }
  // Prints one line per stage: mode, blob id, stage number, path. Git reads the argument as a
  // pattern, so "*.txt" needs the :(literal) prefix.
  std::string stages(const std::string& path) const { return repo.git({"ls-files", "--stage", "--", path}); }
  std::string index_bytes() const { return ruvo::testing::read_file(repo.path() / ".git" / "index"); }
};

TEST(ResolveConflictSide, TakesTheSideForThatPathOnly) {
  MergeConflict m;
  // Taken as a pattern, "*.txt" would also match a.txt, so its file and stages are saved to prove
  // they stay untouched.
  const std::string a_before = m.repo.read("a.txt");
  const std::string a_stages = m.stages("a.txt");
  ASSERT_TRUE(resolve_conflict_side(m.repo.workdir(), "*.txt", "theirs").has_value());
  EXPECT_EQ(m.repo.read("*.txt"), "star side\n");
  EXPECT_EQ(m.stages(":(literal)*.txt"),
            "100644 " + trimmed(m.repo.git({"rev-parse", "side:*.txt"})) + " 0\t*.txt\n");
  EXPECT_EQ(m.repo.read("a.txt"), a_before);
  EXPECT_EQ(m.stages("a.txt"), a_stages);

  // Theirs deleted this file, so taking that side removes both the worktree file and its index
  // entry.
  ASSERT_TRUE(resolve_conflict_side(m.repo.workdir(), "gone.txt", "theirs").has_value());
  EXPECT_FALSE(fs::exists(m.repo.path() / "gone.txt"));
  EXPECT_EQ(m.stages("gone.txt"), "");

  ASSERT_TRUE(resolve_conflict_side(m.repo.workdir(), "a.txt", "base").has_value());
  EXPECT_EQ(m.repo.read("a.txt"), "a\n");
  // Lists paths still unmerged; after the third resolution none remain.
  EXPECT_EQ(trimmed(m.repo.git({"diff", "--name-only", "--diff-filter=U"})), "");
}

TEST(ResolveConflictSide, RefusalsLeaveTheIndexFileAsItWas) {
  MergeConflict m;
  // The merge keeps main's version of this file in the worktree; a non-empty directory takes its
  // place, so taking the deletion would mean removing a directory.
  fs::remove(m.repo.path() / "gone.txt");
  fs::create_directories(m.repo.path() / "gone.txt" / "inner");
  fs::create_directory_symlink(m.repo.path() / "gone.txt", m.repo.path() / "via");
  // One snapshot, taken after the setup, serves all cases, since no refusal may change the index.
  const std::string before = m.index_bytes();
  struct Case {
    const char* path;
    const char* side;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"gone.txt", "theirs", "Refusing to remove a directory while resolving a file conflict"},
      {"a.txt", "Ours", "Conflict side must be base, ours, or theirs"},
      {"missing.txt", "ours", "File is not in a merge conflict"},
      {"via/inner", "ours", "File operations cannot traverse a symlinked directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resolved = resolve_conflict_side(m.repo.workdir(), c.path, c.side);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error().display(), c.error);
    EXPECT_EQ(m.index_bytes(), before);
  }
}

TEST(ConflictCommands, ThroughTheDispatcher) {
  MergeConflict m;
  ruvo::testing::OpenProject project(m.repo);
  // The leading "./" must be normalised, because the index knows the file as a.txt.
  auto contents = project.call("get_conflict_contents", {{"path", "./a.txt"}});
  ASSERT_TRUE(contents.has_value()) << contents.error();
  EXPECT_EQ(contents->dump(),
            R"({"base":"a\n","ours":"a main\n","theirs":"a side\n","has_base":true,"has_ours":true,)"
            R"("has_theirs":true,"is_binary":false,"truncated":false})");
  // kept.txt is tracked but merged cleanly, so both commands must refuse it.
  for (const char* command : {"get_conflict_contents", "resolve_conflict_side"}) {
    EXPECT_EQ(ruvo::testing::outcome(project.call(command, {{"path", "kept.txt"}, {"side", "ours"}})),
              "File is not in a merge conflict")
        << command;
  }
  EXPECT_EQ(ruvo::testing::outcome(project.call("resolve_conflict_side", {{"path", "a.txt"}, {"side", "Ours"}})),
            "Conflict side must be base, ours, or theirs");
  EXPECT_EQ(ruvo::testing::outcome(project.call("resolve_conflict_side", {{"path", "../a.txt"}, {"side", "ours"}})),
            "Path must stay inside the repository worktree");
  // Runs last because it ends the conflict in a.txt that the earlier calls depend on.
  EXPECT_EQ(ruvo::testing::outcome(project.call("resolve_conflict_side", {{"path", "a.txt"}, {"side", "ours"}})), "ok");
  EXPECT_EQ(m.repo.read("a.txt"), "a main\n");
}

}  // namespace
}  // namespace ruvo::git
