// stage_files takes a direct route for regular files that no content filter converts and libgit2's per-path
// git_index_add_bypath for everything else. Both must leave exactly the same index: every case stages the same paths
// from the same index file once per route and compares every field of every entry, the resolve-undo records and the
// stored content.
#include <fcntl.h>
#include <git2.h>
#include <git2/sys/index.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "git/git_error.hpp"
#include "git/index/staging.hpp"
#include "git/libgit2_setup.hpp"
#include "support/test_env.hpp"

namespace ruvo::testing {
namespace {

// Every field libgit2 keeps for an entry (the object id standing for the stored content), as text.
std::string index_dump(const TestRepo& repo) {
  // libgit2 must be initialised before its first use, so the dump sees to that itself instead of
  // relying on an earlier call.
  git::ensure_libgit2_initialised();
  git_index* index = nullptr;
  const std::string file = (repo.path() / ".git/index").string();
  // The index is opened from its file, not through a repository, so the dump shows what a run left
  // on disk. A failed open comes back as text and then takes part in the comparison like a dump.
  if (git_index_open(&index, file.c_str()) != 0) return "cannot open the index";
  std::string out;
  for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
    // The entry belongs to the index, so it is turned into text here, before git_index_free, and
    // is not freed on its own.
    const git_index_entry* e = git_index_get_byindex(index, i);
    out += fmt::format("{} stage {} mode {:o} id {} size {} flags {:x}/{:x} dev {} ino {} uid {} gid {} mtime {}.{} "
                       "ctime {}.{}\n",
                       e->path, git_index_entry_stage(e), e->mode, git_oid_tostr_s(&e->id), e->file_size, e->flags,
                       e->flags_extended, e->dev, e->ino, e->uid, e->gid, e->mtime.seconds, e->mtime.nanoseconds,
                       e->ctime.seconds, e->ctime.nanoseconds);
  }
  // Resolve-undo records live beside the entries, not among them. Staging a conflicted path can
  // drop its stage 1 to 3 entries and keep them here, which the loop above would not show.
  for (std::size_t i = 0; i < git_index_reuc_entrycount(index); ++i) {
    const git_index_reuc_entry* r = git_index_reuc_get_byindex(index, i);
    out += fmt::format("resolved {} {:o}/{:o}/{:o} {} {} {}\n", r->path, r->mode[0], r->mode[1], r->mode[2],
                       git_oid_tostr_s(&r->oid[0]), git_oid_tostr_s(&r->oid[1]), git_oid_tostr_s(&r->oid[2]));
  }
  git_index_free(index);
  return out;
}

// Reads through stream buffer iterators, which keep whitespace and line breaks, so the bytes can
// be written back unchanged. A file that cannot be opened gives an empty vector.
std::vector<char> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Moves every work-tree file's modification time into the past, so that no entry is racily clean when the index is
// written (libgit2 would then treat the two runs' entries differently by the clock alone).
void age_work_tree(const TestRepo& repo) {
  // utimensat takes the access time first and the modification time second.
  const timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
  // Git's own folder is passed over without descending, so the index file keeps the time that the
  // racily clean check compares with. Links are aged themselves and not followed, since an entry
  // for a link records the link's own times.
  for (auto it = fs::recursive_directory_iterator(repo.path()); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    ::utimensat(AT_FDCWD, it->path().c_str(), old, AT_SYMLINK_NOFOLLOW);
  }
}

struct RouteCase {
  std::string name;
  std::function<void(const TestRepo&)> prepare;  // runs after a first commit of base.txt and dir/old.txt
  // Handed to stage_files in this order; several cases depend on an attributes file coming before
  // or between the files it governs.
  std::vector<std::string> paths;
};

// GoogleTest finds this overload by argument lookup and prints the case name where it would
// otherwise dump the raw bytes of the struct.
void PrintTo(const RouteCase& route_case, std::ostream* out) { *out << route_case.name; }

// The owner's execute bit is what git looks at, so adding it makes the file stage as 100755
// instead of 100644.
void write_executable(const TestRepo& repo, const std::string& rel, const std::string& content) {
  repo.write(rel, content);
  fs::permissions(repo.path() / rel, fs::perms::owner_exec, fs::perm_options::add);
}

const std::vector<RouteCase>& route_cases() {
  // Built once on the first call and kept for the whole run, so the returned reference stays
  // valid.
  static const std::vector<RouteCase> cases = {
      {"PlainFilesDeletionsLinksAndExecutables",
       [](const TestRepo& repo) {
         repo.write("base.txt", "changed\n");
         repo.write("dir/new.c", "int x;\n");
         write_executable(repo, "run.sh", "#!/bin/sh\n");
         // The work tree no longer has dir/old.txt while the index still does, so naming it stages
         // a deletion. By contrast never.txt is in neither place, and both routes must treat that
         // alike.
         fs::remove(repo.path() / "dir/old.txt");
         fs::create_symlink("base.txt", repo.path() / "link");
         repo.write("debug.log", "ignored but named\n");
         repo.write(".gitignore", "*.log\n");
       },
       {"base.txt", "dir/new.c", "run.sh", "dir/old.txt", "link", "debug.log", "never.txt"}},
      {"ExecutableBitDropped",
       [](const TestRepo& repo) {
         fs::permissions(repo.path() / "base.txt", fs::perms::owner_exec, fs::perm_options::remove);
         write_executable(repo, "dir/old.txt", "now executable\n");
       },
       {"base.txt", "dir/old.txt"}},
      {"NestedAttributesConvertLineEndings",
       [](const TestRepo& repo) {
         // The rule reaches dir/sub/a.txt from the folder above it. On staging, the 10 bytes
         // "one\r\ntwo\r\n" become the 8 bytes "one\ntwo\n". The same bytes in dir/b.md miss the
         // pattern and top.txt lies outside dir, so neither is converted.
         repo.write("dir/.gitattributes", "*.txt text eol=crlf\n");
         repo.write("dir/sub/a.txt", "one\r\ntwo\r\n");
         repo.write("dir/b.md", "one\r\ntwo\r\n");
         repo.write("top.txt", "one\r\ntwo\r\n");
       },
       {"dir/.gitattributes", "dir/sub/a.txt", "dir/b.md", "top.txt"}},
      {"TextAutoAtTheTop",
       [](const TestRepo& repo) {
         // The later matching line wins: binary unsets text for data.bin, so it keeps its carriage
         // returns, while crlf.txt with the same bytes is normalised to line feeds.
         repo.write(".gitattributes", "* text=auto\n*.bin binary\n");
         repo.write("crlf.txt", "a\r\nb\r\n");
         repo.write("data.bin", "a\r\nb\r\n");
       },
       {".gitattributes", "crlf.txt", "data.bin"}},
      {"AttributesStagedEarlierInTheSameCall",
       [](const TestRepo& repo) {
         // Neither file is in the index yet. The rule that turns "x\r\n" into "x\n" arrives in the
         // same call, just ahead of the file it governs.
         repo.write("later/.gitattributes", "*.txt text\n");
         repo.write("later/x.txt", "x\r\n");
       },
       {"later/.gitattributes", "later/x.txt"}},
      {"AutocrlfTrue",
       [](const TestRepo& repo) {
         // No attributes file exists here, so the configuration alone calls for conversion. A
         // route that looked just for attributes files would store crlf.txt with its carriage
         // returns.
         repo.git({"config", "core.autocrlf", "true"});
         repo.write("crlf.txt", "a\r\nb\r\n");
         repo.write("lf.txt", "a\nb\n");
       },
       {"crlf.txt", "lf.txt"}},
      {"AutocrlfInput",
       [](const TestRepo& repo) {
         repo.git({"config", "core.autocrlf", "input"});
         repo.write("crlf.txt", "a\r\nb\r\n");
       },
       {"crlf.txt"}},
      {"AutocrlfFalseWithCoreEol",
       [](const TestRepo& repo) {
         // core.eol matters for files marked as text, and nothing marks crlf.txt, so its carriage
         // returns belong in the blob.
         repo.git({"config", "core.autocrlf", "false"});
         repo.git({"config", "core.eol", "crlf"});
         repo.write("crlf.txt", "a\r\nb\r\n");
       },
       {"crlf.txt"}},
      {"FilterDriverInASubfolder",
       [](const TestRepo& repo) {
         // The clean command maps "shout" to "SHOUT". The pattern matches x.up but not y.txt, so
         // files with and without a filter sit in the same folder.
         repo.git({"config", "filter.upper.clean", "tr a-z A-Z"});
         repo.write("dir/.gitattributes", "*.up filter=upper\n");
         repo.write("dir/deep/x.up", "shout\n");
         repo.write("dir/deep/y.txt", "quiet\n");
       },
       {"dir/.gitattributes", "dir/deep/x.up", "dir/deep/y.txt"}},
      {"IdentExpansionIsUndone",
       [](const TestRepo& repo) {
         // The ident filter shortens the expanded keyword to $Id$ on staging, so the blob is
         // shorter than the file on disk.
         repo.write(".gitattributes", "*.c ident\n");
         repo.write("id.c", "/* $Id: 0123456789012345678901234567890123456789 $ */\n");
       },
       {".gitattributes", "id.c"}},
      {"RepositoryWideAttributesFile",
       [](const TestRepo& repo) {
         repo.git({"config", "filter.upper.clean", "tr a-z A-Z"});
         // This attributes file lies inside .git, so a search of the work tree for .gitattributes
         // files would not find it.
         repo.write(".git/info/attributes", "*.dat filter=upper\n");
         repo.write("x.dat", "loud\n");
         repo.write("x.txt", "soft\n");
       },
       {"x.dat", "x.txt"}},
      {"ConfiguredAttributesFile",
       [](const TestRepo& repo) {
         repo.git({"config", "filter.upper.clean", "tr a-z A-Z"});
         repo.write(".git/attributes-elsewhere", "*.g filter=upper\n");
         repo.git({"config", "core.attributesFile", (repo.path() / ".git/attributes-elsewhere").string()});
         repo.write("x.g", "loud\n");
       },
       {"x.g"}},
      {"AttributesKnownOnlyToTheIndex",
       [](const TestRepo& repo) {
         repo.git({"config", "filter.upper.clean", "tr a-z A-Z"});
         repo.write(".gitattributes", "*.x filter=upper\n");
         // Once the file is removed below, the rule for a.x survives just as a staged blob. The
         // saved index bytes are taken after prepare, so both runs start with that blob in the
         // index.
         repo.git({"add", ".gitattributes"});
         fs::remove(repo.path() / ".gitattributes");
         repo.write("a.x", "loud\n");
       },
       {"a.x"}},
      {"AttributesThatConvertNothing",
       [](const TestRepo& repo) {
         // Attributes files are present at two levels, yet none asks for conversion: binary unsets
         // text, -diff affects diffs, and linguist-documentation means nothing to git's filters.
         // The carriage returns must stay in all three blobs.
         repo.write(".gitattributes", "*.png binary\n*.md linguist-documentation\n");
         repo.write("docs/.gitattributes", "*.x -diff\n");
         repo.git({"add", ".gitattributes", "docs/.gitattributes"});
         repo.write("docs/a.md", "one\r\ntwo\r\n");
         repo.write("docs/deep/b.png", "\x89PNG\r\n");
         repo.write("docs/c.x", "c\r\n");
       },
       {"docs/a.md", "docs/deep/b.png", "docs/c.x"}},
      {"ConvertingAttributesBelowPlainOnes",
       [](const TestRepo& repo) {
         // The top file converts nothing and the one in a/b does, so a/one.txt keeps its bytes
         // while two.txt and three.txt lose their carriage returns. The path list names a/b/c
         // before a/b, so the deeper folder is met before its parent.
         repo.write(".gitattributes", "*.png binary\n");
         repo.write("a/b/.gitattributes", "*.txt text eol=crlf\n");
         repo.write("a/one.txt", "one\r\n");
         repo.write("a/b/two.txt", "two\r\n");
         repo.write("a/b/c/three.txt", "three\r\n");
       },
       {"a/one.txt", "a/b/c/three.txt", "a/b/two.txt"}},
      {"AttributesRemovedEarlierInTheSameCall",
       [](const TestRepo& repo) {
         // The rule is committed and then deleted on disk. When before.txt is reached the index
         // still holds it; the deletion is staged next, so it is gone by the time after.txt is
         // reached. The order of the paths is the point of the case.
         repo.write("dir/.gitattributes", "*.txt text\n");
         repo.commit_all("attributes");
         fs::remove(repo.path() / "dir/.gitattributes");
         repo.write("dir/before.txt", "b\r\n");
         repo.write("dir/after.txt", "a\r\n");
       },
       {"dir/before.txt", "dir/.gitattributes", "dir/after.txt"}},
      {"AttributesOfAFolderStagedThroughIt",
       [](const TestRepo& repo) {
         // Here the committed rule leaves the index through staging "dir/" and not by its own
         // name, after which dir/x.txt is named once more.
         repo.write("dir/.gitattributes", "*.txt text\n");
         repo.commit_all("attributes");
         fs::remove(repo.path() / "dir/.gitattributes");
         repo.write("dir/x.txt", "x\r\n");
         repo.write("top.txt", "t\r\n");
       },
       {"top.txt", "dir/", "dir/x.txt"}},
      {"GlobalAttributesFile",
       [](const TestRepo& repo) {
         repo.git({"config", "filter.upper.clean", "tr a-z A-Z"});
         fs::create_directories(test_home() / ".config/git");
         // This file is outside the repository and would affect later cases, so a path written
         // here must also be listed in remove_global_attribute_files. The temporary stream closes
         // at the end of the statement, so the rule is on disk before staging starts.
         std::ofstream(test_home() / ".config/git/attributes") << "*.g filter=upper\n";
         repo.write("deep/x.g", "loud\n");
         repo.write("deep/x.txt", "soft\n");
       },
       {"deep/x.g", "deep/x.txt"}},
      {"SystemAttributesFile",
       [](const TestRepo& repo) {
         repo.git({"config", "filter.upper.clean", "tr a-z A-Z"});
         fs::create_directories(test_home() / "no-system");
         std::ofstream(test_home() / "no-system/gitattributes") << "*.g filter=upper\n";
         repo.write("x.g", "loud\n");
       },
       {"x.g"}},
      {"NamesOutsideThePlainSet",
       [](const TestRepo& repo) {
         // Covers a space with UTF-8 letters, a byte that is not valid UTF-8, a name shaped like a
         // Windows short name, and a folder that merely begins with .git. A hex escape swallows
         // following hex digits, so the next character must not be one.
         repo.write("caf\xc3\xa9 menu.txt", "menu\n");
         repo.write("raw\xff.txt", "raw\n");
         repo.write("tilde~1.txt", "t\n");
         repo.write(".github/ci.yml", "ci\n");
       },
       {"caf\xc3\xa9 menu.txt", "raw\xff.txt", "tilde~1.txt", ".github/ci.yml"}},
      {"FileReplacesAFolder",
       [](const TestRepo& repo) {
         // An index cannot hold both dir and dir/old.txt, so staging the file has to drop the
         // entry below the former folder.
         fs::remove_all(repo.path() / "dir");
         repo.write("dir", "now a file\n");
       },
       {"dir"}},
      {"FileModesNotTrusted",
       [](const TestRepo& repo) {
         // With core.filemode off, git keeps the mode already recorded for a tracked file, so the
         // new execute bit must not turn base.txt into 100755.
         repo.git({"config", "core.filemode", "false"});
         write_executable(repo, "base.txt", "exec now\n");
       },
       {"base.txt"}},
      {"WholeFolderWithMixedContent",
       [](const TestRepo& repo) {
         repo.git({"config", "filter.upper.clean", "tr a-z A-Z"});
         repo.write(".gitignore", "*.log\n");
         repo.write("dir/old.txt", "changed\n");
         repo.write("dir/new.c", "int y;\n");
         write_executable(repo, "dir/tool.sh", "#!/bin/sh\n");
         fs::create_symlink("new.c", repo.path() / "dir/alias");
         // Reached through its folder, this file is subject to the ignore rule, unlike debug.log
         // in the first case, which is named itself.
         repo.write("dir/skip.log", "ignored\n");
         repo.write("dir/filtered/.gitattributes", "*.up filter=upper\n*.crlf text eol=crlf\n");
         repo.write("dir/filtered/a.up", "shout\n");
         repo.write("dir/filtered/b.crlf", "x\r\ny\r\n");
         repo.write("dir/filtered/c.txt", "plain\n");
       },
       {"dir/"}},
      {"ConflictResolvedByStagingItsFolder",
       [](const TestRepo& repo) {
         repo.git({"checkout", "-q", "-b", "side"});
         repo.write("dir/old.txt", "side\n");
         repo.commit_all("side");
         repo.git({"checkout", "-q", "main"});
         repo.write("dir/old.txt", "main\n");
         repo.commit_all("main");
         // A conflicting merge exits with an error, hence try_git. It leaves dir/old.txt in the
         // index as stage 1 "old", stage 2 "main" and stage 3 "side", and staging the folder has
         // to replace these with one resolved entry.
         repo.try_git({"merge", "-q", "side"});
         repo.write("dir/old.txt", "resolved\n");
       },
       {"dir"}},
      {"ConflictResolvedByStaging",
       [](const TestRepo& repo) {
         repo.git({"checkout", "-q", "-b", "side"});
         repo.write("base.txt", "side\n");
         repo.commit_all("side");
         repo.git({"checkout", "-q", "main"});
         repo.write("base.txt", "main\n");
         repo.commit_all("main");
         repo.try_git({"merge", "-q", "side"});
         repo.write("base.txt", "resolved\n");
       },
       {"base.txt"}},
  };
  return cases;
}

class StagingRoutes : public ::testing::TestWithParam<RouteCase> {};

// The attribute files outside any repository that a case may write into the test home.
void remove_global_attribute_files() {
  // fs::remove returns false for a missing file without throwing, so this can run when a case
  // wrote neither file.
  fs::remove(test_home() / ".config/git/attributes");
  fs::remove(test_home() / "no-system/gitattributes");
}

TEST_P(StagingRoutes, DirectAndPerPathRoutesLeaveTheSameIndex) {
  const RouteCase& route_case = GetParam();
  remove_global_attribute_files();
  // The destructor also runs when an ASSERT leaves the test early. The call above it covers files
  // left by a run that was cut off.
  struct Cleanup {
    ~Cleanup() { remove_global_attribute_files(); }
  } cleanup;
  TestRepo repo;
  repo.write("base.txt", "base\n");
  repo.write("dir/old.txt", "old\n");
  repo.commit_all("base");
  route_case.prepare(repo);
  // Must follow prepare, which still writes files, and precede both runs, so that they see
  // identical file times.
  age_work_tree(repo);

  // The second run starts from the same bytes and the same file time (libgit2 compares entries with the index
  // file's time to find racily clean ones).
  const fs::path index_file = repo.path() / ".git/index";
  const auto before = file_bytes(index_file);
  struct stat index_stat {};
  ASSERT_EQ(::stat(index_file.c_str(), &index_stat), 0);
  auto restore = [&] {
    {
      // The inner block closes the stream before the times are set. Bytes flushed by a later close
      // would move the modification time forward again.
      std::ofstream out(index_file, std::ios::binary | std::ios::trunc);
      out.write(before.data(), static_cast<std::streamsize>(before.size()));
    }
    const timespec times[2] = {index_stat.st_atim, index_stat.st_mtim};
    ::utimensat(AT_FDCWD, index_file.c_str(), times, 0);
  };

  auto per_path = git::stage_files(repo.path().string(), route_case.paths, git::StagingRoute::per_path);
  // Taken before restore(), which overwrites the index file that this route produced.
  const std::string per_path_index = index_dump(repo);
  restore();
  auto direct = git::stage_files(repo.path().string(), route_case.paths, git::StagingRoute::direct);
  const std::string direct_index = index_dump(repo);

  // Failing is a valid result as long as both routes fail with the same message. The dumps are
  // compared in that case too, so a failed run must leave the same index as well.
  ASSERT_EQ(per_path.has_value(), direct.has_value());
  if (!per_path) {
    EXPECT_EQ(per_path.error().display(), direct.error().display());
  }
  EXPECT_EQ(direct_index, per_path_index);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StagingRoutes, ::testing::ValuesIn(route_cases()),
                         [](const ::testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ruvo::testing
