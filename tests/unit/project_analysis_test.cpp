// The project summary: counts, languages, notable files and the longest text files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <fmt/core.h>

#include "files/project_analysis.hpp"
#include "support/files_test_support.hpp"

namespace ruvo::testing {
namespace {

TEST(ProjectAnalysis, AnEmptyReadmeAlone) {
  FilesProject project;
  project.write("README.md", "");
  auto analysis = files::analyze_project(project.service);
  ASSERT_TRUE(analysis) << analysis.error();
  EXPECT_EQ(files::to_json(*analysis).dump(),
            R"({"total_files":1,"total_directories":0,"total_lines":0,"languages":{"Markdown":1},"entry_points":[],)"
            R"("config_files":["README.md"],"largest_files":[["README.md",0]],"truncated":false})");

  files::FileService none(files::default_refused_names());
  EXPECT_EQ(files::analyze_project(none).error(), "No project loaded");
}

TEST(ProjectAnalysis, CountsFoldersLanguagesAndNotableNames) {
  using namespace std::string_literals;
  FilesProject project;
  project.write(".env", "A=1\nB=2");                  // last line without a line feed counts
  project.write("src/main.rs", "\n");                 // a single line feed is one line
  project.write("Makefile", "all:\n\ttrue\n");        // an entry point and a configuration file
  project.write(".github/workflows/ci.yml", "on: push\n");
  project.write("Build/skipped.rs", "x\n");           // refused, in any case
  project.write("web/node_modules/x.js", "x\n");
  project.write("logo.png", std::string(100, '\n'));  // binary by name: counted as a file, no lines
  project.write("data.txt", "a\0b\n"s);               // binary by content
  fs::create_directories(project.root() / "empty");
  ASSERT_EQ(::symlink("src/main.rs", (project.root() / "link.rs").c_str()), 0);
  ASSERT_EQ(::mkfifo((project.root() / "pipe.txt").c_str(), 0644), 0);
  project.write(".gitignore", "data.txt\n");          // ignored files are counted

  auto analysis = files::analyze_project(project.service);
  ASSERT_TRUE(analysis) << analysis.error();
  EXPECT_EQ(analysis->total_files, 7u);
  EXPECT_EQ(analysis->total_directories, 5u);  // src, .github, .github/workflows, empty, web
  EXPECT_EQ(analysis->total_lines, 2u + 1u + 2u + 1u + 1u);
  std::map<std::string, std::uint64_t> languages(analysis->languages.begin(), analysis->languages.end());
  EXPECT_EQ(languages, (std::map<std::string, std::uint64_t>{{"Rust", 1}, {"YAML", 1}}));
  std::vector<std::string> entry_points = analysis->entry_points;
  std::sort(entry_points.begin(), entry_points.end());
  EXPECT_EQ(entry_points, (std::vector<std::string>{"Makefile", "src/main.rs"}));
  std::vector<std::string> config = analysis->config_files;
  std::sort(config.begin(), config.end());
  EXPECT_EQ(config, (std::vector<std::string>{".env", ".gitignore", "Makefile"}));  // the .github folder is not a file
  EXPECT_FALSE(analysis->truncated);
}

TEST(ProjectAnalysis, KeepsTheTenLongestInTheOrderMet) {
  FilesProject project;
  for (int lines = 1; lines <= 12; ++lines) project.write(fmt::format("f{:02}.txt", lines), numbered_lines(lines));
  auto analysis = files::analyze_project(project.service);
  ASSERT_TRUE(analysis) << analysis.error();
  ASSERT_EQ(analysis->largest_files.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(analysis->largest_files[i], std::make_pair(fmt::format("f{:02}.txt", 12 - i), std::uint64_t(12 - i)));
  }
  EXPECT_EQ(analysis->total_lines, 78u);

  // Of equal lengths the file met first stays first: one folder, read in the file system's order.
  FilesProject ties;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) ties.write(std::string("d/") + name, "x\n");
  auto equal = files::analyze_project(ties.service);
  ASSERT_TRUE(equal) << equal.error();
  std::vector<std::string> met;
  for (const auto& [path, lines] : equal->largest_files) met.push_back(path);
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(ties.root() / "d")) listed.push_back("d/" + entry.path().filename().string());
  EXPECT_EQ(met, listed);
}

TEST(ProjectAnalysis, FilesOverTheirBudgetSetTruncatedAndAddNoLines) {
  FilesProject project;
  project.write("small.txt", "one\ntwo\n");
  project.write("medium.txt", numbered_lines(30000));  // several reads, within its budget
  project.write("huge.rs", std::string(9 * 1024 * 1024, '\n'));
  auto analysis = files::analyze_project(project.service);
  ASSERT_TRUE(analysis) << analysis.error();
  EXPECT_EQ(analysis->total_files, 3u);
  EXPECT_EQ(analysis->total_lines, 30002u);
  EXPECT_EQ(analysis->languages, (std::vector<std::pair<std::string, std::uint64_t>>{{"Rust", 1}}));
  EXPECT_EQ(analysis->largest_files,
            (std::vector<std::pair<std::string, std::uint64_t>>{{"medium.txt", 30000}, {"small.txt", 2}}));
  EXPECT_TRUE(analysis->truncated);
}

}  // namespace
}  // namespace ruvo::testing
