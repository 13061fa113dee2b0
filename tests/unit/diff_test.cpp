#include "git/diff/diff.hpp"

#include <git2.h>

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "git/buffers.hpp"
#include "git/diff/working_candidates.hpp"
#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/index/status.hpp"
#include "git/repo_objects.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using testing::TestRepo;
namespace fs = std::filesystem;

std::vector<DiffFile> working(const TestRepo& repo, bool staged, std::optional<std::string> path = std::nullopt) {
  auto files = get_working_diff(repo.workdir(), path, staged);
  EXPECT_TRUE(files) << files.error().display();
  return files ? *files : std::vector<DiffFile>{};
}

std::string lines_of(int count, const std::string& prefix = "line") {
  std::string text;
  for (int i = 0; i < count; ++i) text += fmt::format("{} {}\n", prefix, i);
  return text;
}

TEST(WorkingDiff, AnIndexCaughtHalfWrittenIsReadOnceMore) {
  TestRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("one");
  repo.write("a.txt", "a\nb\n");
  const fs::path index = repo.path() / ".git" / "index";
  const std::string whole = testing::read_file(index);
  // The index as a reader sees it when it is cut short: the header and entries, its tail missing.
  const auto put = [&](const std::string& bytes) {
    testing::write_file(index.string() + ".next", bytes);
    fs::rename(index.string() + ".next", index);
  };
  const std::string torn = whole.substr(0, whole.size() - 24);

  // Torn for the first reading only: the retry reads it whole.
  int readings = 0;
  auto answer = get_working_diff_text(repo.workdir(), std::nullopt, false, [&](int attempt) {
    ++readings;
    put(attempt == 0 ? torn : whole);
  });
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_NE(answer->find("\"a.txt\""), std::string::npos) << *answer;
  EXPECT_EQ(readings, 2);

  // Torn for good: one retry, then the library's error is the answer.
  readings = 0;
  answer = get_working_diff_text(repo.workdir(), std::nullopt, false, [&](int) {
    ++readings;
    put(torn);
  });
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().klass, GIT_ERROR_INDEX) << answer.error().display();
  EXPECT_EQ(readings, 2);
}

// A diff's text with its pieces passed on in parts: the parts joined when it was made in pieces (it then returns no
// text), else its text (it then passed nothing on). Errors as they are: parts before one are the caller's to drop.
template <typename Diff>
GitResult<std::string> text_through_parts(Diff&& diff) {
  std::string joined;
  std::size_t parts = 0;
  auto text = diff([&](std::string_view part) {
    EXPECT_FALSE(part.empty());
    joined += part;
    ++parts;
  });
  if (!text || !text->empty()) {
    if (text) {
      EXPECT_EQ(parts, 0u) << "a text and parts";
    }
    return text;
  }
  return joined;
}

// A diff taken whole and passed on in parts (`diff(parts)`, empty parts for whole) gives `expected` both ways: the
// same text, or the same sentence.
template <typename Diff>
void expect_whole_and_in_parts(const GitResult<std::string>& expected, Diff&& diff, const std::string& label) {
  const auto text = diff(TextParts());
  const auto parted = text_through_parts(diff);
  for (const auto* got : {&text, &parted}) {
    const std::string route = label + (got == &text ? "" : ", in parts");
    ASSERT_EQ(got->has_value(), expected.has_value()) << route;
    if (expected) {
      EXPECT_EQ(**got, *expected) << route;
    } else {
      EXPECT_EQ(got->error().display(), expected.error().display()) << route;
    }
  }
}

constexpr std::size_t kUnbounded = 100000;

// The paths found by one, two, three and four threads; the lists compared in one piece, in pieces of a few paths or
// as one listed diff; and the program's own tuning.
const std::vector<WorkingDiffTuning> kFindingTunings = {
    {.threads = 1, .max_listed_per_thousand = kUnbounded, .pieces_min_paths = kUnbounded},
    {.threads = 4, .max_listed_per_thousand = kUnbounded, .pieces_min_paths = kUnbounded},
    {.threads = 3, .max_listed_per_thousand = kUnbounded, .pieces_min_paths = 1, .piece_threads = 2, .piece_paths = 3},
    {.threads = 2, .max_listed_per_thousand = kUnbounded, .pieces_min_paths = 1, .piece_threads = 2, .piece_paths = 5,
     .content_alone = false},
    {},
};

// Those, and pieces cut every other way: a path each on fewer threads than pieces and on more, all in one.
std::vector<WorkingDiffTuning> every_tuning() {
  std::vector<WorkingDiffTuning> every = kFindingTunings;
  every.insert(every.end(), {
      {.threads = 1, .max_listed_per_thousand = kUnbounded, .pieces_min_paths = 1, .piece_threads = 3, .piece_paths = 1},
      {.threads = 2, .max_listed_per_thousand = kUnbounded, .pieces_min_paths = 1, .piece_threads = 64, .piece_paths = 1},
      {.threads = 1, .max_listed_per_thousand = kUnbounded, .pieces_min_paths = 1, .piece_threads = 1, .piece_paths = 1000},
  });
  return every;
}

// The unstaged diff of listed paths against libgit2's walk of the whole work tree, under each of `listed`; each also
// passed on in parts, as the window takes it.
void expect_routes_agree(const TestRepo& repo, const std::string& name,
                         const std::vector<WorkingDiffTuning>& listed = every_tuning()) {
  const WorkingDiffTuning whole{.listed_paths = false};
  auto expected = get_working_diff_text(repo.workdir(), std::nullopt, false, {}, whole);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    expect_whole_and_in_parts(
        expected,
        [&](const TextParts& parts) {
          return get_working_diff_text(repo.workdir(), std::nullopt, false, {}, listed[i], parts);
        },
        fmt::format("{}, tuning {}", name, i));
  }
}

// The paths find_working_candidates lists for the repository as it is now (none: it declined).
std::optional<std::vector<std::string>> listed_paths(const TestRepo& repo, unsigned threads) {
  auto opened = open_repo(repo.workdir());
  if (!opened) return std::nullopt;
  auto index = acquire(git_repository_index, opened->get());
  if (!index) return std::nullopt;
  struct stat st;
  if (::stat((repo.path() / ".git" / "index").c_str(), &st) != 0) return std::nullopt;
  auto found = find_working_candidates(opened->get(), index->get(), st.st_mtim, threads);
  if (!found) return std::nullopt;
  return found->paths;
}

TEST(WorkingDiff, ListedPathsGiveTheWholeWalksText) {
  TestRepo repo;
  // From the second check on the index holds a gitlink, which keeps the listed paths in one piece (the first lists
  // nothing): tunings that only cut pieces otherwise would take that same road again. How pieces are cut is checked
  // over plain files below.
  const auto agree = [&](const std::string& name) { expect_routes_agree(repo, name, kFindingTunings); };
  for (int i = 0; i < 40; ++i) repo.write(fmt::format("d{}/f{}.txt", i % 5, i), lines_of(8 + i));
  repo.write("a.b", "neighbour\n");
  repo.write("a-b/x.txt", "neighbour folder\n");
  repo.write("a/x.txt", lines_of(10));
  repo.write("a/deep/y.txt", lines_of(10));
  repo.write("gone.txt", lines_of(30, "moved"));
  repo.write("kind", "file\n");
  repo.write("folder/inside.txt", "in a folder\n");
  repo.write("linked/inside.txt", "in a folder\n");
  repo.write("tool.sh", "#!/bin/sh\n");
  repo.write("skip.txt", "skipped\n");
  repo.write("assumed.txt", "assumed\n");
  repo.write("conflict.txt", "base\n");
  repo.write(".gitattributes", "*.crlf text eol=crlf\n*.id ident\n*.nodiff -diff\n");
  repo.write("w.crlf", "one\r\ntwo\r\n");
  repo.write("v.id", "$Id$\n");
  repo.write("x.nodiff", "plain\n");
  repo.write(".gitignore", "*.log\nbuild/\n");
  repo.write("d0/.gitignore", "!keep.log\n");
  repo.write("sub/.keep", "");
  repo.commit_all("base");
  // Written after every file (timestamps are coarser than the writes), so that none is racily clean.
  const fs::path index_file = repo.path() / ".git" / "index";
  fs::last_write_time(index_file, fs::last_write_time(index_file) + std::chrono::seconds(10));
  agree("clean");
  auto clean = listed_paths(repo, 1);
  ASSERT_TRUE(clean.has_value());
  EXPECT_TRUE(clean->empty()) << fmt::format("{}", fmt::join(*clean, " "));

  // A gitlink whose repository has moved on.
  const fs::path nested = repo.path() / "sub" / "repo";
  fs::create_directories(nested);
  const auto in_nested = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", nested.string(), "-c", "user.name=N", "-c", "user.email=n@example.com"});
    return repo.git(args);
  };
  repo.git({"init", "-q", nested.string()});
  in_nested({"commit", "-q", "--allow-empty", "-m", "one"});
  const std::string first = in_nested({"rev-parse", "HEAD"}).substr(0, 40);
  repo.git({"update-index", "--add", "--cacheinfo", "160000," + first + ",sub/repo"});
  repo.git({"commit", "-q", "-m", "gitlink"});
  in_nested({"commit", "-q", "--allow-empty", "-m", "two"});

  // A conflict: both sides changed one file.
  repo.git({"checkout", "-q", "-b", "other"});
  repo.write("conflict.txt", "theirs\n");
  repo.git({"commit", "-q", "-am", "theirs"});
  repo.git({"checkout", "-q", "main"});
  repo.write("conflict.txt", "ours\n");
  repo.git({"commit", "-q", "-am", "ours"});
  EXPECT_NE(repo.try_git({"merge", "-q", "other"}).status, 0);

  repo.write("d1/f6.txt", lines_of(14, "edited"));
  repo.write("a/deep/y.txt", lines_of(11));
  fs::permissions(repo.path() / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
  repo.git({"update-index", "--skip-worktree", "skip.txt"});
  repo.write("skip.txt", "changed while skipped\n");
  repo.git({"update-index", "--assume-unchanged", "assumed.txt"});
  repo.write("assumed.txt", "changed while assumed\n");
  repo.write("intent.txt", "intended\n");
  repo.git({"add", "-N", "intent.txt"});
  repo.write("w.crlf", "one\r\ntwo\r\nthree\r\n");
  repo.write("x.nodiff", "changed\n");
  repo.write("new.txt", "untracked\n");
  repo.write("newdir/a/b.txt", "untracked deep\n");
  fs::create_directories(repo.path() / "emptydir");
  repo.write("d2/noise.log", "ignored\n");
  repo.write("d0/keep.log", "not ignored here\n");
  repo.write("build/out.o", "ignored folder\n");
  repo.write("onlyignored/x.log", "ignored inside an untracked folder\n");
  const fs::path stray = repo.path() / "stray";
  fs::create_directories(stray);
  repo.git({"init", "-q", stray.string()});
  repo.write("a.b", "neighbour changed\n");
  agree("nothing gone");

  fs::remove(repo.path() / "gone.txt");
  repo.write("arrived/here.txt", lines_of(30, "moved"));  // a rename of gone.txt into an untracked folder
  fs::remove(repo.path() / "kind");
  fs::create_symlink("a.b", repo.path() / "kind");
  fs::remove_all(repo.path() / "folder");
  repo.write("folder", "now a file\n");
  fs::remove_all(repo.path() / "linked");
  fs::create_directories(repo.path() / "elsewhere");
  repo.write("elsewhere/inside.txt", "in a folder\n");
  fs::create_symlink("elsewhere", repo.path() / "linked");
  fs::remove(repo.path() / "d2" / "f7.txt");
  repo.write("d2/f7.txt/inside.txt", "a file replaced by a folder\n");
  agree("many kinds");

  // Stat data that lies: touched files whose content is the same (filters decide by hashing), and every file
  // racily clean once the index is older than they are.
  for (const char* touched : {"v.id", "w.crlf", "d3/f8.txt", "d4/f9.txt"}) {
    const fs::path file = repo.path() / touched;
    const std::string content = testing::read_file(file);
    fs::remove(file);
    testing::write_file(file, content);
  }
  agree("touched");
  // A file changed without a change of size whose index entry holds its stat data now: only the index being no
  // newer than the file tells libgit2 to look at the content.
  repo.write("d4/f4.txt", lines_of(12, "lime"));
  {
    auto opened = open_repo(repo.workdir());
    ASSERT_TRUE(opened);
    auto index = acquire(git_repository_index, opened->get());
    ASSERT_TRUE(index);
    git_index_entry entry = *git_index_get_bypath(index->get(), "d4/f4.txt", 0);
    struct stat st;
    ASSERT_EQ(::lstat((repo.path() / "d4" / "f4.txt").c_str(), &st), 0);
    entry.ctime = {static_cast<std::int32_t>(st.st_ctim.tv_sec), static_cast<std::uint32_t>(st.st_ctim.tv_nsec)};
    entry.mtime = {static_cast<std::int32_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    entry.dev = static_cast<std::uint32_t>(st.st_dev);
    entry.ino = static_cast<std::uint32_t>(st.st_ino);
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
    entry.file_size = static_cast<std::uint32_t>(st.st_size);
    ASSERT_EQ(git_index_add(index->get(), &entry), 0);
    ASSERT_EQ(git_index_write(index->get()), 0);
  }
  fs::last_write_time(index_file, fs::last_write_time(repo.path() / "d4" / "f4.txt"));
  agree("racily clean");
  fs::last_write_time(index_file, fs::last_write_time(index_file) - std::chrono::hours(48));
  agree("all racily clean");

  // Stat settings that make git or libgit2 look at less.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{{"core.trustctime", "false"},
                                                                                    {"core.checkStat", "minimal"},
                                                                                    {"core.filemode", "false"},
                                                                                    {"core.symlinks", "false"},
                                                                                    {"diff.renames", "false"},
                                                                                    {"core.ignorecase", "true"}}) {
    repo.git({"config", key, value});
    agree(key);
  }
}

// Without any attributes file or line-ending setting the pieces compare tracked regular files from their bytes;
// each file or setting that could change those bytes or how they are compared sends them back to libgit2.
TEST(WorkingDiff, FilesComparedFromTheirBytesGiveTheWholeWalksText) {
  TestRepo repo;
  for (int i = 0; i < 30; ++i) repo.write(fmt::format("d{}/f{}.txt", i % 3, i), lines_of(6 + i));
  repo.write("bin.dat", std::string("bin\0ary\n", 8));
  repo.write("turns-binary.txt", "text\n");
  repo.write("no-newline.txt", "last line\n");
  repo.write("gains-newline.txt", "no newline");
  repo.write("empty.txt", "");
  repo.write("emptied.txt", lines_of(3));
  repo.write("crlf.txt", "one\r\ntwo\r\n");
  repo.write("lf.txt", "one\ntwo\n");
  repo.write("tool.sh", "#!/bin/sh\n");
  repo.write("mode-only.sh", "#!/bin/sh\n");
  repo.write("latin.txt", "plain\n");
  repo.write("t", "a file\n");
  repo.write("t-x", lines_of(4));
  repo.write("u/v.txt", lines_of(4));
  repo.write("touched.txt", lines_of(5));
  repo.write("restored.txt", lines_of(5));
  repo.write("target.txt", "target\n");
  fs::create_symlink("target.txt", repo.path() / "link");
  repo.commit_all("base");
  const fs::path index_file = repo.path() / ".git" / "index";
  fs::last_write_time(index_file, fs::last_write_time(index_file) + std::chrono::seconds(10));
  expect_routes_agree(repo, "plain, clean");

  for (const char* edited : {"d0/f3.txt", "d1/f4.txt", "d2/f29.txt", "u/v.txt", "t-x"}) {
    repo.write(edited, lines_of(9, "edited"));
  }
  repo.write("bin.dat", std::string("bin\0ary\nmore\n", 13));
  repo.write("turns-binary.txt", std::string("te\0xt\n", 6));
  repo.write("no-newline.txt", "last line");
  repo.write("gains-newline.txt", "no newline\n");
  repo.write("empty.txt", "now something\n");
  repo.write("emptied.txt", "");
  repo.write("crlf.txt", "one\r\ntwo\r\nthree\r\n");
  repo.write("lf.txt", "one\r\ntwo\r\n");
  repo.write("tool.sh", "#!/bin/sh\necho\n");
  fs::permissions(repo.path() / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
  fs::permissions(repo.path() / "mode-only.sh", fs::perms::owner_exec, fs::perm_options::add);
  repo.write("latin.txt", "caf\xe9\n");
  for (const char* same : {"touched.txt", "restored.txt"}) {
    const fs::path file = repo.path() / same;
    const std::string content = testing::read_file(file);
    fs::remove(file);
    testing::write_file(file, same == std::string("touched.txt") ? content : "changed\n");
    testing::write_file(file, content);
  }
  fs::remove(repo.path() / "link");
  fs::create_symlink("t", repo.path() / "link");
  repo.write("aa-new.txt", "untracked first\n");
  repo.write("d1/new.txt", "untracked between\n");
  repo.write("zz/new.txt", "untracked last\n");
  expect_routes_agree(repo, "plain, edits");
  // Every file listed (the index older than all of them): too many to gain from a list of paths, unless their
  // files are compared from their bytes.
  const auto written = fs::last_write_time(index_file);
  fs::last_write_time(index_file, written - std::chrono::hours(48));
  expect_routes_agree(repo, "plain, every file listed");
  fs::last_write_time(index_file, written);

  // Paths that can pair as renames keep one diff; with renames off the pieces take them.
  repo.git({"config", "diff.renames", "false"});
  fs::remove(repo.path() / "t");
  repo.write("t/inside.txt", "a file replaced by a folder\n");
  fs::remove(repo.path() / "d2" / "f5.txt");
  expect_routes_agree(repo, "plain, gone and replaced");
  // With renames on the paths are one diff: a deleted file found again in an untracked folder, and a gitlink.
  repo.git({"config", "diff.renames", "true"});
  repo.write("moved/here.txt", lines_of(11));  // what d2/f5.txt held
  expect_routes_agree(repo, "plain, renamed");
  const fs::path nested = repo.path() / "sub";
  repo.git({"init", "-q", nested.string()});
  repo.git({"-C", nested.string(), "-c", "user.name=N", "-c", "user.email=n@example.com", "commit", "-q",
            "--allow-empty", "-m", "one"});
  const std::string first = repo.git({"-C", nested.string(), "rev-parse", "HEAD"}).substr(0, 40);
  repo.git({"update-index", "--add", "--cacheinfo", "160000," + first + ",sub"});
  repo.git({"-C", nested.string(), "-c", "user.name=N", "-c", "user.email=n@example.com", "commit", "-q",
            "--allow-empty", "-m", "two"});
  expect_routes_agree(repo, "plain, gitlink");

  // Each of these changes how some of the files above compare.
  const auto with_file = [&](const fs::path& file, const std::string& content, const std::string& name) {
    testing::write_file(file, content);
    expect_routes_agree(repo, name);
    fs::remove(file);
  };
  with_file(repo.path() / ".gitattributes", "*.txt -diff\n", ".gitattributes");
  with_file(repo.path() / "d1" / ".gitattributes", "*.txt -diff\n", "a folder's .gitattributes");
  fs::create_directories(repo.path() / ".git" / "info");
  with_file(repo.path() / ".git" / "info" / "attributes", "*.txt -diff\n", "info/attributes");
  const fs::path own_attributes = repo.path() / "elsewhere.attributes";
  repo.git({"config", "core.attributesFile", own_attributes.string()});
  with_file(own_attributes, "*.txt -diff\n", "core.attributesFile");
  repo.git({"config", "--unset", "core.attributesFile"});
  {
    Buf saved;
    ASSERT_EQ(git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG, &saved), 0);
    const std::string previous(saved.view());
    const fs::path xdg = repo.path() / "xdg-git";
    fs::create_directories(xdg);
    ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG, xdg.c_str()), 0);
    with_file(xdg / "attributes", "*.txt -diff\n", "the user's attributes");
    ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG, previous.c_str()), 0);
  }
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"core.autocrlf", "true"}, {"core.autocrlf", "input"}, {"core.eol", "crlf"}}) {
    repo.git({"config", key, value});
    expect_routes_agree(repo, key + "=" + value);
    repo.git({"config", "--unset", key});
  }
  repo.git({"config", "core.autocrlf", "false"});
  expect_routes_agree(repo, "core.autocrlf=false");
  repo.git({"config", "core.filemode", "false"});
  expect_routes_agree(repo, "core.filemode=false");
}

// Tunings that cut a few listed paths into pieces: of one, three and five paths, on fewer threads than pieces and on
// more; and the program's own tuning.
const std::vector<WorkingDiffTuning> kCuttingTunings = {
    {.max_listed_per_thousand = kUnbounded, .pieces_min_paths = 1, .piece_threads = 3, .piece_paths = 1},
    {.max_listed_per_thousand = kUnbounded, .pieces_min_paths = 1, .piece_threads = 64, .piece_paths = 1},
    {.max_listed_per_thousand = kUnbounded, .pieces_min_paths = 1, .piece_threads = 2, .piece_paths = 3},
    {.max_listed_per_thousand = kUnbounded, .pieces_min_paths = 1, .piece_threads = 2, .piece_paths = 5},
    {},
};

// Where a case's attributes files go.
enum class AttributesAt {
  work_tree,   // relative to the work tree
  index_only,  // staged, then taken out of the work tree: libgit2 reads them from the index
  own_file,    // relative to the work tree, named by core.attributesFile
  user,        // in the user's configuration folder
};

// Attributes files and settings that change how some files compare.
struct AttributesCase {
  std::string name;
  AttributesAt at = AttributesAt::work_tree;
  std::vector<std::pair<std::string, std::string>> files;  // where each goes, what it holds
  std::vector<std::pair<std::string, std::string>> config;
  bool changes = true;  // whether some file compares otherwise than with none of it
};

// The records' tracked files as `git diff --numstat` lists them.
std::string numstat_of(const std::vector<DiffFile>& files) {
  std::string text;
  for (const auto& file : files) {
    if (file.status == "untracked") continue;
    text += file.is_binary ? fmt::format("-\t-\t{}\n", file.path)
                           : fmt::format("{}\t{}\t{}\n", file.additions, file.deletions, file.path);
  }
  return text;
}

// Git reads a copy of the index, so that the index the diffs compare keeps its stat data. The copy keeps the index
// file's time too: git takes files not older than that (in whole seconds) for racily clean and compares their
// content, so a copy dated now would make git judge other files by content than ours does.
std::string git_on_index_copy(const TestRepo& repo, const std::vector<std::string>& args) {
  const fs::path index = repo.path() / ".git" / "index";
  const fs::path copy = repo.path() / ".git" / "numstat-index";
  fs::copy_file(index, copy, fs::copy_options::overwrite_existing);
  fs::last_write_time(copy, fs::last_write_time(index));
  std::vector<std::string> argv = {"env", "GIT_INDEX_FILE=" + copy.string(), "git", "-C", repo.path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto out = testing::run_command(argv);
  fs::remove(copy);
  EXPECT_EQ(out.status, 0) << out.err;
  return out.out;
}

std::string git_numstat(const TestRepo& repo) { return git_on_index_copy(repo, {"diff", "--numstat"}); }

// Attributes files and line-ending settings, each on a tree whose changed paths the tunings cut into pieces (no
// tracked file gone, no gitlink): every piece must look the attributes up for its own paths, in its own folder.
TEST(WorkingDiff, AttributesAndLineEndingsGiveTheWholeWalksTextInPieces) {
  TestRepo repo;
  for (int i = 0; i < 18; ++i) repo.write(fmt::format("d{}/f{}.txt", i % 3, i), lines_of(5 + i));
  repo.write("crlf.txt", "one\r\ntwo\r\n");
  repo.write("lf.txt", "one\ntwo\n");
  repo.write("d1/crlf.txt", "a\r\nb\r\n");
  repo.write("d1/lf.txt", "x\ny\n");
  repo.write("d2/bin.dat", std::string("bin\0ary\n", 8));
  // The committed files are dated ahead of the clock and the index further ahead (settle): only the index file's
  // own time keeps them from being racily clean, for git as for ours, however long the cases take.
  const auto ahead = fs::file_time_type::clock::now() + std::chrono::seconds(5);
  for (auto item = fs::recursive_directory_iterator(repo.path()); item != fs::recursive_directory_iterator(); ++item) {
    if (item->path().filename() == ".git") {
      item.disable_recursion_pending();
    } else if (item->is_regular_file()) {
      fs::last_write_time(item->path(), ahead);
    }
  }
  repo.commit_all("base");
  const fs::path index_file = repo.path() / ".git" / "index";
  const auto settle = [&] {
    fs::last_write_time(index_file, fs::file_time_type::clock::now() + std::chrono::seconds(10));
  };
  settle();
  for (const char* edited : {"d0/f3.txt", "d1/f4.txt", "d2/f5.txt", "d0/f9.txt", "d1/f13.txt", "d2/f17.txt"}) {
    repo.write(edited, lines_of(9, "edited"));
  }
  repo.write("crlf.txt", "one\r\ntwo\r\nthree\r\n");
  repo.write("lf.txt", "one\r\ntwo\r\n");
  repo.write("d1/crlf.txt", "a\r\nb\r\nc\r\n");
  repo.write("d1/lf.txt", "x\r\ny\r\nz\r\n");
  repo.write("d2/bin.dat", std::string("bin\0ary\nmore\n", 13));
  repo.write("d1/new.txt", "one\r\nnew\r\n");
  repo.write("d2/new.dat", std::string("new\0\n", 5));
  repo.write("zz/new.txt", "new\n");

  Buf user_dir;
  ASSERT_EQ(git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG, &user_dir), 0);
  const fs::path user_folder(std::string(user_dir.view()));
  const std::vector<AttributesCase> cases = {
      {.name = "no attributes", .changes = false},
      {.name = ".gitattributes", .files = {{".gitattributes", "*.txt -diff\n"}}},
      {.name = "a folder's .gitattributes", .files = {{"d1/.gitattributes", "*.txt -diff\n"}}},
      {.name = "a folder's binary and diff",
       .files = {{"d2/.gitattributes", "*.dat diff\n*.txt binary\n"}}},
      {.name = "an ignored .gitattributes",
       .files = {{".gitignore", ".gitattributes\n"}, {"d1/.gitattributes", "*.txt -diff\n"}}},
      {.name = "a folder's rule over the top's",
       .files = {{".gitattributes", "*.txt -diff\n"}, {"d1/.gitattributes", "*.txt diff\n"}}},
      {.name = "text eol=crlf", .files = {{".gitattributes", "*.txt text eol=crlf\n"}}},
      {.name = "a folder's text=auto", .files = {{"d1/.gitattributes", "* text=auto\n"}}},
      {.name = "-text against core.autocrlf",
       .files = {{".gitattributes", "lf.txt -text\n"}},
       .config = {{"core.autocrlf", "true"}}},
      {.name = "-diff under core.autocrlf",
       .files = {{".gitattributes", "*.txt -diff\n"}},
       .config = {{"core.autocrlf", "true"}}},
      {.name = "a folder's filter driver",
       .files = {{"d1/.gitattributes", "*.txt filter=upper\n"}},
       .config = {{"filter.upper.clean", "tr a-z A-Z"}}},
      {.name = ".gitattributes in the index only",
       .at = AttributesAt::index_only,
       .files = {{"d2/.gitattributes", "*.txt -diff\n"}},
       .config = {{"diff.renames", "false"}}},
      {.name = "info/attributes", .files = {{".git/info/attributes", "*.txt -diff\n"}}},
      {.name = "core.attributesFile", .at = AttributesAt::own_file, .files = {{"own.attributes", "*.txt -diff\n"}}},
      {.name = "the user's attributes", .at = AttributesAt::user, .files = {{"attributes", "d0/*.txt -diff\n"}}},
      {.name = "core.autocrlf=true", .config = {{"core.autocrlf", "true"}}},
      {.name = "core.autocrlf=input", .config = {{"core.autocrlf", "input"}}},
      {.name = "core.eol=crlf", .config = {{"core.eol", "crlf"}}, .changes = false},
      {.name = "core.autocrlf=false", .config = {{"core.autocrlf", "false"}}, .changes = false},
  };
  const WorkingDiffTuning whole{.listed_paths = false};
  std::vector<DiffFile> plain;
  for (const auto& c : cases) {
    const fs::path base = c.at == AttributesAt::user ? user_folder : repo.path();
    for (const auto& [name, content] : c.files) {
      fs::create_directories((base / name).parent_path());
      testing::write_file(base / name, content);
      if (c.at == AttributesAt::index_only) {
        repo.git({"add", "-f", name});
        fs::remove(base / name);
      }
    }
    std::vector<std::pair<std::string, std::string>> config = c.config;
    if (c.at == AttributesAt::own_file) config.emplace_back("core.attributesFile", (base / c.files[0].first).string());
    for (const auto& [key, value] : config) repo.git({"config", key, value});
    settle();

    expect_routes_agree(repo, c.name, kCuttingTunings);
    // The whole walk's records are git's, and the case shows in them (its own files aside).
    // (No ASSERT before the case is taken away: the user's file lives in the home every test shares.)
    auto walked = get_working_diff(repo.workdir(), std::nullopt, false, whole);
    EXPECT_TRUE(walked) << walked.error().display();
    std::vector<DiffFile> files = walked ? std::move(*walked) : std::vector<DiffFile>();
    EXPECT_EQ(numstat_of(files), git_numstat(repo)) << c.name;
    std::erase_if(files, [&](const DiffFile& file) {
      return std::ranges::any_of(c.files, [&](const auto& own) { return own.first == file.path; });
    });
    if (&c == &cases.front()) {
      plain = files;
    } else {
      EXPECT_EQ(files != plain, c.changes) << c.name;
    }

    for (const auto& [key, value] : config) repo.git({"config", "--unset", key});
    for (const auto& [name, content] : c.files) {
      if (c.at == AttributesAt::index_only) repo.git({"rm", "-q", "--cached", name});
      fs::remove(base / name);
    }
    settle();
  }
}

// The tracked files git status calls modified in the work tree, one a line.
std::string git_status_modified(const TestRepo& repo) {
  std::string modified;
  const std::string out = git_on_index_copy(repo, {"status", "--porcelain", "--untracked-files=no"});
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string_view line(out.data() + at, end - at);
    if (line.size() > 3 && line[1] == 'M') modified += std::string(line.substr(3)) + "\n";
    at = end + 1;
  }
  return modified;
}

std::string status_modified(const TestRepo& repo) {
  std::string modified;
  auto entries = get_status(repo.workdir());
  EXPECT_TRUE(entries) << entries.error().display();
  if (!entries) return modified;
  for (const auto& entry : *entries) {
    if (entry.type == "wt_modified") modified += entry.path + "\n";
  }
  return modified;
}

// A file whose size changed while its content, converted as for the index (line endings, a clean filter), is still
// the index's: git diff leaves it out, whichever way the diff is made, while git status still calls it modified (a
// changed size is enough for it), and so do we.
TEST(WorkingDiff, AFileWhoseConvertedContentIsTheIndexsIsNoChange) {
  struct ConversionCase {
    std::string name;
    std::string attributes;
    std::vector<std::pair<std::string, std::string>> config;
  };
  const std::vector<ConversionCase> cases = {
      {.name = "core.autocrlf=true", .config = {{"core.autocrlf", "true"}}},
      {.name = "core.autocrlf=input", .config = {{"core.autocrlf", "input"}}},
      {.name = "text eol=crlf", .attributes = "same.txt text eol=crlf\n"},
      {.name = "binary by its attributes", .attributes = "same.txt -diff\n", .config = {{"core.autocrlf", "true"}}},
      {.name = "a clean filter",
       .attributes = "same.txt filter=strip\n",
       .config = {{"filter.strip.clean", "tr -d '\\r'"}}},
  };
  for (const auto& c : cases) {
    TestRepo repo;
    for (int i = 0; i < 6; ++i) repo.write(fmt::format("d{}/f{}.txt", i % 2, i), lines_of(4 + i));
    repo.write("same.txt", "one\ntwo\n");
    repo.write("edited.txt", "x\ny\n");
    if (!c.attributes.empty()) repo.write(".gitattributes", c.attributes);
    for (const auto& [key, value] : c.config) repo.git({"config", key, value});
    repo.commit_all("base");
    repo.write("same.txt", "one\r\ntwo\r\n");
    repo.write("edited.txt", "x\ny\nz\n");

    for (const auto& tuning : {WorkingDiffTuning{.listed_paths = false}, WorkingDiffTuning{}}) {
      auto files = get_working_diff(repo.workdir(), std::nullopt, false, tuning);
      ASSERT_TRUE(files) << files.error().display();
      EXPECT_EQ(numstat_of(*files), git_numstat(repo)) << c.name;
      EXPECT_EQ(numstat_of(*files), "1\t0\tedited.txt\n") << c.name;
    }
    expect_routes_agree(repo, c.name, kCuttingTunings);
    auto one = get_working_diff(repo.workdir(), "same.txt", false);
    ASSERT_TRUE(one) << one.error().display();
    EXPECT_TRUE(one->empty()) << c.name;
    EXPECT_EQ(get_working_diff_text(repo.workdir(), "same.txt", false).value_or("failed"), "[]") << c.name;

    EXPECT_EQ(status_modified(repo), git_status_modified(repo)) << c.name;
    EXPECT_EQ(status_modified(repo), "edited.txt\nsame.txt\n") << c.name;
  }
}

TEST(DiffCollection, HeadersCarryBothCountsAndLinesTheirNumbers) {
  TestRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("one");
  repo.write("a.txt", "a\nb\n");
  repo.write("new.txt", "1\n2\n3\n");
  const auto files = working(repo, false);
  ASSERT_EQ(files.size(), 2u);
  const DiffFile& modified = files[0];
  EXPECT_EQ(modified.path, "a.txt");
  EXPECT_EQ(modified.status, "modified");
  ASSERT_EQ(modified.hunks.size(), 1u);
  const DiffHunk& hunk = modified.hunks[0];
  EXPECT_EQ(hunk.header, "@@ -1,1 +1,2 @@");
  EXPECT_FALSE(hunk.is_new_file);
  ASSERT_EQ(hunk.lines.size(), 2u);
  EXPECT_EQ(hunk.lines[0], (DiffLine{"context", "a\n", 1, 1, false}));
  EXPECT_EQ(hunk.lines[1], (DiffLine{"add", "b\n", std::nullopt, 2, false}));
  EXPECT_EQ(modified.additions, 1u);
  EXPECT_EQ(modified.deletions, 0u);

  const DiffFile& untracked = files[1];
  EXPECT_EQ(untracked.status, "untracked");
  ASSERT_EQ(untracked.hunks.size(), 1u);
  EXPECT_EQ(untracked.hunks[0].header, "@@ -0,0 +1,3 @@");
  EXPECT_TRUE(untracked.hunks[0].is_new_file);
  for (const auto& line : untracked.hunks[0].lines) {
    EXPECT_EQ(line.line_type, "add");
    EXPECT_EQ(line.old_line_number, std::nullopt);
  }
}

TEST(DiffCollection, ThousandHunksAreKeptAndTheRestStillCounted) {
  TestRepo repo;
  std::string before;
  std::string after;
  for (int i = 0; i < 1001 * 10; ++i) {
    before += fmt::format("line {}\n", i);
    after += i % 10 == 0 ? fmt::format("changed {}\n", i) : fmt::format("line {}\n", i);
  }
  repo.write("big.txt", before);
  repo.commit_all("one");
  repo.write("big.txt", after);
  const auto files = working(repo, false);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].hunks.size(), 1000u);
  EXPECT_TRUE(files[0].preview_truncated);
  EXPECT_EQ(files[0].additions, 1001u);
  EXPECT_EQ(files[0].deletions, 1001u);
  // The last kept hunk still has all of its lines.
  const DiffHunk& last = files[0].hunks.back();
  EXPECT_EQ(last.lines.size(), last.old_lines + 1);
}

TEST(DiffCollection, LineLimitKeepsTenThousandLines) {
  TestRepo repo;
  repo.write("long.txt", lines_of(10001));
  const auto files = working(repo, false);
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(files[0].hunks.size(), 1u);
  EXPECT_EQ(files[0].hunks[0].lines.size(), 10000u);
  EXPECT_TRUE(files[0].preview_truncated);
  EXPECT_EQ(files[0].additions, 10001u);
}

TEST(DiffCollection, ByteLimitSkipsALongLineAndKeepsALaterShortOne) {
  TestRepo repo;
  const std::string first(1536 * 1024, 'a');
  const std::string second(1024 * 1024, 'b');
  repo.write("wide.txt", first + "\n" + second + "\nshort\n");
  const auto files = working(repo, false);
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(files[0].hunks.size(), 1u);
  const auto& lines = files[0].hunks[0].lines;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].content.size(), first.size() + 1);
  EXPECT_EQ(lines[1].content, "short\n");
  EXPECT_EQ(lines[1].new_line_number, 3u);
  EXPECT_TRUE(files[0].preview_truncated);
  EXPECT_EQ(files[0].additions, 3u);
}

TEST(DiffCollection, BinaryFilesHaveNoHunksAndNoCounts) {
  TestRepo repo;
  repo.write("blob.bin", std::string("\x00\x01\x02text\n", 8));
  std::string text = lines_of(100);
  text += "caf\xe9\n";  // Latin-1, not UTF-8
  repo.write("latin1.txt", text);
  const auto files = working(repo, false);
  ASSERT_EQ(files.size(), 2u);
  for (const auto& file : files) {
    EXPECT_TRUE(file.is_binary) << file.path;
    EXPECT_TRUE(file.hunks.empty()) << file.path;
    EXPECT_EQ(file.additions, 0u) << file.path;
    EXPECT_EQ(file.deletions, 0u) << file.path;
  }
}

TEST(DiffCollection, LastLineWithoutNewlineMarksItsHunk) {
  TestRepo repo;
  repo.write("a.txt", "one\ntwo\n");
  repo.commit_all("one");
  repo.write("a.txt", "one\ntwo\nthree");
  const auto files = working(repo, false);
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(files[0].hunks.size(), 1u);
  const DiffHunk& hunk = files[0].hunks[0];
  EXPECT_TRUE(hunk.has_no_newline_marker);
  EXPECT_EQ(hunk.lines.back().content, "three");
  for (const auto& line : hunk.lines) EXPECT_NE(line.content.find("No newline"), 0u);
  EXPECT_EQ(files[0].additions, 1u);
}

TEST(DiffCollection, StagedFlagOnlyOnChangedLinesOfTheStagedDiff) {
  TestRepo repo;
  repo.write("a.txt", "one\ntwo\nthree\n");
  repo.commit_all("one");
  repo.write("a.txt", "one\n2\nthree\n");
  repo.git({"add", "a.txt"});
  repo.write("a.txt", "one\n2\nthree\nfour\n");
  for (const bool staged : {true, false}) {
    const auto files = working(repo, staged);
    ASSERT_EQ(files.size(), 1u);
    for (const auto& hunk : files[0].hunks) {
      for (const auto& line : hunk.lines) {
        EXPECT_EQ(line.staged, staged && line.line_type != "context") << line.line_type << " " << line.content;
      }
    }
  }
}

TEST(DiffCollection, PatchTextInsideAFileIsJustContent) {
  TestRepo repo;
  repo.write("fix.patch", "@@ -1,2 +1,2 @@\n-old\n+new\n");
  const auto files = working(repo, false);
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(files[0].hunks.size(), 1u);
  EXPECT_EQ(files[0].hunks[0].lines[0].content, "@@ -1,2 +1,2 @@\n");
  EXPECT_EQ(files[0].additions, 3u);
}

TEST(DiffCollection, NonUtf8PathFailsTheWholeDiff) {
  TestRepo repo;
  repo.write("fine.txt", "fine\n");
  repo.write("bad\xff'name.txt", "bad\n");
  auto files = get_working_diff(repo.workdir(), std::nullopt, false);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().display(), "Git diff contains a non-UTF-8 path: bad\\xff\\'name.txt");
}

TEST(DiffCollection, ConflictedFileHasNoHunks) {
  TestRepo repo;
  repo.write("a.txt", "base\n");
  repo.commit_all("one");
  repo.git({"checkout", "-q", "-b", "side"});
  repo.write("a.txt", "side\n");
  repo.commit_all("side");
  repo.git({"checkout", "-q", "main"});
  repo.write("a.txt", "main\n");
  repo.commit_all("main");
  (void)repo.try_git({"merge", "-q", "side"});
  for (const bool staged : {false, true}) {
    const auto files = working(repo, staged);
    ASSERT_EQ(files.size(), 1u) << staged;
    EXPECT_EQ(files[0].path, "a.txt");
    EXPECT_EQ(files[0].status, "unknown");
    EXPECT_TRUE(files[0].hunks.empty());
  }
}

TEST(DiffCollection, CopiesAreNewFilesWithoutSourcePath) {
  TestRepo repo;
  repo.write("a.txt", lines_of(20));
  const std::string first = repo.commit_all("one");
  repo.write("copy.txt", lines_of(20));
  const std::string second = repo.commit_all("two");

  auto opened = open_repo(repo.workdir());
  ASSERT_TRUE(opened);
  git_repository* raw_repo = opened->get();
  auto tree_of = [&](const std::string& id) {
    git_oid oid;
    git_oid_fromstr(&oid, id.c_str());
    git_commit* commit = nullptr;
    git_commit_lookup(&commit, raw_repo, &oid);
    CommitPtr owned(commit);
    git_tree* tree = nullptr;
    git_commit_tree(&tree, commit);
    return TreePtr(tree);
  };
  auto old_tree = tree_of(first);
  auto new_tree = tree_of(second);
  git_diff* raw_diff = nullptr;
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.flags = GIT_DIFF_INCLUDE_UNMODIFIED;
  ASSERT_EQ(git_diff_tree_to_tree(&raw_diff, raw_repo, old_tree.get(), new_tree.get(), &options), 0);
  DiffPtr diff(raw_diff);
  git_diff_find_options find = GIT_DIFF_FIND_OPTIONS_INIT;
  // Copies from unmodified files need the unmodified files in the diff.
  find.flags = GIT_DIFF_FIND_COPIES | GIT_DIFF_FIND_COPIES_FROM_UNMODIFIED;
  ASSERT_EQ(git_diff_find_similar(diff.get(), &find), 0);
  auto files = collect_diff_files(diff.get(), false);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].path, "copy.txt");
  EXPECT_EQ((*files)[0].status, "copied");
  EXPECT_EQ((*files)[0].old_path, std::nullopt);
  EXPECT_TRUE((*files)[0].hunks.empty() || (*files)[0].hunks[0].is_new_file);
}

TEST(DiffCommands, RenameDetectionFollowsConfiguration) {
  struct Case {
    const char* name;
    std::vector<std::string> config;  // "key=value"; a key without "=" is written without value
    bool renamed;
  };
  const std::vector<Case> cases = {
      {"unset", {}, true},
      {"spaced False", {"diff.renames= False "}, false},
      {"off", {"diff.renames=off"}, false},
      {"valueless", {"diff.renames"}, true},
      {"copies", {"diff.renames=copies"}, true},
      {"status key not read by diffs", {"diff.renames=0", "status.renames=true"}, false},
  };
  for (const auto& c : cases) {
    TestRepo repo;
    repo.write("a.txt", lines_of(30));
    repo.commit_all("one");
    repo.git({"mv", "a.txt", "b.txt"});
    repo.commit_all("move");
    repo.git({"branch", "moved"});
    repo.git({"reset", "-q", "--soft", "HEAD~1"});
    // Written by hand: git itself refuses some of these values.
    std::string config = testing::read_file(repo.path() / ".git/config");
    for (const auto& item : c.config) {
      const auto eq = item.find('=');
      const std::string key = item.substr(0, eq);
      const std::string section = key.substr(0, key.find('.'));
      const std::string name = key.substr(key.find('.') + 1);
      config += fmt::format("[{}]\n\t{}{}\n", section, name, eq == std::string::npos ? "" : " =\"" + item.substr(eq + 1) + "\"");
    }
    testing::write_file(repo.path() / ".git/config", config);

    const auto staged = working(repo, true);
    EXPECT_EQ(staged.size(), c.renamed ? 1u : 2u) << c.name;
    auto staged_repo_diff = get_ref_diff(repo.workdir(), "HEAD", "moved");
    ASSERT_TRUE(staged_repo_diff) << c.name;
    if (c.renamed) {
      ASSERT_EQ(staged_repo_diff->size(), 1u) << c.name;
      EXPECT_EQ((*staged_repo_diff)[0].status, "renamed") << c.name;
      EXPECT_EQ((*staged_repo_diff)[0].path, "b.txt") << c.name;
      EXPECT_EQ((*staged_repo_diff)[0].old_path, "a.txt") << c.name;
    } else {
      ASSERT_EQ(staged_repo_diff->size(), 2u) << c.name;
      EXPECT_EQ((*staged_repo_diff)[0].status, "deleted") << c.name;
      EXPECT_EQ((*staged_repo_diff)[1].status, "added") << c.name;
      EXPECT_EQ((*staged_repo_diff)[0].old_path, std::nullopt) << c.name;
    }
  }
}

TEST(DiffCommands, RenameSwitchReadsValuesLikeGit) {
  struct Case {
    const char* value;  // nullptr: unset
    bool enabled;
  };
  const std::vector<Case> cases = {{nullptr, true}, {"", true},      {"true", true},    {"1", true},
                                   {"copies", true}, {" False ", false}, {"NO", false},   {"off", false},
                                   {"0", false},    {"\tfalse\n", false}, {"maybe", true}};
  for (const auto& c : cases) {
    TestRepo repo;
    if (c.value != nullptr) repo.git({"config", "diff.renames", c.value});
    auto opened = open_repo(repo.workdir());
    ASSERT_TRUE(opened);
    auto diff_enabled = rename_detection_enabled(opened->get(), "diff.renames");
    ASSERT_TRUE(diff_enabled);
    EXPECT_EQ(*diff_enabled, c.enabled) << (c.value ? c.value : "unset");
    // status.renames falls back to diff.renames when unset ...
    auto status_enabled = rename_detection_enabled(opened->get(), "status.renames");
    ASSERT_TRUE(status_enabled);
    EXPECT_EQ(*status_enabled, c.enabled) << (c.value ? c.value : "unset");
  }
  // ... and decides alone when set.
  TestRepo repo;
  repo.git({"config", "diff.renames", "false"});
  repo.git({"config", "status.renames", "true"});
  auto opened = open_repo(repo.workdir());
  ASSERT_TRUE(opened);
  EXPECT_EQ(rename_detection_enabled(opened->get(), "status.renames").value(), true);
  EXPECT_EQ(rename_detection_enabled(opened->get(), "diff.renames").value(), false);
}

TEST(DiffCommands, WorkingDiffSides) {
  TestRepo repo;
  repo.write("a.txt", "a\n");
  repo.write("dir/b.txt", "b\n");
  repo.write(".gitignore", "*.log\n");
  repo.commit_all("one");
  repo.write("a.txt", "a2\n");
  repo.write("dir/b.txt", "b2\n");
  repo.git({"add", "dir/b.txt"});
  repo.write("new/deep/c.txt", "c\n");
  repo.write("ignored.log", "x\n");

  const auto unstaged = working(repo, false);
  std::vector<std::string> paths;
  for (const auto& file : unstaged) paths.push_back(file.path + ":" + file.status);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt:modified", "new/deep/c.txt:untracked"}));

  const auto staged = working(repo, true);
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0].path, "dir/b.txt");

  // A pathspec is literal: a folder and everything below it, nothing else.
  EXPECT_EQ(working(repo, false, "new").size(), 1u);
  EXPECT_EQ(working(repo, false, "a.t*").size(), 0u);
  EXPECT_EQ(working(repo, true, "dir").size(), 1u);
  EXPECT_EQ(working(repo, true, "a.txt").size(), 0u);
  auto nul = get_working_diff(repo.workdir(), std::string("a\0b", 3), false);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().display(), kNulByteSentence);
}

// A line-ending or ident filter that turns an empty work-tree file into nothing once made libgit2 free its static
// empty string, aborting the process: every such file must come out as git shows it.
TEST(DiffCommands, EmptyWorkTreeFilesUnderFiltersAreDiffed) {
  struct Case {
    std::string name;
    std::vector<std::string> config;
    std::string attributes;
  };
  for (const Case& c : std::vector<Case>{{"core.autocrlf=true", {"core.autocrlf", "true"}, ""},
                                         {"core.autocrlf=input", {"core.autocrlf", "input"}, ""},
                                         {"text=auto", {}, "* text=auto\n"},
                                         {"text eol=crlf", {}, "* text eol=crlf\n"},
                                         {"ident", {}, "* ident\n"}}) {
    SCOPED_TRACE(c.name);
    TestRepo repo;
    if (!c.attributes.empty()) repo.write(".gitattributes", c.attributes);
    repo.write("emptied.txt", "a\nb\n");
    repo.write("kept.txt", "k\n");
    repo.commit_all("one");
    if (!c.config.empty()) repo.git({"config", c.config[0], c.config[1]});
    repo.write("emptied.txt", "");
    repo.write("new.txt", "");
    for (const std::optional<std::string>& path : {std::optional<std::string>{}, std::optional<std::string>{"emptied.txt"}}) {
      const auto files = working(repo, false, path);
      std::vector<std::string> seen;
      for (const auto& file : files) {
        seen.push_back(fmt::format("{}:{}:+{}-{}:{} hunks", file.path, file.status, file.additions, file.deletions,
                                   file.hunks.size()));
      }
      if (path) {
        EXPECT_EQ(seen, (std::vector<std::string>{"emptied.txt:modified:+0-2:1 hunks"}));
      } else {
        EXPECT_EQ(seen, (std::vector<std::string>{"emptied.txt:modified:+0-2:1 hunks", "new.txt:untracked:+0-0:0 hunks"}));
      }
    }
  }
}

TEST(DiffCommands, PathspecLimitsTheDiffBeforeRenamesArePaired) {
  TestRepo repo;
  repo.write("old/a.txt", lines_of(30));
  repo.commit_all("one");
  repo.git({"mv", "old", "new"});
  const auto whole = working(repo, true);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].status, "renamed");
  EXPECT_EQ(whole[0].old_path, "old/a.txt");
  const auto limited = working(repo, true, "new");
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_EQ(limited[0].path, "new/a.txt");
  EXPECT_EQ(limited[0].status, "added");
}

TEST(DiffCommands, StagedDiffWithoutCommitsListsEveryEntryAsAdded) {
  TestRepo repo;
  repo.write("a.txt", "a\n");
  repo.write("b.txt", "b\n");
  repo.git({"add", "."});
  const auto files = working(repo, true);
  ASSERT_EQ(files.size(), 2u);
  for (const auto& file : files) {
    EXPECT_EQ(file.status, "added");
    EXPECT_TRUE(file.hunks.at(0).is_new_file);
  }
}

TEST(DiffCommands, CommitDiffs) {
  TestRepo repo;
  repo.write("a.txt", "a\n");
  repo.write("b.txt", "b\n");
  const std::string first = repo.commit_all("one");
  repo.write("a.txt", "a2\n");
  repo.git({"rm", "-q", "b.txt"});
  const std::string second = repo.commit_all("two");

  auto root = get_diff(repo.workdir(), "", first);
  ASSERT_TRUE(root) << root.error().display();
  ASSERT_EQ(root->size(), 2u);
  for (const auto& file : *root) EXPECT_EQ(file.status, "added");

  auto change = get_diff(repo.workdir(), first, second);
  ASSERT_TRUE(change);
  ASSERT_EQ(change->size(), 2u);
  EXPECT_EQ((*change)[0].status, "modified");
  EXPECT_EQ((*change)[1].status, "deleted");
  EXPECT_TRUE((*change)[1].hunks.at(0).is_deleted_file);

  // Short ids are zero-padded and name no commit; `to` is checked before `from`.
  EXPECT_FALSE(get_diff(repo.workdir(), first, second.substr(0, 12)));
  auto bad_both = get_diff(repo.workdir(), "zz", "");
  ASSERT_FALSE(bad_both);
  EXPECT_FALSE(get_diff(repo.workdir(), " ", second));
}

TEST(DiffCommands, RefDiffAcceptsRevisionExpressions) {
  TestRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all("one");
  repo.git({"tag", "-a", "v1", "-m", "release"});
  repo.git({"branch", "old"});
  repo.write("a.txt", "a2\n");
  repo.commit_all("two");

  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"HEAD~1", "HEAD"}, {"v1", "main"}, {"refs/heads/old", "refs/heads/main"}, {"old", "HEAD"}}) {
    auto files = get_ref_diff(repo.workdir(), from, to);
    ASSERT_TRUE(files) << from << " " << files.error().display();
    ASSERT_EQ(files->size(), 1u) << from;
    EXPECT_EQ((*files)[0].status, "modified");
  }
  auto same = get_ref_diff(repo.workdir(), "HEAD", "main");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());
  auto missing = get_ref_diff(repo.workdir(), "nope", "HEAD");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("; class="), std::string::npos);
  auto nul = get_ref_diff(repo.workdir(), "HEAD", std::string("HE\0AD", 5));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().display(), kNulByteSentence);
}

// The text route (each file written as soon as its deltas are walked) gives exactly the records' text, also where one
// path has several deltas: next to each other they share one record on both routes, apart they are written from the
// whole list of records. Patches parsed from text give such diffs; a merge conflict and copies give real ones.
TEST(DiffCollection, TextRouteWritesTheRecordsText) {
  const auto expect_same = [](git_diff* diff, bool staged, const std::string& name) {
    auto records = collect_diff_files(diff, staged);
    auto text = collect_diff_text(diff, staged);
    ASSERT_EQ(records.has_value(), text.has_value()) << name;
    if (!records) {
      EXPECT_EQ(text.error().display(), records.error().display()) << name;
      return;
    }
    std::string expected;
    append_json_text(expected, *records);
    EXPECT_EQ(*text, expected) << name;
    EXPECT_EQ(*text, page_json_text(to_json(*records))) << name;
  };
  const auto patch = [](const std::string& path, const std::string& old_line, const std::string& new_line,
                        int at = 1) {
    return fmt::format("diff --git a/{0} b/{0}\nindex 1111111..2222222 100644\n--- a/{0}\n+++ b/{0}\n"
                       "@@ -{3} +{3} @@\n-{1}\n+{2}\n",
                       path, old_line, new_line, at);
  };
  const std::vector<std::pair<std::string, std::string>> patches = {
      {"one file", patch("a.txt", "x", "y")},
      {"two files", patch("a.txt", "x", "y") + patch("b.txt", "p", "q")},
      {"one path twice in a row", patch("a.txt", "x", "y") + patch("a.txt", "v", "w", 5) + patch("b.txt", "p", "q")},
      {"one path twice apart", patch("a.txt", "x", "y") + patch("b.txt", "p", "q") + patch("a.txt", "v", "w", 5)},
      {"non-UTF-8 path", patch("a.txt", "x", "y") + patch("caf\xe9.txt", "p", "q")},
      {"non-UTF-8 path after a repeated one", patch("a.txt", "x", "y") + patch("b.txt", "p", "q") +
                                                  patch("a.txt", "v", "w", 5) + patch("caf\xe9.txt", "p", "q")},
      {"non-UTF-8 line", patch("a.txt", "x", "caf\xe9") + patch("b.txt", "p", "q")},
  };
  for (const auto& [name, text] : patches) {
    git_diff* raw = nullptr;
    ASSERT_EQ(git_diff_from_buffer(&raw, text.data(), text.size()), 0) << name;
    DiffPtr diff(raw);
    for (const bool staged : {false, true}) expect_same(diff.get(), staged, name);
  }
  {
    // The patch apart does hold a repeated path: its two deltas share the first one's record.
    const std::string& text = patches[3].second;
    git_diff* raw = nullptr;
    ASSERT_EQ(git_diff_from_buffer(&raw, text.data(), text.size()), 0);
    DiffPtr diff(raw);
    auto records = collect_diff_files(diff.get(), false);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].path, "a.txt");
    EXPECT_EQ((*records)[0].hunks.size(), 2u);
  }

  TestRepo repo;
  repo.write("a.txt", "base\n");
  repo.write("b.txt", lines_of(20));
  repo.commit_all("one");
  repo.git({"checkout", "-q", "-b", "side"});
  repo.write("a.txt", "side\n");
  repo.commit_all("side");
  repo.git({"checkout", "-q", "main"});
  repo.write("a.txt", "main\n");
  repo.write("c.txt", lines_of(20));
  repo.commit_all("main");
  (void)repo.try_git({"merge", "-q", "side"});
  repo.write("b.txt", lines_of(21));
  auto opened = open_repo(repo.workdir());
  ASSERT_TRUE(opened);
  for (const bool staged : {false, true}) {
    git_diff* raw = nullptr;
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    options.flags = GIT_DIFF_INCLUDE_UNTRACKED;
    if (staged) {
      auto tree = head_tree(opened->get());
      ASSERT_TRUE(tree);
      ASSERT_EQ(git_diff_tree_to_index(&raw, opened->get(), tree->get(), nullptr, &options), 0);
    } else {
      ASSERT_EQ(git_diff_index_to_workdir(&raw, opened->get(), nullptr, &options), 0);
    }
    DiffPtr diff(raw);
    expect_same(diff.get(), staged, staged ? "conflict, staged" : "conflict, unstaged");
  }

  // Copies (found only on request, with the unmodified files in the diff).
  git_diff* raw = nullptr;
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.flags = GIT_DIFF_INCLUDE_UNMODIFIED;
  auto head = head_tree(opened->get());
  ASSERT_TRUE(head);
  repo.git({"merge", "--abort"});
  repo.write("copy.txt", lines_of(20));
  repo.git({"add", "copy.txt"});
  ASSERT_EQ(git_diff_tree_to_index(&raw, opened->get(), head->get(), nullptr, &options), 0);
  DiffPtr copies(raw);
  git_diff_find_options find = GIT_DIFF_FIND_OPTIONS_INIT;
  find.flags = GIT_DIFF_FIND_COPIES | GIT_DIFF_FIND_COPIES_FROM_UNMODIFIED;
  ASSERT_EQ(git_diff_find_similar(copies.get(), &find), 0);
  expect_same(copies.get(), true, "copies");
}

// A tree diff written by several threads in pieces is the single walk's text, byte for byte, whatever the pieces:
// many kinds of change in one commit, pieces of one to several deltas, more threads than pieces; and where a delta
// stops the walk (a path the page cannot be given, a blob that is missing), the same error as the single walk.
TEST(DiffCollection, TreeDiffWrittenInPiecesIsTheSingleWalksText) {
  TestRepo repo;
  repo.write("keep.txt", "kept\n");
  repo.write("a.txt", lines_of(60));
  repo.write("gone.txt", "one\ntwo\n");
  repo.write("from.txt", lines_of(20, "text"));
  repo.write("kind", "file\n");
  repo.write("tool.sh", "#!/bin/sh\n");
  repo.write("image.bin", std::string("\x89PNG\0\0\x01", 7));
  repo.write("latin.txt", "cafe\n");
  repo.write("last.txt", "a\nno newline");
  repo.write("long.txt", lines_of(12000, "old"));
  repo.write(".gitattributes", "*.nodiff -diff\n");
  repo.write("x.nodiff", "plain\n");
  for (int i = 0; i < 30; ++i) repo.write(fmt::format("d{}/f{}.txt", i % 4, i), lines_of(10 + i));
  const std::string base = repo.commit_all("base");

  std::string every_tenth;
  for (int i = 0; i < 60; ++i) every_tenth += fmt::format("{} {}\n", i % 10 == 0 ? "changed" : "line", i);
  repo.write("a.txt", every_tenth);
  fs::remove(repo.path() / "gone.txt");
  fs::remove(repo.path() / "from.txt");
  repo.write("sub dir/to.txt", lines_of(20, "text") + "one more\n");
  fs::remove(repo.path() / "kind");
  fs::create_symlink("keep.txt", repo.path() / "kind");
  fs::permissions(repo.path() / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
  repo.write("image.bin", std::string("\x89PNG\0\0\x02", 7));
  repo.write("latin.txt", "caf\xe9\n");
  repo.write("last.txt", "a\nstill none");
  repo.write("long.txt", lines_of(12000, "new"));
  repo.write("x.nodiff", "changed\n");
  repo.write("empty.txt", "");
  for (int i = 0; i < 30; i += 2) repo.write(fmt::format("d{}/f{}.txt", i % 4, i), lines_of(12 + i, "edit"));
  const std::string changed = repo.commit_all("change");

  const DiffTuning single{.parallel_min_deltas = std::numeric_limits<std::size_t>::max()};
  const std::vector<DiffTuning> pieces = {
      {.parallel_min_deltas = 1, .threads = 3, .chunk_deltas = 1},
      {.parallel_min_deltas = 1, .threads = 2, .chunk_deltas = 2},
      {.parallel_min_deltas = 1, .threads = 4, .chunk_deltas = 7},
      {.parallel_min_deltas = 1, .threads = 64, .chunk_deltas = 1},
      {.parallel_min_deltas = 1},
  };
  const auto expect_same = [&](const std::string& from, const std::string& to, const std::string& name) {
    auto expected = get_diff_text(repo.workdir(), from, to, single);
    auto records = get_diff(repo.workdir(), from, to);
    ASSERT_EQ(expected.has_value(), records.has_value()) << name;
    if (expected) {
      EXPECT_EQ(*expected, page_json_text(to_json(*records))) << name;
    } else {
      EXPECT_EQ(expected.error().display(), records.error().display()) << name;
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      expect_whole_and_in_parts(
          expected,
          [&](const TextParts& parts) { return get_diff_text(repo.workdir(), from, to, pieces[i], parts); },
          fmt::format("{}, tuning {}", name, i));
      auto by_ref = get_ref_diff_text(repo.workdir(), from.empty() ? to : from, to, pieces[i]);
      ASSERT_TRUE(by_ref || !expected) << name;
    }
  };
  expect_same(base, changed, "many kinds");
  expect_same("", changed, "against nothing");
  expect_same(changed, base, "backwards");

  // A path that is not UTF-8 in the middle of the diff stops both routes with the same sentence.
  repo.write("m/caf\xe9.txt", "x\n");
  repo.write("z.txt", "last\n");
  const std::string bad_path = repo.commit_all("bad path");
  expect_same(changed, bad_path, "non-UTF-8 path");
  EXPECT_FALSE(get_diff_text(repo.workdir(), changed, bad_path));

  // A blob that is gone: libgit2's own words, from the same delta.
  repo.write("d1/f5.txt", "the missing one\n");
  const std::string missing = repo.commit_all("missing blob");
  const std::string blob = repo.git({"rev-parse", missing + ":d1/f5.txt"}).substr(0, 40);
  fs::remove(repo.path() / ".git/objects" / blob.substr(0, 2) / blob.substr(2));
  expect_same(bad_path, missing, "missing blob");
  EXPECT_FALSE(get_diff_text(repo.workdir(), bad_path, missing, pieces[0]));
}

}  // namespace
}  // namespace ruvo::git
