// Attribute and ignore files that are FIFOs (or other special files) never block a command, nor the git it starts:
// each one reads as an empty file, as git reads one it cannot read, and the log names it. Every case runs beside a
// control of the same shape whose file is an empty regular file, and both must answer alike. A hang shows as the
// test's own time-out. Once the commands are done, the process holds no end of any such FIFO. And a read-only
// command answers while a writing one is stuck.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include "files/file_search.hpp"
#include "files/file_service.hpp"
#include "git/diff/diff.hpp"
#include "git/index/staging.hpp"
#include "git/index/status.hpp"
#include "git/pattern_files.hpp"
#include "open_project_fixture.hpp"
#include "runtime/fifo_mutex.hpp"
#include "support/eventually.hpp"
#include "support/fifo_test_support.hpp"
#include "support/helper_process.hpp"
#include "support/log_capture.hpp"

namespace ruvo::testing {
namespace {

namespace fs = std::filesystem;

enum class Shape { fifo, empty_file };

void make_pattern_file(const fs::path& path, Shape shape) {
  fs::create_directories(path.parent_path());
  fs::remove(path);
  if (shape == Shape::fifo) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  } else {
    std::ofstream(path).flush();
  }
}

// The repository both sides share: tracked files changed, new files beside ignored-looking ones, and the pattern
// file at `pattern` (relative to the work tree; ".git/excludes" is named by core.excludesFile) as `shape`.
void prepare(const TestRepo& repo, const std::string& pattern, Shape shape) {
  repo.write("a.txt", "one\n");
  repo.write("sub/b.txt", "bee\n");
  repo.write("sub/gone/c.txt", "sea\n");
  repo.commit_all("one");
  repo.write("a.txt", "two\n");
  repo.write("new.txt", "needle\n");
  repo.write("sub/new.log", "needle\n");
  repo.write("fresh/deeper/seed.txt", "needle\n");  // untracked folders, entered by the untracked walk
  // An indexed folder whose one subfolder is no longer the indexed one: as many subfolders as before, one untracked.
  fs::remove_all(repo.path() / "sub/gone");
  repo.write("sub/later/seed.txt", "needle\n");
  const fs::path path = repo.path() / pattern;
  if (pattern == ".git/excludes") repo.git({"config", "core.excludesFile", path.string()});
  make_pattern_file(path, shape);
}

// A status's or a working diff's entries without the pattern file's own (a FIFO is no file to list).
Json without(const Json& entries, const std::string& pattern) {
  Json kept = Json::array();
  for (const auto& entry : entries) {
    const Json& path = entry.is_array() ? entry.at(0) : entry.at("path");
    if (path.get<std::string>() != pattern) kept.push_back(entry);
  }
  return kept;
}

// Once no command runs, the process watches no FIFO and holds neither of its ends: a writer opening it without
// waiting finds no reader, and no descriptor of the process names it.
void expect_no_end_held(const fs::path& fifo) {
  EXPECT_EQ(git::watched_pattern_fifo_count(), 0u);
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_EQ(fd, -1) << fifo;
  EXPECT_EQ(errno, ENXIO);
  if (fd >= 0) ::close(fd);
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    EXPECT_NE(fs::read_symlink(entry.path(), error), fifo);
  }
}

std::vector<std::string> search(const TestRepo& repo) {
  files::FileService service(files::default_refused_names());
  service.set_project_root(fs::canonical(repo.path()));
  auto found = files::search_project_files(service, {"needle", std::nullopt, false, false});
  if (!found) return {"error: " + found.error()};
  std::vector<std::string> paths;
  for (const auto& match : found->results) paths.push_back(match.file_path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

struct Answers {
  Json status;
  std::string staged;
  Json staged_status;
  std::vector<std::string> found;
  std::string branches;
};

Answers run_commands(const TestRepo& repo, const std::string& pattern) {
  OpenProject project(repo);
  Answers answers;
  auto status = project.call("get_status", Json::object());
  answers.status = status ? without(*status, pattern) : Json(status.error());
  answers.staged = outcome(project.call("stage_files", Json{{"paths", {"new.txt", "sub/new.log"}}}));
  auto after = project.call("get_status", Json::object());
  answers.staged_status = after ? without(*after, pattern) : Json(after.error());
  answers.found = search(repo);
  auto branches = project.call("get_branches", Json::object());
  answers.branches = branches ? branches->at(0).at("name").get<std::string>() : branches.error();
  return answers;
}

TEST(PatternFiles, SpecialAttributeAndIgnoreFilesReadAsEmptyFiles) {
  for (const std::string pattern : {".git/info/attributes", ".git/info/exclude", ".gitignore", ".gitattributes",
                                    "sub/.gitignore", ".git/excludes", "fresh/.gitignore",
                                    "fresh/deeper/.gitattributes", "sub/later/.gitignore"}) {
    SCOPED_TRACE(pattern);
    TestRepo control;
    prepare(control, pattern, Shape::empty_file);
    const Answers expected = run_commands(control, pattern);
    EXPECT_EQ(expected.staged, "ok");
    EXPECT_EQ(expected.branches, "main");

    TestRepo repo;
    prepare(repo, pattern, Shape::fifo);
    LogCapture log("ruvo_vevudo::git=warn");
    const Answers answers = run_commands(repo, pattern);
    EXPECT_EQ(answers.status, expected.status);
    EXPECT_EQ(answers.staged, expected.staged);
    EXPECT_EQ(answers.staged_status, expected.staged_status);
    EXPECT_EQ(answers.found, expected.found);
    EXPECT_EQ(answers.branches, expected.branches);
    const std::string name = fs::path(pattern).filename().string();
    EXPECT_NE(log.text().find(name + " is not a regular file; it is read as empty"), std::string::npos) << log.text();
    expect_no_end_held(repo.path() / pattern);
  }
}

// A tracked change, and untracked folders below the pattern file at `pattern`, made as `shape`.
void prepare_untracked(const TestRepo& repo, const std::string& pattern, Shape shape) {
  repo.write("a.txt", "one\n");
  repo.commit_all("one");
  repo.write("a.txt", "two\n");
  repo.write("untracked/a/b/new.txt", "new\n");
  repo.write("untracked/a/b/c/d/seed.txt", "seed\n");
  make_pattern_file(repo.path() / pattern, shape);
}

std::vector<std::string> untracked_paths(const Json& files) {
  std::vector<std::string> paths;
  for (const auto& file : files) {
    if (file.at("status") == "untracked") paths.push_back(file.at("path").get<std::string>());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

struct DiffAnswers {
  Json whole_walk;   // the engine's diff of the whole work tree
  Json listed;       // the engine's diff of the paths it listed
  Json command;      // get_working_diff as the page asks for it, a stage and a commit sent meanwhile
  std::string staged;
  std::string committed;
};

DiffAnswers run_diffs(const TestRepo& repo, const std::string& pattern) {
  const fs::path fifo = repo.path() / pattern;
  DiffAnswers answers;
  auto engine_diff = [&](bool listed) {
    git::WorkingDiffTuning tuning;
    tuning.listed_paths = listed;
    const git::PatternFileWatch watch;  // as the command's
    auto text = answered(fifo, [&] { return git::get_working_diff_text(repo.workdir(), std::nullopt, false, {}, tuning); });
    return text ? without(Json::parse(*text), pattern) : Json(text.error().display());
  };
  answers.whole_walk = engine_diff(false);
  answers.listed = engine_diff(true);

  OpenProject project(repo);
  auto diff = std::async(std::launch::async, [&] { return project.call("get_working_diff", Json{{"staged", false}}); });
  answers.staged = outcome(answered(fifo, [&] { return project.call("stage_files", Json{{"paths", {"a.txt"}}}); }));
  auto committed = answered(fifo, [&] { return project.call("commit", Json{{"message", "two"}}); });
  answers.committed = committed ? "committed" : committed.error();
  auto files = answered(fifo, [&] { return diff.get(); });
  answers.command = files ? without(*files, pattern) : Json(files.error());
  return answers;
}

// The working diff walks into untracked folders, reading their .gitignore, and writes their files' text, reading
// the .gitattributes above each: special files there read as empty as elsewhere, and a stage and a commit sent
// while the diff runs answer. git alone, on the same shape, diffs, stages and commits at once.
TEST(PatternFiles, TheWorkingDiffReadsSpecialFilesBelowUntrackedFoldersAsEmpty) {
  for (const std::string pattern : {"untracked/a/b/.gitattributes", "untracked/a/b/c/.gitignore"}) {
    SCOPED_TRACE(pattern);
    TestRepo git_alone;
    prepare_untracked(git_alone, pattern, Shape::fifo);
    EXPECT_NE(git_alone.git({"diff"}).find("+two"), std::string::npos);
    git_alone.git({"add", "a.txt"});
    git_alone.git({"commit", "-q", "-m", "two"});

    TestRepo control;
    prepare_untracked(control, pattern, Shape::empty_file);
    const DiffAnswers expected = run_diffs(control, pattern);
    EXPECT_EQ(expected.staged, "ok");
    EXPECT_EQ(expected.committed, "committed");
    EXPECT_EQ(expected.listed, expected.whole_walk);

    TestRepo repo;
    prepare_untracked(repo, pattern, Shape::fifo);
    LogCapture log("ruvo_vevudo::git=warn");
    const DiffAnswers answers = run_diffs(repo, pattern);
    EXPECT_EQ(answers.whole_walk, expected.whole_walk);
    EXPECT_EQ(answers.listed, expected.listed);
    // Whether a.txt is still unstaged depends on which of the diff and the stage ran first.
    EXPECT_EQ(untracked_paths(answers.command), untracked_paths(expected.command));
    EXPECT_EQ(untracked_paths(answers.command),
              (std::vector<std::string>{"untracked/a/b/c/d/seed.txt", "untracked/a/b/new.txt"}));
    EXPECT_EQ(answers.staged, expected.staged);
    EXPECT_EQ(answers.committed, expected.committed);
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "two\n");
    EXPECT_EQ(repo.git({"log", "-1", "--format=%T"}), git_alone.git({"log", "-1", "--format=%T"}));
    expect_no_end_held(repo.path() / pattern);
  }
}

// A deleted special file's inode number goes to a file made after it, in any repository: that file is another one,
// and the log names it too. The same file met again, by any path, is named once.
TEST(PatternFiles, AFileMadeWithADeletedOnesInodeNumberIsReportedAgain) {
  LogCapture log("ruvo_vevudo::git=warn");
  // No file of the tests has it, nor an earlier round of this test in the same process (--gtest_repeat).
  static ino_t unused_inode = std::numeric_limits<ino_t>::max();
  const ino_t inode = --unused_inode;
  const git::SpecialFileIdentity deleted{1, inode, 1000, 5};
  git::report_special_file("/old/.gitignore", deleted);
  git::report_special_file("/old/.gitignore", deleted);
  git::report_special_file("/linked/.gitignore", deleted);
  git::report_special_file("/new/.gitattributes", {1, inode, 1000, 6});
  git::report_special_file("/new/.gitattributes", {1, inode, 1000, 6});
  git::report_special_file("/elsewhere/.gitignore", {2, inode, 1000, 6});
  std::vector<std::string> named;
  for (const auto& record : log.records()) {
    const std::string message = record.text.substr(record.text.find(": ") + 2);  // after the target
    named.push_back(message.substr(0, message.find(' ')));
  }
  EXPECT_EQ(named, (std::vector<std::string>{"/old/.gitignore", "/new/.gitattributes", "/elsewhere/.gitignore"}))
      << log.text();
}

// A git child reads the attribute files as it checks files out; it too reads a FIFO among them as empty.
TEST(PatternFiles, GitChildrenReadSpecialAttributeFilesAsEmpty) {
  for (const std::string pattern : {".git/info/attributes", ".gitattributes"}) {
    SCOPED_TRACE(pattern);
    auto bisect = [&](Shape shape) {
      TestRepo repo;
      for (const std::string content : {"one\n", "two\n", "three\n"}) {
        repo.write("a.txt", content);
        repo.commit_all(content);
      }
      const fs::path path = repo.path() / pattern;
      repo.write(".git/info/exclude", ".gitattributes\n");  // an untracked file would stop the bisect
      if (shape == Shape::fifo) {
        EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
      } else {
        std::ofstream(path).flush();
      }
      OpenProject project(repo);
      const std::string started = outcome(project.call("bisect_start", Json{{"badRef", "HEAD"}, {"goodRef", "HEAD~2"}}));
      const std::string content = repo.read("a.txt");
      const std::string reset = outcome(project.call("bisect_reset", Json::object()));
      if (shape == Shape::fifo) expect_no_end_held(path);
      return started.substr(0, 11) + "|" + content + "|" + reset + "|" + repo.git({"rev-parse", "--abbrev-ref", "HEAD"});
    };
    const std::string expected = bisect(Shape::empty_file);
    EXPECT_EQ(expected, "\"Bisecting:|two\n|\"\"|main\n");
    EXPECT_EQ(bisect(Shape::fifo), expected);
  }
}

// The search below a folder finds every special pattern file a walk may open there: in the folders it lists, in the
// folders without subfolders it looks into by name alone, through a link, and in a nested repository's own folder,
// but none inside a nested repository (its `.git` a folder or a file). Every one found lets a reader through.
TEST(PatternFiles, SearchBelowAFolderFindsThemInListedAndUnlistedFolders) {
  TempDir top;
  TempDir elsewhere;
  const std::vector<std::pair<std::string, bool>> fifos = {
      {".gitignore", true},
      {"leaf/.gitignore", true},  // a folder holding files only
      {"leaf/.gitattributes", true},
      {"mid/.gitattributes", true},  // a folder holding a folder
      {"mid/below/.gitignore", true},
      {"mid/below/deeper/.gitattributes", true},
      {"nested/.gitignore", true},  // a nested repository's own
      {"nested/sub/.gitignore", false},
      {"linked/.gitignore", true},  // a nested repository whose .git is a file, holding files only below
      {"linked/leaf/.gitignore", false},
  };
  for (const auto& [path, found] : fifos) {
    fs::create_directories((top / path).parent_path());
    ASSERT_EQ(::mkfifo((top / path).c_str(), 0644), 0) << path;
  }
  fs::create_directories(top / "nested/.git");
  std::ofstream(top / "linked/.git") << "gitdir: " << (elsewhere / "gitdir").string() << "\n";
  // Not special: a file, a folder of that name, a link to a file; a link to a FIFO is.
  fs::create_directories(top / "plain/sub/.gitattributes");
  std::ofstream(top / "plain/.gitignore").flush();
  fs::create_symlink(top / "plain/.gitignore", top / "plain/sub/.gitignore");
  ASSERT_EQ(::mkfifo((elsewhere / "fifo").c_str(), 0644), 0);
  fs::create_directories(top / "pointing");
  fs::create_symlink(elsewhere / "fifo", top / "pointing/.gitattributes");

  const git::PatternFileWatch watch;
  git::guard_pattern_files_below(top.path().string() + "/", "");
  std::size_t expected = 1;  // the linked FIFO
  for (const auto& [path, found] : fifos) expected += found ? 1 : 0;
  EXPECT_EQ(git::watched_pattern_fifo_count(), expected);
  std::vector<std::string> reads;
  for (const auto& [path, found] : fifos) {
    if (found) reads.push_back((top / path).string());
  }
  reads.push_back((top / "pointing/.gitattributes").string());
  for (const auto& path : reads) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // waits until the watch lets it through
    ASSERT_GE(fd, 0) << path;
    char byte = 0;
    EXPECT_EQ(::read(fd, &byte, 1), 0) << path;
    ::close(fd);
  }
}

// A writer stuck in a hook it never leaves: a read-only command sent meanwhile answers anyway, once the writer has
// run past the limit (none here), and writers keep waiting for it.
TEST(PatternFiles, AReaderAnswersWhileAWriterIsStuck) {
  TestRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("one");
  repo.write("a.txt", "two\n");
  repo.git({"add", "a.txt"});
  TempDir signals;
  const fs::path started = signals / "started";
  const fs::path release = signals / "release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0644), 0);
  repo.write(".git/hooks/pre-commit",
             "#!/bin/sh\necho started > '" + started.string() + "'\nread line < '" + release.string() + "'\n");
  fs::permissions(repo.path() / ".git/hooks/pre-commit", fs::perms::owner_all);

  auto state = repository_only_state();
  state->operation_lock->let_readers_pass_writers_after(std::chrono::seconds(0));
  ASSERT_TRUE(open_in(*state, repo.path().string()).has_value());
  commands::Dispatcher dispatcher(state);
  const Json expected = {{"expectedRepo", repo.path().string()}};
  auto commit = std::async(std::launch::async, [&] {
    Json args = expected;
    args["message"] = "stuck";
    return dispatcher.invoke("commit", args);
  });
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }));

  auto branches = dispatcher.invoke("get_branches", expected);
  ASSERT_TRUE(branches.has_value()) << branches.error();
  EXPECT_EQ(branches->at(0).at("name"), "main");
  auto status = dispatcher.invoke("get_status", expected);
  ASSERT_TRUE(status.has_value()) << status.error();

  // A second writer waits for the stuck one.
  std::atomic<bool> second_done{false};
  auto second = std::async(std::launch::async, [&] {
    Json args = expected;
    args["branchName"] = "later";
    auto answer = dispatcher.invoke("create_branch", args);
    second_done = true;
    return answer;
  });
  while (state->operation_lock->pending() < 2) std::this_thread::yield();
  EXPECT_FALSE(second_done.load());

  std::ofstream(release) << "go\n";
  auto committed = commit.get();
  ASSERT_TRUE(committed.has_value()) << committed.error();
  auto created = second.get();
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "stuck\n");
}

// A repository with an attribute file over git's size limit in the work tree and in .git/info: sparse files of
// 2 GiB, which cost nothing on disk and 2 GiB of memory to whoever reads them whole.
void make_oversized_attribute_files(const TestRepo& repo) {
  repo.write("f.txt", "one\n");
  repo.commit_all("one");
  repo.write("f.txt", "two\n");
  for (const char* name : {".gitattributes", ".git/info/attributes"}) {
    fs::create_directories((repo.path() / name).parent_path());
    std::ofstream(repo.path() / name).close();
    fs::resize_file(repo.path() / name, std::uintmax_t{2} << 30);
  }
}

// In a process of its own, so that its peak memory is its own: the status, the working diff and a stage of f.txt,
// then the peak.
RUVO_TEST_HELPER(commands_beside_oversized_attribute_files) {
  const std::string workdir = std::getenv("RUVO_TEST_REPO");
  LogCapture log("ruvo_vevudo::git=warn");
  std::string out;
  const auto status = git::get_status(workdir);
  for (const auto& entry : status ? *status : std::vector<git::StatusEntry>{}) out += entry.path + " " + entry.type + "\n";
  const auto diff = git::get_working_diff(workdir, std::nullopt, false);
  for (const auto& file : diff ? *diff : std::vector<git::DiffFile>{}) out += "diff " + file.path + "\n";
  const auto staged = git::stage_files(workdir, {"f.txt"});
  out += staged ? "staged\n" : staged.error().display() + "\n";
  for (const char* name : {".gitattributes", ".git/info/attributes"}) {
    const std::string warning = fmt::format("ignoring overly large gitattributes file '{}{}'", workdir, name);
    if (log.text().find(warning) != std::string::npos) out += fmt::format("warned of {}\n", name);
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  out += fmt::format("peak {}\n", usage.ru_maxrss < (1L << 20) ? "below 1 GiB" : std::to_string(usage.ru_maxrss) + " KiB");
  std::fputs(out.c_str(), stdout);
  return 0;
}

// git ignores an attribute file over its limit (and says so); so do the status, the working diff and staging,
// libgit2's own reads of them included, none of which reads such a file. The peak memory of the process running
// them shows it (each read whole would cost 2 GiB).
TEST(PatternFiles, AttributeFilesOverGitsLimitAreIgnoredUnread) {
  TestRepo control;
  make_oversized_attribute_files(control);
  const auto git_status = run_command({"git", "-C", control.workdir(), "status", "--porcelain"});
  EXPECT_EQ(git_status.out, " M f.txt\n?? .gitattributes\n");
  EXPECT_NE(git_status.err.find("ignoring overly large gitattributes file '.git/info/attributes'"), std::string::npos)
      << git_status.err;
  control.git({"add", "f.txt"});
  EXPECT_EQ(control.git({"status", "--porcelain"}), "M  f.txt\n?? .gitattributes\n");

  TestRepo repo;
  make_oversized_attribute_files(repo);
  platform::ProcessOptions options;
  options.env_set.emplace_back("RUVO_TEST_REPO", repo.workdir());
  const auto helper = run_helper("commands_beside_oversized_attribute_files", options);
  EXPECT_EQ(helper.out,
            ".gitattributes untracked\nf.txt wt_modified\ndiff .gitattributes\ndiff f.txt\nstaged\n"
            "warned of .gitattributes\nwarned of .git/info/attributes\npeak below 1 GiB\n")
      << helper.err;
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "M  f.txt\n?? .gitattributes\n");
}

}  // namespace
}  // namespace ruvo::testing
