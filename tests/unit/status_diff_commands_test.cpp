// The status and diff commands through the real dispatcher, with a repository opened as the project.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "git/diff/diff.hpp"
#include "open_project_fixture.hpp"

namespace ruvo::testing {
namespace {

// The tests send the status and diff commands through the dispatcher and compare whole JSON
// answers or error sentences. The fixture commits two files and keeps that commit's id, and a test
// then changes the work tree, the index or the history before it asks. Some tests also call the
// diff engine directly on the same repository and demand that the command's text equals the
// records' JSON byte for byte. Those tests depend on order: a reset to the parent commit shows the
// changes on the work tree side, and staging them moves them to the index side.
class StatusDiffCommands : public ::testing::Test {
 protected:
  StatusDiffCommands() {
    repo_.write("a.txt", "one\n");
    repo_.write("dir/b.txt", "bee\n");
    head_ = repo_.commit_all("one");
  }
  TestRepo repo_;
  std::string head_;
  // Declared after the repository because it is built from it. It is already open when the
  // constructor body makes the first commit.
  OpenProject project_{repo_};
};

TEST_F(StatusDiffCommands, StatusListsBothSidesAsTriples) {
  // One version is staged and another left in the work tree, so the same path has to appear twice,
  // once for each side.
  repo_.write("a.txt", "two\n");
  repo_.git({"add", "a.txt"});
  repo_.write("a.txt", "three\n");
  repo_.write("bad\xfe.txt", "x\n");
  repo_.write("build/out.o", "o\n");
  auto status = project_.call("get_status", Json::object());
  ASSERT_TRUE(status) << status.error();
  // An untracked directory is one entry with a slash at the end, not a list of its files. A path
  // that is not UTF-8 is given as a readable placeholder of kind unsupported_path, and its
  // backslash is doubled because this is JSON text.
  EXPECT_EQ(status->dump(), R"([["a.txt","index_modified","file"],["a.txt","wt_modified","file"],)"
                            R"(["<non-UTF-8 path: bad\\xfe.txt>","untracked","unsupported_path"],)"
                            R"(["build/","untracked","file"]])");
}

TEST_F(StatusDiffCommands, UntrackedFilesPageAndRefusals) {
  for (int i = 0; i < 3; ++i) repo_.write(fmt::format("build/f{}.o", i), "o\n");
  // Offset 1 skips f0.o and leaves two entries, so next_offset is 1 + 2 = 3 and nothing more
  // follows.
  auto page = project_.call("get_untracked_files", Json{{"directory", "build/"}, {"offset", 1}});
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->dump(),
            R"({"entries":[["build/f1.o","untracked","file"],["build/f2.o","untracked","file"]],"has_more":false,)"
            R"("next_offset":3})");

  struct Case {
    Json args;
    std::string error;
  };
  // The first three rows are refused for the path and the last two for the offset. A missing key
  // and a negative number give different sentences, but both name the argument and the command.
  const std::vector<Case> cases = {
      {Json{{"directory", "."}, {"offset", 0}}, "Repository path must name a file or directory"},
      {Json{{"directory", ""}, {"offset", 0}}, "Repository path must not be empty"},
      {Json{{"directory", "../x"}, {"offset", 0}}, "Path must stay inside the repository worktree"},
      {Json{{"directory", "build"}},
       "invalid args `offset` for command `get_untracked_files`: command get_untracked_files missing required key offset"},
      {Json{{"directory", "build"}, {"offset", -1}},
       "invalid args `offset` for command `get_untracked_files`: invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    auto answer = project_.call("get_untracked_files", c.args);
    ASSERT_FALSE(answer) << c.args.dump();
    EXPECT_EQ(answer.error(), c.error) << c.args.dump();
  }
}

TEST_F(StatusDiffCommands, WorkingDiffByPath) {
  repo_.write("dir/b.txt", "bee\nbuzz\n");
  repo_.write("a.txt", "changed\n");
  // The "." component and the trailing slash are removed before the lookup, so the diff still
  // finds dir/b.txt and leaves out the change to a.txt.
  auto one = project_.call("get_working_diff", Json{{"staged", false}, {"path", "dir/./b.txt/"}});
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0]["path"], "dir/b.txt");
  // A count of one is written out: one old line and two new ones give "-1,1 +1,2", where git's own
  // output would shorten the first part to "-1".
  EXPECT_EQ((*one)[0]["hunks"][0]["header"], "@@ -1,1 +1,2 @@");

  // A null path means the whole work tree, the same as leaving the key out. The staged diff below
  // is empty because nothing has been added to the index.
  auto all = project_.call("get_working_diff", Json{{"staged", false}, {"path", nullptr}});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  auto staged = project_.call("get_working_diff", Json{{"staged", true}});
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->dump(), "[]");

  auto dot = project_.call("get_working_diff", Json{{"staged", false}, {"path", "."}});
  ASSERT_FALSE(dot);
  EXPECT_EQ(dot.error(), "Repository path must name a file or directory");
  // The name .git is refused at any depth and in any mix of upper and lower case, so ".Git" below
  // "x" counts too.
  auto git_dir = project_.call("get_working_diff", Json{{"staged", false}, {"path", "x/.Git/config"}});
  ASSERT_FALSE(git_dir);
  EXPECT_EQ(git_dir.error(), "Git metadata paths cannot be changed through file operations");
  auto missing = project_.call("get_working_diff", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `staged` for command `get_working_diff`: command get_working_diff missing required key staged");
}

// Files whose stat data alone changed (a copied repository, a checkout that rewrote them) are brought up to date in
// the index after a whole working diff, as `git diff` does, so that the next diffs read only changed files. The
// index is never replaced while another program holds its lock.
TEST_F(StatusDiffCommands, WorkingDiffRefreshesStatDataOfUnchangedFiles) {
  for (int i = 0; i < 3; ++i) repo_.write(fmt::format("dir/same{}.txt", i), fmt::format("same {}\n", i));
  repo_.commit_all("more");
  const auto touch_all = [&] {
    for (const char* name : {"dir/same0.txt", "dir/same1.txt", "dir/same2.txt", "dir/b.txt"}) {
      // Access and modification time are both set to a moment in the past. The contents stay the
      // same, but the times no longer match those stored in the index.
      const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (repo_.path() / name).c_str(), old_times, 0), 0) << name;
    }
  };
  // The one real change. It has to remain in the list of stale files after the refresh, while the
  // four touched files leave it.
  repo_.write("a.txt", "changed\n");
  // git's plumbing reports stale stat data as a change until the index is refreshed.
  const auto stale = [&] { return repo_.git({"diff-files", "--name-only"}); };
  touch_all();
  ASSERT_EQ(stale(), "a.txt\ndir/b.txt\ndir/same0.txt\ndir/same1.txt\ndir/same2.txt\n");

  const fs::path lock = repo_.path() / ".git" / "index.lock";
  // Git takes the existence of this file as the lock on the index; its content does not matter.
  // The diff must still answer correctly and just leave the index as it is.
  repo_.write(".git/index.lock", "");  // another program is at work
  auto held = project_.call("get_working_diff", Json{{"staged", false}});
  ASSERT_TRUE(held) << held.error();
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0]["path"], "a.txt");
  EXPECT_EQ(stale(), "a.txt\ndir/b.txt\ndir/same0.txt\ndir/same1.txt\ndir/same2.txt\n");
  // The lock has to go before the next checks, or the index would stay stale because of the lock
  // and not because of the arguments.
  fs::remove(lock);

  // A staged diff, or a working diff limited to a path, does not refresh the index: all five names
  // stay stale.
  for (const Json& args : {Json{{"staged", true}}, Json{{"staged", false}, {"path", "dir"}}}) {
    ASSERT_TRUE(project_.call("get_working_diff", args)) << args.dump();
    EXPECT_EQ(stale(), "a.txt\ndir/b.txt\ndir/same0.txt\ndir/same1.txt\ndir/same2.txt\n") << args.dump();
  }

  auto diff = project_.call("get_working_diff", Json{{"staged", false}});
  ASSERT_TRUE(diff) << diff.error();
  ASSERT_EQ(diff->size(), 1u);
  EXPECT_EQ((*diff)[0]["path"], "a.txt");
  // The list shrinks from five names to the one file whose content differs.
  EXPECT_EQ(stale(), "a.txt\n");
  EXPECT_EQ(repo_.git({"status", "--porcelain"}), " M a.txt\n");
  // The refresh takes the same lock itself, so it must not leave the file behind, or later git
  // commands would refuse to write the index.
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(StatusDiffCommands, CommitAndRevisionDiffs) {
  repo_.write("a.txt", "two\n");
  const std::string second = repo_.commit_all("two");
  // An empty "from" compares with an empty tree, so both files of the first commit are reported as
  // added and have no old path.
  auto root = project_.call("get_diff", Json{{"from", ""}, {"to", head_}});
  ASSERT_TRUE(root) << root.error();
  ASSERT_EQ(root->size(), 2u);
  EXPECT_EQ((*root)[0]["status"], "added");
  EXPECT_EQ((*root)[0]["old_path"], nullptr);

  auto change = project_.call("get_diff", Json{{"from", head_}, {"to", second}});
  ASSERT_TRUE(change);
  EXPECT_EQ(change->size(), 1u);

  // HEAD~1 and HEAD are the two commits compared by id above, so naming them by reference must
  // give identical records.
  auto refs = project_.call("get_ref_diff", Json{{"fromRef", "HEAD~1"}, {"toRef", "HEAD"}});
  ASSERT_TRUE(refs) << refs.error();
  EXPECT_EQ(*refs, *change);

  auto bad = project_.call("get_ref_diff", Json{{"fromRef", "no-such-branch"}, {"toRef", "HEAD"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("; class=Reference (4); code=NotFound (-3)"), std::string::npos) << bad.error();
  auto missing = project_.call("get_diff", Json{{"to", second}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid args `from` for command `get_diff`: command get_diff missing required key from");
}

// The commands hand on the records as the engine collects them: the same JSON through the dispatcher as the records'
// own JSON value and their directly written text, across what changes how a file is diffed.
TEST_F(StatusDiffCommands, DiffAnswersAreTheCollectedRecords) {
  // These attributes change how content is compared: *.crlf files have CRLF in the work tree and
  // LF in the repository, ident expands $Id$ on checkout, and -diff makes git treat a file as
  // binary.
  repo_.write(".gitattributes", "*.crlf text eol=crlf\n*.id ident\nnodiff.txt -diff\n");
  repo_.write(".gitignore", "*.log\n");
  repo_.write("win.crlf", "one\r\ntwo\r\n");
  repo_.write("keyword.id", "$Id$\nbody\n");
  repo_.write("nodiff.txt", "plain\n");
  repo_.write("tool.sh", "#!/bin/sh\necho hi\n");
  repo_.write("gone.txt", "bye\n");
  repo_.write("moved-from.txt", "alpha\nbeta\ngamma\ndelta\nepsilon\n");
  repo_.write("quotes.txt", "say \"hi\"\n");
  repo_.write("last.txt", "no newline");
  fs::create_symlink("a.txt", repo_.path() / "link");
  const std::string base = repo_.commit_all("kinds");
  // Mode 160000 marks an entry that points to a commit. Writing it straight into the index gives a
  // submodule entry without a second repository.
  repo_.git({"update-index", "--add", "--cacheinfo", "160000," + base + ",sub"});
  repo_.git({"commit", "-q", "-m", "submodule"});
  // Cuts the output to the 40 digits of the id, which drops the line break.
  const std::string with_sub = repo_.git({"rev-parse", "HEAD"}).substr(0, 40);

  repo_.write("win.crlf", "one\r\nTWO\r\nthree\r\n");
  repo_.write("keyword.id", "$Id$\nbody changed\n");
  repo_.write("nodiff.txt", "changed\n");
  fs::permissions(repo_.path() / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
  fs::remove(repo_.path() / "gone.txt");
  fs::rename(repo_.path() / "moved-from.txt", repo_.path() / "moved-to.txt");
  // Quotes, a backslash, a tab, a control character and a two-byte letter: what a JSON writer has
  // to escape or pass through unchanged.
  repo_.write("quotes.txt", "say \"hi\"\\\t\x01 caf\xc3\xa9\n");
  repo_.write("last.txt", "still no newline");
  repo_.write("latin.txt", "caf\xe9\n");
  // The length is needed because the content has NUL bytes in the middle; without it the string
  // would end after "PNG".
  repo_.write("image.bin", std::string("\x89PNG\0\0\x01", 7));
  repo_.write("build.log", "ignored\n");
  repo_.write("new dir/\xc3\xa9t\xc3\xa9.txt", "summer\n");
  fs::remove(repo_.path() / "link");
  fs::create_symlink("dir/b.txt", repo_.path() / "link");
  repo_.git({"add", "quotes.txt", "win.crlf", "latin.txt"});
  repo_.write("quotes.txt", "say \"hi\" again\n");
  const std::string changed = repo_.commit_all("changes");
  // Written after the commit, so the work tree differs from HEAD in this file as well.
  repo_.write("a.txt", "working\n");

  // Compares three forms of one diff: the command's answer, the JSON value of the records and the
  // text written directly from them. The records are collected as an argument, before the command
  // runs, so both see the same state of the repository.
  auto same = [&](const char* name, const Json& args, const git::GitResult<std::vector<git::DiffFile>>& records) {
    ASSERT_TRUE(records) << name << " " << args.dump() << ": " << records.error().display();
    auto answer = project_.call(name, args);
    ASSERT_TRUE(answer) << name << " " << args.dump() << ": " << answer.error();
    const std::string expected = page_json_text(git::to_json(*records));
    EXPECT_EQ(page_json_text(*answer), expected) << name << " " << args.dump();
    std::string text;
    git::append_json_text(text, *records);
    EXPECT_EQ(text, expected) << name << " " << args.dump();
    // Three empty answers would also be equal, so the diff must hold more than two files for the
    // comparison to mean something.
    EXPECT_GT(records->size(), 2u) << name << " " << args.dump();
  };
  same("get_diff", Json{{"from", with_sub}, {"to", changed}}, git::get_diff(repo_.workdir(), with_sub, changed));
  same("get_diff", Json{{"from", ""}, {"to", with_sub}}, git::get_diff(repo_.workdir(), "", with_sub));
  same("get_ref_diff", Json{{"fromRef", "HEAD~1"}, {"toRef", "HEAD"}},
       git::get_ref_diff(repo_.workdir(), "HEAD~1", "HEAD"));
  // The working side: the last commit's changes undone in the work tree, then the index too.
  repo_.git({"reset", "-q", "HEAD~1"});
  // The reset moved HEAD and the index back but kept the files, so the last commit's changes are
  // now unstaged.
  same("get_working_diff", Json{{"staged", false}}, git::get_working_diff(repo_.workdir(), std::nullopt, false));
  // Staging everything moves the same changes into the index, where the staged diff can see them.
  repo_.git({"add", "-A"});
  same("get_working_diff", Json{{"staged", true}}, git::get_working_diff(repo_.workdir(), std::nullopt, true));
}

// A caller that takes answers in parts (the window) gets a large diff's text part by part as it is written, and
// the same bytes as a caller that takes it whole; small diffs and other answers still come whole.
TEST_F(StatusDiffCommands, LargeDiffsGoToACallerThatTakesThemInParts) {
  // The files are spread over seven directories by i % 7, so file 8 is d1/f8.txt. The loop below
  // rewrites those with an even number, which gives 150 changed files, enough for an answer in
  // parts.
  for (int i = 0; i < 300; ++i) repo_.write(fmt::format("d{}/f{}.txt", i % 7, i), fmt::format("line {}\n", i));
  const std::string many = repo_.commit_all("many");
  for (int i = 0; i < 300; i += 2) repo_.write(fmt::format("d{}/f{}.txt", i % 7, i), fmt::format("changed {}\n", i));
  const std::string edited = repo_.commit_all("edited");
  repo_.git({"reset", "-q", "HEAD~1"});

  struct Case {
    const char* name;
    Json args;
    // True where the answer is expected to go out through the callback, false where it must come
    // back whole.
    bool in_parts;
  };
  const std::vector<Case> cases = {
      {"get_working_diff", Json{{"staged", false}}, true},
      {"get_diff", Json{{"from", many}, {"to", edited}}, true},
      {"get_ref_diff", Json{{"fromRef", many}, {"toRef", edited}}, true},
      {"get_working_diff", Json{{"staged", false}, {"path", "d1/f14.txt"}}, false},
      {"get_diff", Json{{"from", head_}, {"to", head_}}, false},
      {"get_status", Json::object(), false},
  };
  for (const auto& c : cases) {
    auto whole = project_.call(c.name, c.args);
    ASSERT_TRUE(whole) << c.name << ": " << whole.error();
    std::string joined;
    std::size_t parts = 0;
    // The callback gets views of the text, so the parts are copied into one string here and
    // counted on the way.
    auto answer = project_.run(c.name, c.args, [&](std::string_view part) {
      joined += part;
      ++parts;
    });
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    // Asked before page_text, which consumes the answer.
    EXPECT_EQ(answer->was_sent(), c.in_parts) << c.name << " " << c.args.dump();
    if (c.in_parts) {
      // More than two calls show that the text really came in pieces and was not handed over whole
      // at the end.
      EXPECT_GT(parts, 2u) << c.name;
      EXPECT_EQ(joined, page_json_text(*whole)) << c.name;
      // Text that has gone through the callback must not be returned a second time.
      EXPECT_EQ(std::move(*answer).page_text(), "");
    } else {
      EXPECT_EQ(parts, 0u) << c.name;
      EXPECT_EQ(std::move(*answer).page_text(), page_json_text(*whole)) << c.name;
    }
  }
}

// The diff commands answer JSON text written file by file; the page receives exactly what the records' JSON value
// gave before, for every kind of change, on each diff command and both sides of the working diff, and a diff that
// fails answers the same sentence.
TEST(DiffTextAnswers, AreTheRecordsJsonForEveryKindOfChange) {
  using Step = std::function<void(const TestRepo&)>;
  struct Case {
    const char* name;
    Step base;    // before the base commit
    Step change;  // then committed as the change
  };
  const Step nothing = [](const TestRepo&) {};
  const auto numbered = [](int count, const std::string& prefix) {
    std::string text;
    for (int i = 0; i < count; ++i) text += fmt::format("{} {}\n", prefix, i);
    return text;
  };
  // Lines as numbered(count, "line") gives them, every `stride`-th one changed (8 and more: a hunk each).
  const auto every_nth = [&](int count, int stride) {
    std::string text;
    for (int i = 0; i < count; ++i) text += fmt::format("{} {}\n", i % stride == 0 ? "changed" : "line", i);
    return text;
  };
  // The returned step owns the content but keeps just the pointer to the path, so the path must
  // outlive it, as the literals in the table do.
  const auto set_file = [](const char* path, std::string content) {
    return [path, content = std::move(content)](const TestRepo& repo) { repo.write(path, content); };
  };
  // The steps run later, once for each case, but the long texts are built here. The large rows
  // hold 12000 replaced lines, 10000 / 8 = 1250 changed places, and a single line of 3 MiB.
  const std::vector<Case> cases = {
      {"nothing changed", nothing, nothing},
      {"lines changed in several hunks", set_file("a.txt", numbered(60, "line")),
       set_file("a.txt", every_nth(60, 10))},
      {"empty file added", nothing, set_file("empty.txt", "")},
      {"file emptied", set_file("a.txt", "one\ntwo\n"), set_file("a.txt", "")},
      {"file deleted", set_file("a.txt", "one\ntwo\n"), [](const TestRepo& repo) { fs::remove(repo.path() / "a.txt"); }},
      {"binary", set_file("image.bin", std::string("\x89PNG\0\0\x01", 7)),
       set_file("image.bin", std::string("\x89PNG\0\0\x02", 7))},
      {"text that is not UTF-8", set_file("latin.txt", "cafe\n"), set_file("latin.txt", "caf\xe9\n")},
      {"path that is not UTF-8", nothing, set_file("caf\xe9.txt", "x\n")},
      {"renamed", set_file("from.txt", numbered(20, "text")),
       [&](const TestRepo& repo) {
         fs::remove(repo.path() / "from.txt");
         // Twenty of the 21 lines are the same as before, so the pair is similar enough to be
         // found as a rename although the content changed too.
         repo.write("sub dir/to.txt", numbered(20, "text") + "one more\n");
       }},
      {"type change to a link", set_file("kind", "file\n"),
       [](const TestRepo& repo) {
         // The file has to go first, because a link cannot be created at a path that exists. The
         // path stays the same and the type of the entry changes.
         fs::remove(repo.path() / "kind");
         fs::create_symlink("keep.txt", repo.path() / "kind");
       }},
      {"executable bit", set_file("tool.sh", "#!/bin/sh\n"),
       [](const TestRepo& repo) {
         // Adds one permission bit and leaves the content alone, so the mode is all there is to
         // report.
         fs::permissions(repo.path() / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
       }},
      {"link added and retargeted", [](const TestRepo& repo) { fs::create_symlink("keep.txt", repo.path() / "old-link"); },
       [](const TestRepo& repo) {
         fs::remove(repo.path() / "old-link");
         fs::create_symlink("elsewhere/x", repo.path() / "old-link");
         fs::create_symlink("keep.txt", repo.path() / "new-link");
       }},
      {"submodule", nothing,
       [](const TestRepo& repo) {
         const std::string head = trimmed(repo.git({"rev-parse", "HEAD"}));
         repo.git({"update-index", "--add", "--cacheinfo", "160000," + head + ",sub"});
       }},
      {"CRLF", [](const TestRepo& repo) {
                 // The attribute covers win.crlf but not raw.txt, so the first is stored with LF
                 // line ends and the second keeps its CRLF in the repository.
                 repo.write(".gitattributes", "*.crlf text eol=crlf\n");
                 repo.write("win.crlf", "one\r\ntwo\r\n");
                 repo.write("raw.txt", "one\r\ntwo\r\n");
               },
       [](const TestRepo& repo) {
         repo.write("win.crlf", "one\r\nTWO\r\nthree\r\n");
         // The second line loses its carriage return and nothing else, a change that can be seen
         // because raw.txt is not normalised.
         repo.write("raw.txt", "one\r\ntwo\n");
       }},
      {"no newline at the end", set_file("last.txt", "a\nno newline"), set_file("last.txt", "a\nstill none")},
      {"newline added at the end", set_file("last.txt", "no newline"), set_file("last.txt", "no newline\n")},
      {"not diffed by attribute", [](const TestRepo& repo) {
                                    repo.write(".gitattributes", "*.nodiff -diff\n");
                                    repo.write("x.nodiff", "plain\n");
                                  },
       set_file("x.nodiff", "changed\n")},
      {"text needing escapes", set_file("q.txt", "plain\n"),
       set_file("q \"quoted\"\\.txt", "say \"hi\"\\\t\x01\x1f caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x99\x82\n")},
      {"more lines than are shown", set_file("long.txt", numbered(12000, "old")), set_file("long.txt", numbered(12000, "new"))},
      {"more hunks than are shown", set_file("hunks.txt", numbered(10000, "line")),
       set_file("hunks.txt", every_nth(10000, 8))},
      {"a line longer than is shown", set_file("wide.txt", "short\n"),
       set_file("wide.txt", std::string(3 * 1024 * 1024, 'w') + "\nshort again\n")},
      {"several files of several kinds", set_file("a.txt", numbered(30, "line")),
       [](const TestRepo& repo) {
         repo.write("a.txt", "rewritten\n");
         repo.write("b/c.txt", "new\n");
         // The explicit length keeps the leading NUL byte, without which the string would be
         // empty.
         repo.write("b/d.bin", std::string("\0\1\2", 3));
         fs::remove(repo.path() / "keep.txt");
       }},
  };

  commands::Dispatcher dispatcher(shared_app_state());
  for (const auto& c : cases) {
    TestRepo repo;
    // Gives every case a file to commit, even where its base step does nothing, and is the file
    // that the last case deletes and the links point to.
    repo.write("keep.txt", "kept\n");
    c.base(repo);
    const std::string base = repo.commit_all("base");
    c.change(repo);
    repo.git({"add", "-A"});
    // The first case changes nothing, and without this option git would refuse to make the commit
    // that the comparisons need.
    repo.git({"commit", "-q", "--allow-empty", "-m", "change"});
    const std::string changed = trimmed(repo.git({"rev-parse", "HEAD"}));
    OpenProject project(repo);

    // The arguments are taken by value because the path of the expected repository is added to
    // them. The dispatcher is called directly here, and without that path the commands refuse to
    // run.
    auto same = [&](const char* name, Json args, const git::GitResult<std::vector<git::DiffFile>>& records) {
      args["expectedRepo"] = repo.path().string();
      auto answer = dispatcher.run(name, args);
      const std::string where = fmt::format("{}: {} {}", c.name, name, args.dump());
      // When the engine cannot make the diff, as with a path that is not UTF-8, the command has to
      // fail with the same sentence, and there is no text left to compare.
      if (!records) {
        ASSERT_FALSE(answer) << where;
        EXPECT_EQ(answer.error(), records.error().display()) << where;
        return;
      }
      ASSERT_TRUE(answer) << where << ": " << answer.error();
      // The answer must already be text. A JSON value turned into text at the end could give the
      // same bytes, so the comparison below would not notice the difference.
      EXPECT_TRUE(answer->is_text()) << where;
      EXPECT_EQ(std::move(*answer).page_text(),
                page_json_text(git::to_json(*records)))
          << where;
    };
    same("get_diff", Json{{"from", base}, {"to", changed}}, git::get_diff(repo.workdir(), base, changed));
    same("get_diff", Json{{"from", ""}, {"to", changed}}, git::get_diff(repo.workdir(), "", changed));
    same("get_ref_diff", Json{{"fromRef", "HEAD~1"}, {"toRef", "HEAD"}},
         git::get_ref_diff(repo.workdir(), "HEAD~1", "HEAD"));
    // The same two commits the other way round: what was added is now deleted, and new and old
    // sides change places.
    same("get_ref_diff", Json{{"fromRef", "HEAD"}, {"toRef", "HEAD~1"}},
         git::get_ref_diff(repo.workdir(), "HEAD", "HEAD~1"));
    // The change undone in the index and then staged again: the work tree side, then the staged side.
    repo.git({"reset", "-q", "HEAD~1"});
    // The work tree still has the change while HEAD and the index are back at the base commit, so
    // this side shows it without a new edit.
    same("get_working_diff", Json{{"staged", false}}, git::get_working_diff(repo.workdir(), std::nullopt, false));
    repo.git({"add", "-A"});
    same("get_working_diff", Json{{"staged", true}}, git::get_working_diff(repo.workdir(), std::nullopt, true));
  }
}

TEST_F(StatusDiffCommands, NonUtf8PathFailsTheDiff) {
  repo_.write("caf\xe9.txt", "x\n");
  auto diff = project_.call("get_working_diff", Json{{"staged", false}});
  ASSERT_FALSE(diff);
  // The file is untracked and still part of the unstaged diff. One such path fails the whole
  // answer, where the status command lists a placeholder, and the sentence shows the byte 0xe9 in
  // escaped form.
  EXPECT_EQ(diff.error(), "Git diff contains a non-UTF-8 path: caf\\xe9.txt");
}

TEST_F(StatusDiffCommands, GuardComesFirst) {
  commands::Dispatcher dispatcher(shared_app_state());
  for (const char* name : {"get_status", "get_untracked_files", "get_working_diff", "get_diff", "get_ref_diff"}) {
    // One object with the keys of all five commands but without the expected repository. The
    // references in it do not exist, so a command that looked at its arguments first would answer
    // with another sentence.
    Json args{{"directory", "x"}, {"offset", 0}, {"staged", true}, {"from", ""}, {"to", "x"}, {"fromRef", "a"},
              {"toRef", "b"}};
    auto answer = dispatcher.invoke(name, args);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), "Repository identity is required for this operation") << name;
  }
}

// Odd arguments get an answer (a result or a sentence), never a failed task, and nothing outside the work tree is
// listed.
TEST_F(StatusDiffCommands, HostileArgumentsGetAnAnswer) {
  TempDir outside;
  write_file(outside / "secret.txt", "s\n");
  // A link inside the work tree that leads to a directory outside it. Following it would bring the
  // name secret.txt into an answer, which is what the last check looks for.
  std::filesystem::create_directory_symlink(outside.path(), repo_.path() / "out");
  const std::string nul("a\0b", 3);
  // The large offset is 2^64 - 1, the highest value an unsigned 64-bit number can hold, so adding
  // even one to it would wrap to 0. The strings with a NUL byte are built with their length so
  // that the part after it is sent too.
  const std::vector<std::pair<std::string, Json>> cases{
      {"get_untracked_files", Json{{"directory", nul}, {"offset", 0}}},
      {"get_untracked_files", Json{{"directory", "/etc"}, {"offset", 0}}},
      {"get_untracked_files", Json{{"directory", "out"}, {"offset", 0}}},
      {"get_untracked_files", Json{{"directory", "out/"}, {"offset", 0}}},
      {"get_untracked_files", Json{{"directory", "a.txt"}, {"offset", 18446744073709551615u}}},
      {"get_untracked_files", Json{{"directory", std::string(5000, 'x')}, {"offset", 0}}},
      {"get_working_diff", Json{{"staged", false}, {"path", nul}}},
      {"get_working_diff", Json{{"staged", true}, {"path", "../../etc/passwd"}}},
      {"get_working_diff", Json{{"staged", false}, {"path", "out/secret.txt"}}},
      {"get_working_diff", Json{{"staged", false}, {"path", "*"}}},
      {"get_working_diff", Json{{"staged", false}, {"path", ""}}},
      {"get_diff", Json{{"from", nul}, {"to", "HEAD"}}},
      {"get_diff", Json{{"from", "0000000000000000000000000000000000000000"}, {"to", head_}}},
      {"get_diff", Json{{"from", head_}, {"to", "zz"}}},
      {"get_ref_diff", Json{{"fromRef", "--output=/tmp/x"}, {"toRef", "HEAD"}}},
      {"get_ref_diff", Json{{"fromRef", "HEAD@{-1}"}, {"toRef", "HEAD:a.txt"}}},
      {"get_ref_diff", Json{{"fromRef", std::string("HEAD\0x", 6)}, {"toRef", "HEAD"}}},
      {"get_ref_diff", Json{{"fromRef", "HEAD~99999999999999999999"}, {"toRef", "HEAD"}}},
  };
  for (const auto& [name, args] : cases) {
    auto answer = project_.call(name, args);
    // A result and an error are both accepted. What counts is the text, so the two checks below
    // look at either kind.
    const std::string text = answer ? answer->dump() : answer.error();
    EXPECT_EQ(text.find("Task join error"), std::string::npos) << name << " " << args.dump() << ": " << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << name << " " << args.dump() << ": " << text;
  }
}

}  // namespace
}  // namespace ruvo::testing
