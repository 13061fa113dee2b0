// Searching the text of project files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/core.h>

#include "files/file_search.hpp"
#include "files/file_types.hpp"
#include "files/project_files.hpp"
#include "git/index/ignore_rules.hpp"
#include "support/files_test_support.hpp"
#include "support/helper_process.hpp"

namespace ruvo::testing {
namespace {

// The two flags are positional bools of the same type, so swapping them still compiles. Passing {}
// as the pattern gives an empty optional, the same as leaving it out, which lets a call set the
// later flags alone.
files::SearchRequest request(std::string query, std::optional<std::string> pattern = std::nullopt,
                             bool case_sensitive = false, bool include_ignored = false) {
  return {std::move(query), std::move(pattern), case_sensitive, include_ignored};
}

// "path:line:content" per match, then "truncated" when set.
std::vector<std::string> found(const files::FileService& service, const files::SearchRequest& req) {
  auto results = files::search_project_files(service, req);
  // A failure becomes a one-element list, so the same EXPECT_EQ on Lines can check errors, matches
  // and empty answers.
  if (!results) return {"error: " + results.error()};
  std::vector<std::string> out;
  for (const auto& m : results->results) out.push_back(fmt::format("{}:{}:{}", m.file_path, m.line_number, m.content));
  // The order is textual, not numeric: "a.txt:10:x" sorts before "a.txt:2:x", and expected lists
  // must be written that way.
  std::sort(out.begin(), out.end());  // the walk's order is the file system's
  // Added after the sort so that the marker stays last whatever the file names are.
  if (results->truncated) out.push_back("truncated");
  return out;
}

using Lines = std::vector<std::string>;

TEST(FileSearch, QueriesAndPatternsAreCheckedFirst) {
  files::FileService none(files::default_refused_names());
  EXPECT_EQ(found(none, request("x")), Lines{"error: No project loaded"});
  FilesProject project;
  // U+3000, the ideographic space, counts as blank here along with ASCII spaces and tabs.
  EXPECT_EQ(found(project.service, request(" \t\u3000 ")), Lines{"error: Search query must not be empty"});
  EXPECT_EQ(found(project.service, request(std::string(4097, 'q'))), Lines{"error: Search query must be at most 4096 bytes"});
  // The length limit applies after trimming: 4100 bytes are passed, 4096 remain, and that is just
  // allowed. The empty list means neither an error nor a match.
  EXPECT_EQ(found(project.service, request("  " + std::string(4096, 'q') + "  ")), Lines{});
  EXPECT_EQ(found(project.service, request("x", std::string(257, 's'))), Lines{"error: File suffix must be at most 256 bytes"});
  // The suffix limit also counts trimmed bytes: 258 are passed and 256 remain, one fewer than the
  // rejected pattern above.
  EXPECT_EQ(found(project.service, request("x", " " + std::string(256, 's') + " ")), Lines{});
}

TEST(FileSearch, CaseFoldsTheWholeOfUnicodeUnlessAskedNotTo) {
  FilesProject project;
  project.write("a.txt", "foo one\nFOO two\nFoo three\nnothing\n");
  project.write("greek.txt", "ΣΟΦΊΑ here\nσοφία there\n");
  // Lists of two or more items need their own parentheses, because the preprocessor would
  // otherwise take the commas inside the braces as separators between macro arguments.
  EXPECT_EQ(found(project.service, request("Foo")),
            (Lines{"a.txt:1:foo one", "a.txt:2:FOO two", "a.txt:3:Foo three"}));
  EXPECT_EQ(found(project.service, request("Foo", {}, true)), Lines{"a.txt:3:Foo three"});
  // Trimming happens in case-sensitive mode too. Untrimmed, the query would find nothing, since no
  // line holds "Foo" with two spaces before it.
  EXPECT_EQ(found(project.service, request("  Foo  ", {}, true)), Lines{"a.txt:3:Foo three"});
  // The mixed-case query equals neither line as written, so both are found only if the Greek
  // letters, the accented one included, are folded as well as ASCII.
  EXPECT_EQ(found(project.service, request("Σοφία")), (Lines{"greek.txt:1:ΣΟΦΊΑ here", "greek.txt:2:σοφία there"}));
  EXPECT_EQ(found(project.service, request("ΣΟΦΊΑ", {}, true)), Lines{"greek.txt:1:ΣΟΦΊΑ here"});
}

TEST(FileSearch, SuffixPatternsTestTheFileName) {
  FilesProject project;
  for (const char* name : {"main.rs", "src/lib.rs", "colors", "notes.txt", "MAIN.RS", "rs/inside.txt"}) {
    project.write(name, "needle\n");
  }
  // MAIN.RS is absent because the suffix is compared with its case, even while the query is not.
  // rs/inside.txt is absent because only the last path component is tested, not its folder.
  const Lines rust{"main.rs:1:needle", "src/lib.rs:1:needle"};
  EXPECT_EQ(found(project.service, request("needle", "*.rs")), rust);
  EXPECT_EQ(found(project.service, request("needle", ".rs")), rust);
  // Without a dot the pattern is still a plain suffix, so once trimmed to "rs" it also takes in
  // "colors".
  EXPECT_EQ(found(project.service, request("needle", " rs ")), (Lines{"colors:1:needle", "main.rs:1:needle", "src/lib.rs:1:needle"}));
  for (std::optional<std::string> every : {std::optional<std::string>("*"), std::optional<std::string>("***"),
                                           std::optional<std::string>("  "), std::optional<std::string>()}) {
    // Each of the six files holds one match, so a size of 6 also rules out a "truncated" marker,
    // which would make it 7.
    EXPECT_EQ(found(project.service, request("needle", every)).size(), 6u) << every.value_or("null");
  }
}

TEST(FileSearch, IgnoredFilesOnlyWhenAskedRefusedFoldersAndLinksNever) {
  FilesProject project;
  project.write(".gitignore", "generated/\n*.log\n");
  project.write("kept.txt", "needle\n");
  project.write("app.log", "needle\n");
  project.write("generated/out.txt", "needle\n");
  // No ignore rule names this folder or the next one. They are left out by the refused names,
  // which are compared without regard to case, hence the odd spelling of Node_Modules.
  project.write("target/debug.txt", "needle\n");
  project.write("web/Node_Modules/pkg.js", "needle\n");
  TempDir outside;
  write_file(outside / "far.txt", "needle\n");
  ASSERT_EQ(::symlink(outside.path().c_str(), (project.root() / "away").c_str()), 0);
  ASSERT_EQ(::symlink("kept.txt", (project.root() / "kept-link.txt").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so a search that opened it
  // instead of passing over it could hang here.
  ASSERT_EQ(::mkfifo((project.root() / "pipe.txt").c_str(), 0644), 0);

  EXPECT_EQ(found(project.service, request("needle")), Lines{"kept.txt:1:needle"});
  // include_ignored lifts the ignore rules only: target, Node_Modules, both links and the pipe are
  // still missing from the answer.
  EXPECT_EQ(found(project.service, request("needle", {}, false, true)),
            (Lines{"app.log:1:needle", "generated/out.txt:1:needle", "kept.txt:1:needle"}));

  // Without a repository the ignore rules cannot be read; with includeIgnored none are needed.
  fs::remove_all(project.root() / ".git");
  auto failed = files::search_project_files(project.service, request("needle"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Could not load repository ignore rules: could not find repository"))
      << failed.error();
  EXPECT_EQ(found(project.service, request("needle", {}, false, true)).size(), 3u);
}

TEST(FileSearch, MatchesAreTrimmedAndCut) {
  FilesProject project;
  // 300 + 6 + 294 makes 600 characters, with the needle ending at 306, inside the 500 that are
  // kept.
  const std::string long_line = std::string(300, 'a') + "needle" + std::string(294, 'b');
  project.write("a.txt", "\tvalue = 1\r\n" + long_line + "\n  \u00e9" + std::string(599, 'z') + " needle\u3000\n");
  auto results = files::search_project_files(project.service, request("value"));
  ASSERT_TRUE(results) << results.error();
  ASSERT_EQ(results->results.size(), 1u);
  EXPECT_EQ(results->results[0].content, "value = 1");
  EXPECT_EQ(results->results[0].line_number, 1u);
  // Comparing the dumped text fixes the order of the keys as well as their names and values.
  EXPECT_EQ(files::to_json(*results).dump(),
            R"({"results":[{"file_path":"a.txt","line_number":1,"content":"value = 1","match_type":"content"}],"truncated":false})");

  auto cut = files::search_project_files(project.service, request("needle"));
  ASSERT_TRUE(cut) << cut.error();
  // In the third line the needle comes after 600 other characters, beyond the cut. It still
  // counts, because the whole line is matched and only the reported content is shortened.
  ASSERT_EQ(cut->results.size(), 2u);
  EXPECT_EQ(cut->results[0].content, long_line.substr(0, 500) + "\u2026");
  EXPECT_EQ(cut->results[0].line_number, 2u);
  // 500 characters, not bytes: the first is two bytes long.
  EXPECT_EQ(cut->results[1].content, "\u00e9" + std::string(499, 'z') + "\u2026");
  EXPECT_EQ(cut->results[1].line_number, 3u);
}

TEST(FileSearch, TheHundredthMatchEndsTheSearch) {
  FilesProject project;
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "match\n";
  project.write("a.txt", hundred);
  auto results = files::search_project_files(project.service, request("match"));
  ASSERT_TRUE(results) << results.error();
  EXPECT_EQ(results->results.size(), 100u);
  // Reaching the limit is enough to set the flag, even though the file holds nothing after the
  // hundredth match.
  EXPECT_TRUE(results->truncated);
  EXPECT_EQ(results->results.back().line_number, 100u);

  // Dropping the first 6 bytes removes one "match\n" and leaves 99 lines, the largest answer that
  // is still complete.
  project.write("a.txt", hundred.substr(6));
  auto fewer = files::search_project_files(project.service, request("match"));
  EXPECT_EQ(fewer->results.size(), 99u);
  EXPECT_FALSE(fewer->truncated);
}

TEST(FileSearch, UnreadableLinesAndOversizedFilesSetTruncated) {
  using namespace std::string_literals;
  FilesProject project;
  // Line 2 is not UTF-8 and is never tested; the others still are, in either case mode.
  project.write("mixed.txt", "needle one\nneedle \xff two\nNEEDLE three\n");
  for (bool case_sensitive : {false, true}) {
    auto results = files::search_project_files(project.service, request("needle", {}, case_sensitive));
    ASSERT_TRUE(results) << results.error();
    EXPECT_TRUE(results->truncated);
    EXPECT_EQ(results->results.size(), case_sensitive ? 1u : 2u);
    // The third line keeps its number, so the undecodable line is skipped as a match but still
    // counted as a line.
    EXPECT_EQ(results->results.back().line_number, case_sensitive ? 1u : 3u);
  }
  fs::remove(project.root() / "mixed.txt");

  // A NUL after the first 8192 bytes leaves the file text.
  std::string late_nul(8192, 'a');
  // The s suffix builds the string from its full length; a plain literal would end at the NUL and
  // lose the needle.
  late_nul += "\0 needle\n"s;
  project.write("late.txt", late_nul);
  EXPECT_EQ(found(project.service, request("needle")), Lines{"late.txt:1:" + std::string(500, 'a') + "\u2026"});
  // One byte fewer puts the NUL at offset 8191, the last of the first 8192 bytes. The file then
  // counts as binary and is passed over without setting truncated.
  project.write("late.txt", std::string(8191, 'a') + "\0 needle\n"s);
  EXPECT_EQ(found(project.service, request("needle")), Lines{});
  fs::remove(project.root() / "late.txt");
  // Here the extension alone decides: the content is ordinary text, yet the file is not searched.
  project.write("x.png", "needle\n");
  EXPECT_EQ(found(project.service, request("needle")), Lines{});
  fs::remove(project.root() / "x.png");

  // 8 MiB are searched; the line that crosses the budget and everything after it are not.
  std::string big;
  const std::string line = std::string(1023, 'x') + "\n";
  while (big.size() + line.size() <= files::kMaxFileBytes - 1024) big += line;
  // The filler stops 1024 bytes short of the limit, after 8191 lines of 1024 bytes for 8 MiB. This
  // line takes 13 bytes and fits; the next is over 2048 bytes long and crosses the limit.
  big += "needle early\n";
  big += std::string(2048, 'y') + " needle crossing\nneedle late\n";
  project.write("big.txt", big);
  auto results = files::search_project_files(project.service, request("needle"));
  ASSERT_TRUE(results) << results.error();
  ASSERT_EQ(results->results.size(), 1u);
  EXPECT_EQ(results->results[0].content, "needle early");
  EXPECT_TRUE(results->truncated);
}

// The regular files below `root` in the order a depth-first walk meets them: each folder's entries as the file
// system lists them, then its subfolders, the last found first. `.git` is left out.
std::vector<std::string> walk_order(const fs::path& root) {
  std::vector<std::string> files;
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    // Taking from the back makes the walk depth-first: if a folder lists a and then b, everything
    // below b comes before anything below a. The stack starts with "", which stands for the root
    // itself.
    const std::string folder = stack.back();
    stack.pop_back();
    DIR* dir = ::opendir((root / folder).c_str());
    if (dir == nullptr) continue;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      // The other refused names need no check here, because write_many makes only d and sub
      // folders.
      if (name == "." || name == ".." || name == ".git") continue;
      const std::string rel = folder.empty() ? name : folder + "/" + name;
      if (entry->d_type == DT_DIR) stack.push_back(rel);
      // Links and pipes have types of their own, so they match neither test and are left out.
      if (entry->d_type == DT_REG) files.push_back(rel);
    }
    ::closedir(dir);
  }
  return files;
}

// Folders of files, each file with "needle" on line (i % 7) + 1 when `i % every == 0`.
void write_many(const FilesProject& project, int folders, int per_folder, int every) {
  for (int f = 0; f < folders; ++f) {
    for (int i = 0; i < per_folder; ++i) {
      // The number runs through all folders. With 30 files per folder and every = 9, folder 2 and
      // i = 12 give n = 72: 72 % 9 is 0, so the file has a needle, and 72 % 7 = 2 puts it after
      // numbered_lines(2), in d2/sub2/f72.txt.
      const int n = f * per_folder + i;
      std::string content = numbered_lines(n % 7);
      if (n % every == 0) content += fmt::format("a needle in file {}\n", n);
      content += numbered_lines(3);
      project.write(fmt::format("d{}/sub{}/f{}.txt", f % 4, f, n), content);
    }
  }
}

// The matches a search must answer, in walk order: the file's own "needle" line, at most 100.
std::vector<std::string> expected_in_walk_order(const FilesProject& project) {
  std::vector<std::string> out;
  for (const auto& rel : walk_order(project.root())) {
    const std::string content = read_file(project.root() / rel);
    const size_t at = content.find("a needle");
    if (at == std::string::npos) continue;
    // The line number is one more than the newlines before the match. Both this and the cut at the
    // next newline rely on write_many placing at most one needle line in a file.
    const auto line = std::count(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
    const size_t end = content.find('\n', at);
    out.push_back(fmt::format("{}:{}:{}", rel, line, content.substr(at, end - at)));
  }
  return out;
}

// Unlike found, this neither sorts nor adds a marker, so comparing its result checks the order of
// the answer itself.
std::vector<std::string> in_answer_order(const files::SearchResults& results) {
  std::vector<std::string> out;
  for (const auto& m : results.results) out.push_back(fmt::format("{}:{}:{}", m.file_path, m.line_number, m.content));
  return out;
}

TEST(FileSearch, ManyFilesAnswerInWalkOrderAndTheLimitKeepsTheFirstHundred) {
  struct Case {
    int every;  // one file in `every` holds the needle
    bool truncated;
  };
  // Of 720 files, one in 9 gives 80 matches, below the limit of 100; one in 2 gives 360 and every
  // file gives 720, both above it.
  for (const Case& c : {Case{9, false}, Case{2, true}, Case{1, true}}) {
    SCOPED_TRACE(c.every);
    FilesProject project;
    write_many(project, 24, 30, c.every);  // 720 files, several batches of reading
    std::vector<std::string> expected = expected_in_walk_order(project);
    // expected_in_walk_order returns the full list, so the cut to the first hundred is made here.
    if (expected.size() > files::kMaxSearchResults) expected.resize(files::kMaxSearchResults);
    // The tree does not change between rounds, so an order that depends on timing can show up as a
    // difference.
    for (int round = 0; round < 3; ++round) {
      auto results = files::search_project_files(project.service, request("NEEDLE"));
      ASSERT_TRUE(results) << results.error();
      EXPECT_EQ(in_answer_order(*results), expected);
      EXPECT_EQ(results->truncated, c.truncated);
    }
  }
}

TEST(FileSearch, FilesVanishingDuringTheSearchLeaveTheOthersInOrder) {
  FilesProject project;
  write_many(project, 24, 30, 9);
  // Both lists are taken before anything is deleted. There are 80 matches, so the limit of 100
  // cannot hide any.
  const std::vector<std::string> all = expected_in_walk_order(project);
  const std::vector<std::string> order = walk_order(project.root());
  std::atomic<bool> go{false};
  std::jthread remover([&] {
    while (!go.load()) std::this_thread::yield();
    for (auto it = order.rbegin(); it != order.rend(); it += 3) {
      fs::remove(project.root() / *it);
      // Stepping by three from fewer than three remaining elements would move past rend, which is
      // undefined, so the loop stops first. With 720 files it removes 240.
      if (order.rend() - it <= 3) break;
    }
  });
  go.store(true);
  auto results = files::search_project_files(project.service, request("needle"));
  remover.join();
  ASSERT_TRUE(results) << results.error();
  // Every answer is a real match, in the order of the full list; a file gone after the listing sets truncated.
  const std::vector<std::string> got = in_answer_order(*results);
  // This checks that got is a subsequence of all. The index moves only on a hit: for all = A, B, C
  // and got = C, A it ends at 1 rather than 2, so the wrong order is caught. How many matches
  // survive depends on timing, so neither the count nor truncated is asserted.
  size_t at = 0;
  for (const auto& line : all) {
    if (at < got.size() && got[at] == line) ++at;
  }
  EXPECT_EQ(at, got.size()) << "answers out of order or not matches";
  for (const auto& line : got) EXPECT_NE(std::find(all.begin(), all.end(), line), all.end()) << line;
}

// What a walk deciding every entry on one thread with libgit2's ignore lookup answers: "path:line:content" per
// match in walk order (at most 100), then "files N" and "truncated" when set. The matches are the lines holding
// "needle".
std::vector<std::string> one_entry_at_a_time(const fs::path& root, const std::vector<std::string>& names,
                                             const std::string& pattern, bool include_ignored,
                                             const files::SearchLimits& limits) {
  auto rules = git::IgnoreRules::open(root.string());
  if (!rules) return {"error"};
  std::vector<std::string> out;
  bool truncated = false;
  std::uint64_t files = 0, entries = 0;
  std::vector<std::string> stack{""};
  // Leading asterisks are dropped, so "*.log" becomes ".log". Only "*" may consist of asterisks
  // alone: for "***" or an empty pattern find_first_not_of returns npos and substr would throw.
  const std::string suffix = pattern == "*" ? "" : pattern.substr(pattern.find_first_not_of('*'));
  while (!stack.empty()) {
    const std::string folder = stack.back();
    stack.pop_back();
    DIR* dir = ::opendir((root / folder).c_str());
    if (dir == nullptr) {
      truncated = true;
      continue;
    }
    while (true) {
      // The limits are tested before the next entry is read, so reaching one sets truncated even
      // if nothing is left. Clearing the stack ends the outer loop, while break still lets
      // closedir run.
      if (files >= limits.files || entries >= limits.entries) {
        truncated = true;
        stack.clear();
        break;
      }
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) break;
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || files::is_refused_name(names, name)) continue;
      // Counted before the ignore rules are asked, so ignored entries and folders use up the entry
      // limit; refused names do not.
      ++entries;
      const std::string rel = folder.empty() ? name : folder + "/" + name;
      if (!include_ignored) {
        auto ignored = rules->is_ignored(rel);
        if (!ignored) truncated = true;
        if (!ignored || *ignored) continue;
      }
      // An ignored folder has already been skipped above, so nothing below it is visited, not even
      // a tracked file.
      if (entry->d_type == DT_DIR) stack.push_back(rel);
      if (entry->d_type != DT_REG || !name.ends_with(suffix)) continue;
      // Counted before the extension check: a .png file is part of the "files N" total although it
      // is not read.
      ++files;
      if (files::has_binary_extension(name)) continue;
      const std::string content = read_file(root / rel);
      size_t at = 0;
      for (int line = 1; at < content.size(); ++line) {
        const size_t end = content.find('\n', at);
        const std::string text = content.substr(at, end - at);
        if (text.find("needle") != std::string::npos) out.push_back(fmt::format("{}:{}:{}", rel, line, text));
        // Each file this test writes ends with a newline, so end is found and the last step
        // reaches content.size(), which ends the loop.
        at = end + 1;
        if (out.size() >= files::kMaxSearchResults) {
          truncated = true;
          stack.clear();
          break;
        }
      }
      // The break above leaves only the loop over lines; this one leaves the folder as well,
      // before another entry is counted.
      if (out.size() >= files::kMaxSearchResults) break;
    }
    ::closedir(dir);
  }
  out.push_back(fmt::format("files {}", files));
  if (truncated) out.push_back("truncated");
  return out;
}

TEST(FileSearch, IgnoreDecisionsOnEveryProcessorAnswerAsOneEntryAtATime) {
  FilesProject project;
  // Ignore rules of every source: nested files with negations, info/exclude, core.excludesFile.
  project.write(".gitignore", "*.log\n!keep.log\nbuild/\nnested/**/skip-*.txt\n");
  project.write("nested/.gitignore", "!*.log\nsecret/\n");
  project.write("nested/deeper/.gitignore", "*.txt\n!important.txt\n");
  project.write(".git/info/exclude", "*.tmp\n");
  // The excludes file lies beside the project, not in it, so the walk does not meet it.
  const fs::path excludes = project.root().parent_path() / (project.root().filename().string() + "-excludes");
  write_file(excludes, "*.bak\n");
  project.repo.git({"config", "core.excludesFile", excludes.string()});
  // An ignored folder holding a tracked file, and untracked files in ignored folders.
  project.write("build/tracked.txt", "needle tracked in build\n");
  project.write("build/out/untracked.txt", "needle untracked in build\n");
  // Needs -f, because git refuses to add a path that the build/ rule ignores.
  project.repo.git({"add", "-f", "build/tracked.txt"});
  project.write("nested/secret/hidden.txt", "needle hidden\n");
  project.write("nested/deeper/important.txt", "needle important\n");
  project.write("nested/deeper/plain.txt", "needle plain\n");
  project.write("nested/deeper/more/skip-1.txt", "needle skipped\n");
  // Enough entries for several batches, ignored and kept ones interleaved.
  for (int f = 0; f < 6; ++f) {
    const std::string folder = f % 2 == 0 ? fmt::format("nested/n{}", f) : fmt::format("top{}", f);
    for (int i = 0; i < 40; ++i) {
      for (const char* extension : {".txt", ".log", ".tmp", ".bak", ".png"}) {
        const std::string rel = fmt::format("{}/f{}{}", folder, i, extension);
        project.write(rel, fmt::format("line one\n{} in {}\n", i % 10 == 0 ? "needle" : "hay", rel));
      }
      project.write(fmt::format("{}/skip-{}.txt", folder, i), "needle skip\n");
    }
    project.write(folder + "/keep.log", "needle keep\n");
  }
  ASSERT_EQ(::symlink("keep.log", (project.root() / "top1/link.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((project.root() / "top3/pipe.txt").c_str(), 0644), 0);

  struct Case {
    const char* pattern;
    bool include_ignored;
    files::SearchLimits limits;
  };
  const std::vector<Case> cases{
      {"*", false, {}},
      {"*", true, {}},
      {".txt", false, {}},
      {"*", false, {.files = 1}},
      {"*", false, {.files = 37}},
      {"*", false, {.files = 300}},
      {"*", true, {.files = 300}},
      {".log", false, {.files = 5}},
      {"*", false, {.entries = 1}},
      {"*", false, {.entries = 700}},
  };
  const auto names = project.service.forbidden_names();
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} ignored {} files {} entries {}", c.pattern, c.include_ignored, c.limits.files,
                             c.limits.entries));
    const auto expected = one_entry_at_a_time(project.root(), names, c.pattern, c.include_ignored, c.limits);
    // A failed open gives the single line "error", and this stops the case before such a list is
    // used as the expectation.
    ASSERT_GT(expected.size(), 1u);
    for (int round = 0; round < 3; ++round) {
      auto results = files::search_tree(project.root(), "needle", c.pattern, false, c.include_ignored, names, c.limits);
      ASSERT_TRUE(results) << results.error();
      std::vector<std::string> got = in_answer_order(*results);
      got.push_back(fmt::format("files {}", results->files_examined));
      if (results->truncated) got.push_back("truncated");
      EXPECT_EQ(got, expected);
    }
  }
}

// As the user nobody, in a fresh copy of the test program: a search over many files, some of them unreadable.
RUVO_TEST_HELPER(search_many_as_nobody) {
  const char* root = std::getenv("RUVO_HELPER_TREE");
  if (root == nullptr) return 2;
  // The order matters: once setuid has given up root, the process may no longer change its groups
  // or group id. Each failing step of the helper has its own exit code, which the parent shows.
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
  files::FileService service(files::default_refused_names());
  service.set_project_root(root);
  auto results = files::search_project_files(service, {"needle", std::nullopt, false, true});
  if (!results) return 4;
  std::string out = results->truncated ? "truncated\n" : "complete\n";
  for (const auto& m : results->results) out += fmt::format("{}:{}:{}\n", m.file_path, m.line_number, m.content);
  std::fputs(out.c_str(), stdout);
  return 0;
}

TEST(FileSearch, UnreadableFilesAmongManyAreSkippedAndTheRestKeepTheirOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  FilesProject project;
  // 360 files with a needle in every fifth give 72 matches, so truncated can come only from the
  // unreadable files, not from the limit.
  write_many(project, 12, 30, 5);
  const std::vector<std::string> order = walk_order(project.root());
  std::vector<std::string> locked;
  // Every 37th file of the walk is locked, 10 of 360, spread over the whole order and chosen
  // whether or not it holds a needle.
  for (size_t i = 0; i < order.size(); i += 37) locked.push_back(order[i]);
  std::string expected = "truncated\n";
  for (const auto& line : expected_in_walk_order(project)) {
    const std::string rel = line.substr(0, line.find(':'));
    if (std::find(locked.begin(), locked.end(), rel) == locked.end()) expected += line + "\n";
  }
  for (const auto& rel : locked) fs::permissions(project.root() / rel, fs::perms(0600));
  // The tree's folders must be open to nobody.
  for (fs::path dir = project.root(); dir != dir.root_path(); dir = dir.parent_path()) {
    // Reaching the project needs execute permission on every folder above it, so the loop climbs
    // to just below the file system root and adds only what is missing.
    if ((fs::status(dir).permissions() & fs::perms::others_exec) == fs::perms::none) {
      fs::permissions(dir, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(project.root())) {
    // Folders need read permission to be listed and execute permission to open what is in them.
    // Locked files are left at 0600, which shuts out the helper's user.
    if (entry.is_directory()) fs::permissions(entry.path(), fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    else if (std::find(locked.begin(), locked.end(), fs::relative(entry.path(), project.root()).string()) == locked.end())
      fs::permissions(entry.path(), fs::perms::others_read, fs::perm_options::add);
  }
  platform::ProcessOptions options;
  options.env_set = {{"RUVO_HELPER_TREE", project.root().string()}};
  const auto helper = run_helper("search_many_as_nobody", options);
  ASSERT_EQ(helper.status, 0) << helper.err;
  // Fewer than 100 matches in all: every readable match, in walk order.
  EXPECT_EQ(helper.out, expected);
}

}  // namespace
}  // namespace ruvo::testing
