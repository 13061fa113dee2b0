// Searching the text of project files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/core.h>

#include "files/file_search.hpp"
#include "files_test_support.hpp"

namespace ruvo::testing {
namespace {

using namespace std::string_literals;

files::SearchRequest request(std::string query, std::optional<std::string> pattern = std::nullopt,
                             bool case_sensitive = false, bool include_ignored = false) {
  return {std::move(query), std::move(pattern), case_sensitive, include_ignored};
}

// "path:line:content" per match, then "truncated" when set.
std::vector<std::string> found(const files::FileService& service, const files::SearchRequest& req) {
  auto results = files::search_project_files(service, req);
  if (!results) return {"error: " + results.error()};
  std::vector<std::string> out;
  for (const auto& m : results->results) out.push_back(fmt::format("{}:{}:{}", m.file_path, m.line_number, m.content));
  std::sort(out.begin(), out.end());  // the walk's order is the file system's
  if (results->truncated) out.push_back("truncated");
  return out;
}

using Lines = std::vector<std::string>;

TEST(FileSearch, QueriesAndPatternsAreCheckedFirst) {
  files::FileService none(files::default_refused_names());
  EXPECT_EQ(found(none, request("x")), Lines{"error: No project loaded"});
  FilesProject project;
  EXPECT_EQ(found(project.service, request(" \t\u3000 ")), Lines{"error: Search query must not be empty"});
  EXPECT_EQ(found(project.service, request(std::string(4097, 'q'))), Lines{"error: Search query must be at most 4096 bytes"});
  EXPECT_EQ(found(project.service, request("  " + std::string(4096, 'q') + "  ")), Lines{});
  EXPECT_EQ(found(project.service, request("x", std::string(257, 's'))), Lines{"error: File suffix must be at most 256 bytes"});
  EXPECT_EQ(found(project.service, request("x", " " + std::string(256, 's') + " ")), Lines{});
}

TEST(FileSearch, CaseFoldsTheWholeOfUnicodeUnlessAskedNotTo) {
  FilesProject project;
  project.write("a.txt", "foo one\nFOO two\nFoo three\nnothing\n");
  project.write("greek.txt", "ΣΟΦΊΑ here\nσοφία there\n");
  EXPECT_EQ(found(project.service, request("Foo")),
            (Lines{"a.txt:1:foo one", "a.txt:2:FOO two", "a.txt:3:Foo three"}));
  EXPECT_EQ(found(project.service, request("Foo", {}, true)), Lines{"a.txt:3:Foo three"});
  EXPECT_EQ(found(project.service, request("  Foo  ", {}, true)), Lines{"a.txt:3:Foo three"});
  EXPECT_EQ(found(project.service, request("Σοφία")), (Lines{"greek.txt:1:ΣΟΦΊΑ here", "greek.txt:2:σοφία there"}));
  EXPECT_EQ(found(project.service, request("ΣΟΦΊΑ", {}, true)), Lines{"greek.txt:1:ΣΟΦΊΑ here"});
}

TEST(FileSearch, SuffixPatternsTestTheFileName) {
  FilesProject project;
  for (const char* name : {"main.rs", "src/lib.rs", "colors", "notes.txt", "MAIN.RS", "rs/inside.txt"}) {
    project.write(name, "needle\n");
  }
  const Lines rust{"main.rs:1:needle", "src/lib.rs:1:needle"};
  EXPECT_EQ(found(project.service, request("needle", "*.rs")), rust);
  EXPECT_EQ(found(project.service, request("needle", ".rs")), rust);
  EXPECT_EQ(found(project.service, request("needle", " rs ")), (Lines{"colors:1:needle", "main.rs:1:needle", "src/lib.rs:1:needle"}));
  for (std::optional<std::string> every : {std::optional<std::string>("*"), std::optional<std::string>("***"),
                                           std::optional<std::string>("  "), std::optional<std::string>()}) {
    EXPECT_EQ(found(project.service, request("needle", every)).size(), 6u) << every.value_or("null");
  }
}

TEST(FileSearch, IgnoredFilesOnlyWhenAskedRefusedFoldersAndLinksNever) {
  FilesProject project;
  project.write(".gitignore", "generated/\n*.log\n");
  project.write("kept.txt", "needle\n");
  project.write("app.log", "needle\n");
  project.write("generated/out.txt", "needle\n");
  project.write("target/debug.txt", "needle\n");
  project.write("web/Node_Modules/pkg.js", "needle\n");
  TempDir outside;
  write_file(outside / "far.txt", "needle\n");
  ASSERT_EQ(::symlink(outside.path().c_str(), (project.root() / "away").c_str()), 0);
  ASSERT_EQ(::symlink("kept.txt", (project.root() / "kept-link.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((project.root() / "pipe.txt").c_str(), 0644), 0);

  EXPECT_EQ(found(project.service, request("needle")), Lines{"kept.txt:1:needle"});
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
  const std::string long_line = std::string(300, 'a') + "needle" + std::string(294, 'b');
  project.write("a.txt", "\tvalue = 1\r\n" + long_line + "\n  \u00e9" + std::string(599, 'z') + " needle\u3000\n");
  auto results = files::search_project_files(project.service, request("value"));
  ASSERT_TRUE(results) << results.error();
  ASSERT_EQ(results->results.size(), 1u);
  EXPECT_EQ(results->results[0].content, "value = 1");
  EXPECT_EQ(results->results[0].line_number, 1u);
  EXPECT_EQ(files::to_json(*results).dump(),
            R"({"results":[{"file_path":"a.txt","line_number":1,"content":"value = 1","match_type":"content"}],"truncated":false})");

  auto cut = files::search_project_files(project.service, request("needle"));
  ASSERT_TRUE(cut) << cut.error();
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
  EXPECT_TRUE(results->truncated);
  EXPECT_EQ(results->results.back().line_number, 100u);

  project.write("a.txt", hundred.substr(6));
  auto fewer = files::search_project_files(project.service, request("match"));
  EXPECT_EQ(fewer->results.size(), 99u);
  EXPECT_FALSE(fewer->truncated);
}

TEST(FileSearch, UnreadableLinesAndOversizedFilesSetTruncated) {
  FilesProject project;
  // Line 2 is not UTF-8 and is never tested; the others still are, in either case mode.
  project.write("mixed.txt", "needle one\nneedle \xff two\nNEEDLE three\n");
  for (bool case_sensitive : {false, true}) {
    auto results = files::search_project_files(project.service, request("needle", {}, case_sensitive));
    ASSERT_TRUE(results) << results.error();
    EXPECT_TRUE(results->truncated);
    EXPECT_EQ(results->results.size(), case_sensitive ? 1u : 2u);
    EXPECT_EQ(results->results.back().line_number, case_sensitive ? 1u : 3u);
  }
  fs::remove(project.root() / "mixed.txt");

  // A NUL after the first 8192 bytes leaves the file text.
  std::string late_nul(8192, 'a');
  late_nul += "\0 needle\n"s;
  project.write("late.txt", late_nul);
  EXPECT_EQ(found(project.service, request("needle")), Lines{"late.txt:1:" + std::string(500, 'a') + "\u2026"});
  project.write("late.txt", std::string(8191, 'a') + "\0 needle\n"s);
  EXPECT_EQ(found(project.service, request("needle")), Lines{});
  fs::remove(project.root() / "late.txt");
  project.write("x.png", "needle\n");
  EXPECT_EQ(found(project.service, request("needle")), Lines{});
  fs::remove(project.root() / "x.png");

  // 8 MiB are searched; the line that crosses the budget and everything after it are not.
  std::string big;
  const std::string line = std::string(1023, 'x') + "\n";
  while (big.size() + line.size() <= files::kMaxFileBytes - 1024) big += line;
  big += "needle early\n";
  big += std::string(2048, 'y') + " needle crossing\nneedle late\n";
  project.write("big.txt", big);
  auto results = files::search_project_files(project.service, request("needle"));
  ASSERT_TRUE(results) << results.error();
  ASSERT_EQ(results->results.size(), 1u);
  EXPECT_EQ(results->results[0].content, "needle early");
  EXPECT_TRUE(results->truncated);
}

}  // namespace
}  // namespace ruvo::testing
