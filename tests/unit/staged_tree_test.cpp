// The staged tree computed from the index file against libgit2's index and tree writer and against `git write-tree`,
// over a table of index shapes: every shape the direct route takes must give the same id with its trees stored, and
// every shape it leaves to libgit2 must be recognised. Commit answers stay libgit2's where that route refuses.
#include "git/index/staged_tree.hpp"

#include <git2.h>

#include <sys/stat.h>

#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "git/index/commit.hpp"
#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/index/object_types.hpp"
#include "git/repo_objects.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::TestRepo;
using ruvo::testing::trimmed;
namespace fs = std::filesystem;

// Well formed, but naming no object in the test repositories. It serves as a submodule commit, as
// a lost blob and as an unknown id for the type reader.
constexpr const char* kMissingId = "1234567890123456789012345678901234567890";

// A tree with names sorting around '/', nested folders, an executable, a symbolic link and the dot files git writes.
void populate(const TestRepo& repo) {
  // A tree sorts a folder as if its name ended in '/'. With '-' 0x2D, '.' 0x2E, '/' 0x2F and '0'
  // 0x30, the root order is a-b, a.b, the folder a, then a0; sorting by bare names would put a
  // first and give another id.
  for (const char* name : {"top.txt", "a-b", "a.b", "a0", "a/b", "a/c/d.txt", "a/c/e.txt", "nested/x/y/z.txt",
                           "nested/x/w.txt", "nested/v.txt", "e/f/g.txt", ".gitignore", ".gitattributes",
                           ".github/workflows/ci.yml", "docs/.gitignore", "docs/readme.md", "b c/with space.txt"}) {
    repo.write(name, std::string(name) + "\n");
  }
  repo.write("run.sh", "#!/bin/sh\n");
  ::chmod((repo.path() / "run.sh").c_str(), 0755);
  fs::create_symlink("top.txt", repo.path() / "link");
  // Twelve sibling folders of five files each, so that a change in one or two leaves the others
  // with usable cached trees.
  for (int folder = 0; folder < 12; ++folder) {
    for (int file = 0; file < 5; ++file) {
      const std::string name = "many/f" + std::to_string(folder) + "/sub/" + std::to_string(file) + ".txt";
      repo.write(name, name + "\n");
    }
  }
  // The commit leaves cached tree ids in the index. The first shape is answered from them, and
  // each later staged change invalidates those on its path up to the root.
  repo.commit_all("base");
}

// Writes and stages one file, creating it if it is new. The "--" keeps git from reading a name as
// an option.
void change(const TestRepo& repo, const std::string& name) {
  repo.write(name, "changed " + name + "\n");
  repo.git({"add", "--", name});
}

std::string blob_of(const TestRepo& repo, const std::string& file) {
  // With -w the blob is stored too, so an index entry made from this id points at an object that
  // exists.
  return trimmed(repo.git({"hash-object", "-w", file}));
}

// One way to bring the populated repository's index into a certain state, with the answer expected
// from the direct route. Three outcomes occur: both functions answer (direct), neither does, or
// staged_tree_id answers while write_staged_tree refuses (refused_only_by_checks).
struct Shape {
  const char* name;
  std::function<void(const TestRepo&)> setup;
  bool direct;  // the index file route answers (else it must leave the index to libgit2)
  bool refused_only_by_checks = false;  // left to libgit2 for an object it checks, not for the index's shape
};

std::vector<Shape> shapes() {
  return {
      {"unchanged index: the cached root", [](const TestRepo&) {}, true},
      {"one file changed deep below", [](const TestRepo& r) { change(r, "nested/x/y/z.txt"); }, true},
      {"changes under several folders, others still cached",
       [](const TestRepo& r) {
         // Folders f3 and f7 have to be built anew while the other ten under "many" can come from
         // the cache, so one result mixes both kinds.
         change(r, "many/f3/sub/2.txt");
         change(r, "many/f7/sub/0.txt");
         change(r, "top.txt");
         change(r, "b c/with space.txt");
       },
       true},
      {"names sorting around '/'",
       [](const TestRepo& r) {
         change(r, "a-b");
         change(r, "a/b");
         change(r, "a0");
         change(r, "a.b");
       },
       true},
      {"punctuation, trailing dots and spaces in names",
       [](const TestRepo& r) {
         // Unusual but accepted: no component here starts with a dot or holds a backslash, a tilde
         // or a non-ASCII byte, which are the cases refused further down.
         change(r, "p/a:b");
         change(r, "p/q?*|<>\"x");
         change(r, "p/dir./x");
         change(r, "p/dir /y");
         change(r, "p/git/z");
         change(r, "p/dot.git/z");
       },
       true},
      {"files added in new folders",
       [](const TestRepo& r) {
         change(r, "new/deep/er/file.txt");
         // These two sort on either side of the existing folder a/c: "c.d" before it and "c0"
         // after it.
         change(r, "a/c0");
         change(r, "a/c.d");
         change(r, "many/f3/sub2/x.txt");
       },
       true},
      {"files removed, a folder emptied",
       [](const TestRepo& r) {
         // Both files of a/c go, so that folder must vanish from the tree of a, since git writes
         // no empty folders; nested loses one file and stays. --cached leaves the files on disk,
         // so only the index counts.
         r.git({"rm", "-q", "--cached", "a/c/d.txt", "a/c/e.txt", "nested/v.txt"});
         r.git({"rm", "-q", "-r", "--cached", "many/f5"});
       },
       true},
      {"executable bit set and removed",
       [](const TestRepo& r) {
         // Only the modes change, between 100644 and 100755; the blobs keep their ids, yet the
         // root tree must get a new one.
         r.git({"update-index", "--chmod=+x", "top.txt"});
         r.git({"update-index", "--chmod=-x", "run.sh"});
       },
       true},
      {"symbolic link retargeted",
       [](const TestRepo& r) {
         // The old link has to go first, because create_symlink fails on an existing name.
         fs::remove(r.path() / "link");
         fs::create_symlink("a-b", r.path() / "link");
         r.git({"add", "link"});
       },
       true},
      {"submodule entry (a commit not in this repository)",
       [](const TestRepo& r) {
         // Mode 160000 names a commit of another repository, so its absence here is normal and
         // must not lead to a refusal. The same id under mode 100644 is refused below.
         r.git({"update-index", "--add", "--cacheinfo", std::string("160000,") + kMissingId + ",libs/sub"});
         change(r, "libs/other.txt");
       },
       true},
      {"dot files git writes as they are, changed",
       [](const TestRepo& r) {
         change(r, ".gitignore");
         change(r, "docs/.gitignore");
         change(r, ".github/workflows/ci.yml");
         change(r, ".gitattributes");
         change(r, ".gitmodules");
       },
       true},
      {"a fresh index without cached trees",
       [](const TestRepo& r) {
         // "add -A" fills a new index with entries but no cached trees, so each folder has to be
         // computed.
         fs::remove(r.path() / ".git/index");
         r.git({"add", "-A"});
         change(r, "nested/x/w.txt");
       },
       true},
      {"an index read from a tree, then changed",
       [](const TestRepo& r) {
         // read-tree records cached trees for all folders; the change then invalidates e/f, e and
         // the root.
         r.git({"read-tree", "HEAD"});
         change(r, "e/f/g.txt");
       },
       true},
      {"an empty index", [](const TestRepo& r) { r.git({"rm", "-q", "-r", "--cached", "."}); }, true},
      {"everything packed with deep deltas, then changed",
       [](const TestRepo& r) {
         // -f computes the deltas anew and --depth=50 allows long chains. A delta does not state
         // its object's type, so the type check has to follow the chain to its base.
         r.git({"repack", "-q", "-a", "-d", "-f", "--depth=50", "--window=50"});
         change(r, "many/f2/sub/1.txt");
         change(r, "e/f/g.txt");
       },
       true},
      {"packed with deltas naming their base by id",
       [](const TestRepo& r) {
         // With this setting off, a delta names its base by object id instead of by its distance
         // back in the pack, which is a second form to follow.
         r.git({"-c", "repack.useDeltaBaseOffset=false", "repack", "-q", "-a", "-d", "-f"});
         change(r, "a/b");
       },
       true},

      // Left to libgit2.
      {"intent-to-add entry",
       [](const TestRepo& r) {
         // With -N only the path is recorded, not its content, so there is no staged blob to
         // write.
         r.write("later.txt", "later\n");
         r.git({"add", "-N", "later.txt"});
       },
       false},
      {"split index",
       [](const TestRepo& r) {
         // Most entries move to a separate shared index file, so the main index file no longer
         // holds the whole list.
         r.git({"update-index", "--split-index"});
         change(r, "top.txt");
       },
       false},
      {"sparse index",
       [](const TestRepo& r) { r.git({"sparse-checkout", "set", "--cone", "--sparse-index", "nested"}); }, false},
      {"index version 4",
       [](const TestRepo& r) {
         // Version 4 shortens each path against the one before it, a different entry layout from
         // the earlier versions.
         r.git({"update-index", "--index-version", "4"});
         change(r, "top.txt");
       },
       false},
      {"a component starting with a dot", [](const TestRepo& r) { change(r, "tools/.hidden/x.txt"); }, false},
      {"a symbolic link named .gitignore",
       [](const TestRepo& r) {
         // The name is accepted for a regular file; mode 120000, a symbolic link, is what sends
         // this one to libgit2.
         r.git({"update-index", "--add", "--cacheinfo", "120000," + blob_of(r, "top.txt") + ",sub/.gitignore"});
       },
       false},
      {"a backslash", [](const TestRepo& r) { change(r, "back\\slash.txt"); }, false},
      {"a tilde", [](const TestRepo& r) { change(r, "x~1/y.txt"); }, false},
      {"a name that is not ASCII", [](const TestRepo& r) { change(r, "caf\xc3\xa9/menu.txt"); }, false},
      {"a blob missing from the object database",
       [](const TestRepo& r) {
         // A tree stores only ids, so its id can be computed without the blob; the route that
         // checks its objects has to refuse.
         r.git({"update-index", "--add", "--cacheinfo", std::string("100644,") + kMissingId + ",gone/blob"});
       },
       false, true},
      {"a tree recorded as a file",
       [](const TestRepo& r) {
         // The object exists but is a tree under a blob's mode, so looking for existence alone
         // would not catch it.
         r.git({"update-index", "--add", "--cacheinfo",
                "100644," + trimmed(r.git({"rev-parse", "HEAD^{tree}"})) + ",tree-as-file"});
       },
       false, true},
      {"a packed tree recorded as a file",
       [](const TestRepo& r) {
         // Packed first, so the wrong type must be found in a pack rather than in a loose file.
         r.git({"repack", "-q", "-a", "-d"});
         r.git({"update-index", "--add", "--cacheinfo", "100644," + trimmed(r.git({"rev-parse", "HEAD:many"})) + ",x"});
       },
       false, true},
      {"a cached folder whose tree is missing",
       [](const TestRepo& r) {
         // A loose object lies in a folder named by the first two hex digits, in a file named by
         // the other 38. Only top.txt changes afterwards, so the cached id of e stays valid while
         // its tree is gone.
         const std::string id = trimmed(r.git({"rev-parse", "HEAD:e"}));
         fs::remove(r.path() / ".git/objects" / id.substr(0, 2) / id.substr(2));
         change(r, "top.txt");
       },
       false, true},
      {"a damaged checksum",
       [](const TestRepo& r) {
         const fs::path index = r.path() / ".git/index";
         std::string bytes = ruvo::testing::read_file(index);
         // The index file ends with its checksum, so flipping one bit of the last byte spoils that
         // and leaves the entries intact.
         bytes.back() = static_cast<char>(bytes.back() ^ 1);
         ruvo::testing::write_file(index, bytes);
       },
       false},
      {"a missing index file", [](const TestRepo& r) { fs::remove(r.path() / ".git/index"); }, false},
      {"a case-insensitive repository",
       [](const TestRepo& r) {
         // The setting alone decides here: the change to top.txt is one that other shapes accept.
         r.git({"config", "core.ignorecase", "true"});
         change(r, "top.txt");
       },
       false},
  };
}

// libgit2's answer: the tree id, or its error's text.
std::string libgit2_tree(git_repository* repo) {
  auto index = acquire(git_repository_index, repo);
  if (!index) return index.error().display();
  git_oid id;
  if (int rc = git_index_write_tree(&id, index->get()); rc < 0) return GitError::from_libgit2(rc).display();
  return oid_hex(id);
}

TEST(StagedTree, EqualsLibgit2AndGitForEveryIndexShape) {
  for (const auto& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    TestRepo repo;
    populate(repo);
    shape.setup(repo);
    auto opened = open_repo(repo.path().string());
    ASSERT_TRUE(opened.has_value());

    // The id alone stores nothing, and answers wherever the index's shape is one the route reproduces.
    const auto loose_before = repo.git({"count-objects"});
    // Asked before write_staged_tree runs: once the trees are stored, a stray write by this call
    // would add nothing and the count could not reveal it.
    const auto id_only = staged_tree_id(opened->get());
    EXPECT_EQ(repo.git({"count-objects"}), loose_before);
    // For the missing blob this is false || true, so an id is expected; for the intent-to-add
    // entry it is false || false, so none is.
    ASSERT_EQ(id_only.has_value(), shape.direct || shape.refused_only_by_checks);

    const auto direct = write_staged_tree(opened->get());
    ASSERT_EQ(direct.has_value(), shape.direct);
    if (direct) {
      // Every tree is stored before anything else reads it.
      const std::string id = oid_hex(*direct);
      // Listing with -r and -t reads each subtree, so one that was not stored makes it fail. It
      // must come before the write-tree calls below, which would store a missing tree themselves.
      EXPECT_EQ(repo.try_git({"ls-tree", "-r", "-t", id}).status, 0) << id;
    }
    // Checking nothing, the id is the one git computes without its checks.
    if (id_only) {
      if (direct) {
        EXPECT_EQ(oid_hex(*id_only), oid_hex(*direct));
      }
      const auto unchecked = repo.try_git({"write-tree", "--missing-ok"});
      EXPECT_EQ(oid_hex(*id_only), trimmed(unchecked.out)) << unchecked.err;
    }
    // (Where the route steps aside, libgit2 answers as before, which may differ from git: an intent-to-add entry
    // is written as an empty file by libgit2 and left out by git.)
    if (!direct) continue;
    const std::string expected = libgit2_tree(opened->get());
    EXPECT_EQ(oid_hex(*direct), expected);
    const auto git_tree = repo.try_git({"write-tree"});
    EXPECT_EQ(trimmed(git_tree.out), expected) << git_tree.err;
  }
}

// The type reader against libgit2 for every object of a repository with loose objects, deep delta chains (by
// offset and by id) and several packs: it must answer every stored object, and exactly as libgit2 does.
TEST(StagedTree, StoredObjectTypesAgreeWithLibgit2) {
  for (const bool offsets : {true, false}) {
    SCOPED_TRACE(offsets ? "deltas by offset" : "deltas by id");
    TestRepo repo;
    for (int round = 0; round < 12; ++round) {
      for (int file = 0; file < 6; ++file) {
        std::string text;
        for (int line = 0; line < 40; ++line) text += "line " + std::to_string(line * (line == round ? 7 : 1)) + "\n";
        repo.write("d" + std::to_string(file % 3) + "/f" + std::to_string(file) + ".txt", text + std::to_string(round));
      }
      repo.commit_all("round " + std::to_string(round));
      // Halfway, everything so far goes into one pack. The later rounds stay loose until the
      // repack after the loop, which without -a packs only what is in no pack yet; that gives the
      // two packs checked below.
      if (round == 5) {
        repo.git({"-c", std::string("repack.useDeltaBaseOffset=") + (offsets ? "true" : "false"), "repack", "-q",
                  "-a", "-d", "-f", "--depth=50", "--window=50"});
      }
    }
    // An annotated tag is an object of its own, so all four types occur: commit, tree, blob and
    // tag.
    repo.git({"tag", "-a", "-m", "tagged", "v1"});
    repo.git({"-c", std::string("repack.useDeltaBaseOffset=") + (offsets ? "true" : "false"), "repack", "-q"});
    // Staged after the last repack, so its blob exists only as a loose file.
    repo.write("loose.txt", "only loose\n");
    repo.git({"add", "loose.txt"});

    auto opened = open_repo(repo.path().string());
    ASSERT_TRUE(opened.has_value());
    auto odb = acquire(git_repository_odb, opened->get());
    ASSERT_TRUE(odb.has_value());
    const StoredObjectTypes types((repo.path() / ".git/objects").string());
    std::istringstream listing(
        repo.git({"cat-file", "--batch-all-objects", "--batch-check=%(objectname)"}));
    int objects = 0;
    for (std::string hex; std::getline(listing, hex);) {
      git_oid id;
      ASSERT_EQ(git_oid_fromstr(&id, hex.c_str()), 0);
      std::size_t size = 0;
      git_object_t expected = GIT_OBJECT_INVALID;
      ASSERT_EQ(git_odb_read_header(&size, &expected, odb->get(), &id), 0) << hex;
      // Wrapped in an optional, so a missing answer fails just like a wrong type.
      EXPECT_EQ(types.type_of(id), std::optional(expected)) << hex;
      ++objects;
    }
    // The six files of a round share one text, so a round adds one blob, three folder trees, a
    // root tree and a commit: 6 objects, 72 in twelve rounds. The tag and the loose blob make 74.
    EXPECT_GT(objects, 70);
    const auto bases = repo.git({"cat-file", "--batch-all-objects", "--batch-check=%(deltabase)"});
    // Git prints zeros as the base of an object that is no delta, so any other hex digit proves
    // that a delta exists.
    EXPECT_NE(bases.find_first_of("123456789abcdef"), std::string::npos) << "no delta in the packs";
    const auto packs = repo.git({"count-objects", "-v"});
    EXPECT_NE(packs.find("packs: 2"), std::string::npos) << packs;

    git_oid missing;
    ASSERT_EQ(git_oid_fromstr(&missing, kMissingId), 0);
    EXPECT_FALSE(types.type_of(missing).has_value());
    // A damaged loose file is left to libgit2.
    const std::string loose = trimmed(repo.git({"rev-parse", ":loose.txt"}));
    const fs::path file = repo.path() / ".git/objects" / loose.substr(0, 2) / loose.substr(2);
    // Git stores loose objects read-only, so the file must be made writable before it is
    // overwritten. No pack has a copy of this blob, so the damaged file is its only source.
    fs::permissions(file, fs::perms::owner_all);
    ruvo::testing::write_file(file, "not compressed");
    git_oid damaged;
    ASSERT_EQ(git_oid_fromstr(&damaged, loose.c_str()), 0);
    EXPECT_FALSE(types.type_of(damaged).has_value());
  }
}

TEST(StagedTree, ConflictsAreRefusedInLibgit2sWords) {
  TestRepo repo;
  populate(repo);
  repo.git({"checkout", "-q", "-b", "side"});
  change(repo, "top.txt");
  repo.git({"commit", "-q", "-m", "side"});
  repo.git({"checkout", "-q", "main"});
  repo.write("top.txt", "main's own\n");
  repo.git({"commit", "-q", "-am", "main"});
  // Both branches changed top.txt from the same base, so the merge must stop and leave the
  // conflicting versions in the index.
  EXPECT_NE(repo.try_git({"merge", "side"}).status, 0);

  auto opened = open_repo(repo.path().string());
  ASSERT_TRUE(opened.has_value());
  EXPECT_FALSE(write_staged_tree(opened->get()).has_value());
  const std::string refusal = libgit2_tree(opened->get());
  EXPECT_NE(refusal.find("not fully merged"), std::string::npos) << refusal;

  CommitRequest request;
  request.message = "merge";
  auto result = commit(repo.path().string(), request);
  ASSERT_FALSE(result.has_value());
  // The commit has to pass on libgit2's own text, not a message of the direct route.
  EXPECT_EQ(result.error().display(), refusal);

  // Resolved, the index keeps what it resolved (an extension libgit2 reads itself): still libgit2's route, and the
  // commit goes through.
  change(repo, "top.txt");
  EXPECT_FALSE(write_staged_tree(opened->get()).has_value());
  // The same request as before: only the index has changed since the refusal.
  auto committed = commit(repo.path().string(), request);
  ASSERT_TRUE(committed.has_value()) << committed.error().display();
}

}  // namespace
}  // namespace ruvo::git
