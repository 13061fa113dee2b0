// The file commands through the dispatcher, and the file engine as a user who may not read everything.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "files/file_search.hpp"
#include "files/project_analysis.hpp"
#include "files/project_files.hpp"
#include "files_test_support.hpp"
#include "open_project_fixture.hpp"
#include "platform/process.hpp"

namespace ruvo::testing {
namespace {

// The file root as the project session sets it, for as long as the object lives.
class FileRoot {
 public:
  explicit FileRoot(const fs::path& root) { shared_app_state()->file_service->set_project_root(fs::canonical(root)); }
  ~FileRoot() { shared_app_state()->file_service->clear_project_root(); }
};

TEST(FileCommands, NeedTheGuardAndAProject) {
  TestRepo repo;
  OpenProject project(repo);
  const std::pair<const char*, Json> calls[] = {
      {"list_files", {{"directory", ""}}},
      {"read_file", {{"path", "a.txt"}}},
      {"write_file", {{"path", "a.txt"}, {"content", "x"}}},
      {"search_files", {{"query", "x"}, {"caseSensitive", false}, {"includeIgnored", false}}},
      {"analyze_project", Json::object()},
  };
  commands::Dispatcher dispatcher(shared_app_state());
  for (const auto& [name, args] : calls) {
    EXPECT_EQ(outcome(project.call(name, args)), "No project loaded") << name;
    EXPECT_EQ(outcome(dispatcher.invoke(name, args)), "Repository identity is required for this operation") << name;
  }
  EXPECT_FALSE(fs::exists(repo.path() / "a.txt"));
}

TEST(FileCommands, ArgumentsAreCheckedBeforeAnyWork) {
  TestRepo repo;
  OpenProject project(repo);
  FileRoot root(repo.path());
  const std::pair<Json, const char*> cases[] = {
      {{{"path", "a.txt"}, {"maxLines", -1}}, "invalid args `maxLines` for command `read_file`"},
      {{{"path", "a.txt"}, {"startLine", "2"}}, "invalid args `startLine` for command `read_file`"},
      {{{"maxLines", 5}}, "invalid args `path` for command `read_file`"},
  };
  for (const auto& [args, prefix] : cases) {
    EXPECT_TRUE(outcome(project.call("read_file", args)).starts_with(prefix)) << outcome(project.call("read_file", args));
  }
  EXPECT_TRUE(outcome(project.call("search_files", {{"query", "x"}, {"includeIgnored", false}}))
                  .starts_with("invalid args `caseSensitive` for command `search_files`"));
  EXPECT_TRUE(outcome(project.call("write_file", {{"path", "a.txt"}})).starts_with("invalid args `content`"));
  EXPECT_FALSE(fs::exists(repo.path() / "a.txt"));
  // Optional keys may be null.
  repo.write("a.txt", "one\n");
  auto read = project.call("read_file", {{"path", "a.txt"}, {"maxLines", nullptr}, {"startLine", nullptr}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["content"], "one\n");
}

TEST(FileCommands, AWrittenFileIsSeenByEveryOtherCommand) {
  TestRepo repo;
  OpenProject project(repo);
  FileRoot root(repo.path());
  ASSERT_EQ(outcome(project.call("write_file", {{"path", "src/app.py"}, {"content", "print('Needle')\n"}})), "ok");

  auto listed = project.call("list_files", {{"directory", "src"}});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["path"], "src/app.py");
  EXPECT_EQ((*listed)[0]["language"], "Python");

  auto read = project.call("read_file", {{"path", "src/app.py"}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->dump(), R"j({"path":"src/app.py","content":"print('Needle')\n","language":"Python","line_count":1,)j"
                          R"j("is_binary":false,"truncated":false})j");

  auto found = project.call("search_files", {{"query", "needle"}, {"filePattern", nullptr}, {"caseSensitive", false},
                                             {"includeIgnored", false}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->dump(), R"j({"results":[{"file_path":"src/app.py","line_number":1,"content":"print('Needle')",)j"
                           R"j("match_type":"content"}],"truncated":false})j");

  auto analysis = project.call("analyze_project", Json::object());
  ASSERT_TRUE(analysis) << analysis.error();
  EXPECT_EQ((*analysis)["total_files"], 1);
  EXPECT_EQ((*analysis)["entry_points"], Json::array({"src/app.py"}));
  EXPECT_EQ((*analysis)["languages"], Json({{"Python", 1}}));
}

// Runs as the parent (as root) and again, in a child process, as the user nobody: the child does the checks.
constexpr const char* kChildRootVariable = "RUVO_TEST_UNREADABLE_TREE";

void check_as_unprivileged_user(const fs::path& base) {
  ASSERT_NE(::geteuid(), 0u) << "the child must not run as root";
  files::FileService files_case(files::default_refused_names());
  files_case.set_project_root(base / "files");
  // A file that cannot be opened reads as binary, is counted without lines, and makes a search partial.
  auto read = files::read_project_file(files_case, "secret.txt", {}, {});
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->is_binary);
  EXPECT_EQ(read->content, "[Binary file]");
  auto analysis = files::analyze_project(files_case);
  ASSERT_TRUE(analysis) << analysis.error();
  EXPECT_EQ(analysis->total_files, 2u);
  EXPECT_EQ(analysis->total_lines, 1u);
  EXPECT_FALSE(analysis->truncated);
  auto found = files::search_project_files(files_case, {"needle", std::nullopt, false, true});
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->results.size(), 1u);
  EXPECT_EQ(found->results[0].file_path, "open.txt");
  EXPECT_TRUE(found->truncated);

  // A folder that cannot be read fails the analysis and the listing, and makes a search partial.
  files::FileService folder_case(files::default_refused_names());
  folder_case.set_project_root(base / "folders");
  EXPECT_EQ(files::analyze_project(folder_case).error(), "Analysis error: Permission denied (os error 13)");
  EXPECT_EQ(files::list_project_files(folder_case, "locked").error(),
            "Failed to read directory: Permission denied (os error 13)");
  auto partial = files::search_project_files(folder_case, {"needle", std::nullopt, false, true});
  ASSERT_TRUE(partial) << partial.error();
  ASSERT_EQ(partial->results.size(), 1u);
  EXPECT_EQ(partial->results[0].file_path, "open/open.txt");
  EXPECT_TRUE(partial->truncated);
}

TEST(FilesAsAnotherUser, UnreadableFilesAndFoldersAreSkippedOrReported) {
  if (const char* base = std::getenv(kChildRootVariable)) {
    check_as_unprivileged_user(base);
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";

  TempDir sandbox;
  const fs::path base = fs::canonical(sandbox.path());
  write_file(base / "files/open.txt", "needle\n");
  write_file(base / "files/secret.txt", "needle\n");
  write_file(base / "folders/open/open.txt", "needle\n");
  write_file(base / "folders/locked/hidden.txt", "needle\n");
  for (const char* folder : {"", "files", "folders", "folders/open"}) fs::permissions(base / folder, fs::perms(0755));
  fs::permissions(base / "files/secret.txt", fs::perms(0600));
  fs::permissions(base / "folders/locked", fs::perms(0700));

  char self[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  platform::ProcessOptions child;
  child.program = "/usr/bin/setpriv";
  child.args = {"--reuid=65534", "--regid=65534", "--clear-groups", self,
                "--gtest_filter=FilesAsAnotherUser.UnreadableFilesAndFoldersAreSkippedOrReported"};
  child.env_set = {{kChildRootVariable, base.string()}};
  auto ran = platform::run_process(child);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(ran->status.success()) << ran->out << ran->err;
  EXPECT_NE(ran->out.find("[  PASSED  ] 1 test."), std::string::npos) << ran->out << ran->err;
}

}  // namespace
}  // namespace ruvo::testing
