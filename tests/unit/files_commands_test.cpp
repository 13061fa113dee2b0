// The file commands through the dispatcher, and the file engine as a user who may not read everything.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "files/file_search.hpp"
#include "files/project_analysis.hpp"
#include "files/project_files.hpp"
#include "support/files_test_support.hpp"
#include "open_project_fixture.hpp"
#include "platform/process.hpp"
#include "support/helper_process.hpp"

namespace ruvo::testing {
namespace {

// The file root as the project session sets it, for as long as the object lives.
class FileRoot {
 public:
  // The root lives in the app state that the dispatcher's commands share, so a test needs this
  // object alive around its file calls. fs::canonical resolves symlinks and throws if the folder
  // does not exist.
  explicit FileRoot(const fs::path& root) { shared_app_state()->file_service->set_project_root(fs::canonical(root)); }
  // Clears the root instead of putting an earlier one back, so of two nested objects the inner one
  // would leave the outer without a root.
  ~FileRoot() { shared_app_state()->file_service->clear_project_root(); }
};

// No FileRoot is made here, so a call with the open project's identity gets past the guard and
// stops at the missing root. The bare dispatcher sends no identity and is turned away with a
// different message, which tells the two checks apart.
TEST(FileCommands, NeedTheGuardAndAProject) {
  TestRepo repo;
  OpenProject project(repo);
  // The arguments are complete and well typed, so neither refusal can be put down to them.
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
  // write_file ran twice in the loop, once per refusal, and neither run may have left its file
  // behind.
  EXPECT_FALSE(fs::exists(repo.path() / "a.txt"));
}

// a.txt does not exist during the refused calls, so an argument message instead of a file error
// shows that the arguments are checked first. Only the start of each message is compared: a
// negative count, a number sent as text and a missing key may each end differently.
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
  // Null must act like an absent key: the whole file comes back, with no type error of the kind
  // "2" caused above.
  auto read = project.call("read_file", {{"path", "a.txt"}, {"maxLines", nullptr}, {"startLine", nullptr}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["content"], "one\n");
}

TEST(FileCommands, AWrittenFileIsSeenByEveryOtherCommand) {
  TestRepo repo;
  OpenProject project(repo);
  FileRoot root(repo.path());
  // Nothing has made src yet, so the write has to create the parent folder too.
  ASSERT_EQ(outcome(project.call("write_file", {{"path", "src/app.py"}, {"content", "print('Needle')\n"}})), "ok");

  auto listed = project.call("list_files", {{"directory", "src"}});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["path"], "src/app.py");
  EXPECT_EQ((*listed)[0]["language"], "Python");

  auto read = project.call("read_file", {{"path", "src/app.py"}});
  ASSERT_TRUE(read) << read.error();
  // Comparing the dumped text fixes the key order and the exact set of keys as well as the values.
  // The single line ends in a newline, which adds no second line to the count.
  EXPECT_EQ(read->dump(), R"j({"path":"src/app.py","content":"print('Needle')\n","language":"Python","line_count":1,)j"
                          R"j("is_binary":false,"truncated":false})j");

  // The lower-case query has to find "Needle" because caseSensitive is false, while the null
  // filePattern leaves the search unrestricted.
  auto found = project.call("search_files", {{"query", "needle"}, {"filePattern", nullptr}, {"caseSensitive", false},
                                             {"includeIgnored", false}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->dump(), R"j({"results":[{"file_path":"src/app.py","line_number":1,"content":"print('Needle')",)j"
                           R"j("match_type":"content"}],"truncated":false})j");

  auto analysis = project.call("analyze_project", Json::object());
  ASSERT_TRUE(analysis) << analysis.error();
  // One file in total means the repository's own .git content is not counted.
  EXPECT_EQ((*analysis)["total_files"], 1);
  EXPECT_EQ((*analysis)["entry_points"], Json::array({"src/app.py"}));
  EXPECT_EQ((*analysis)["languages"], Json({{"Python", 1}}));
}

// As the user nobody (tests run as root, which reads everything), in a fresh copy of the test program: what the
// engine makes of files and folders it may not read, one finding per line.
RUVO_TEST_HELPER(files_as_nobody) {
  const char* base_text = std::getenv("RUVO_HELPER_TREE");
  if (base_text == nullptr) return 2;
  // The order matters: once setuid has given up root, the process may no longer change its groups.
  // Supplementary groups left in place could still grant access that the test expects to be
  // denied.
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
  const fs::path base = base_text;
  std::string out = fmt::format("uid {}\n", ::getuid());

  files::FileService files_case(files::default_refused_names());
  files_case.set_project_root(base / "files");
  auto read = files::read_project_file(files_case, "secret.txt", {}, {});
  out += "read: " + (read ? files::to_json(*read).dump() : read.error()) + "\n";
  auto analysis = files::analyze_project(files_case);
  out += "analysis: " + (analysis ? files::to_json(*analysis).dump() : analysis.error()) + "\n";
  auto found = files::search_project_files(files_case, {"needle", std::nullopt, false, true});
  out += "search: " + (found ? files::to_json(*found).dump() : found.error()) + "\n";

  // A second tree with its own service, because the locked folder makes the whole analysis fail
  // and would hide the per-file findings of the first tree.
  files::FileService folder_case(files::default_refused_names());
  folder_case.set_project_root(base / "folders");
  auto failed = files::analyze_project(folder_case);
  out += "analysis: " + (failed ? files::to_json(*failed).dump() : failed.error()) + "\n";
  auto listed = files::list_project_files(folder_case, "locked");
  out += "list: " + (listed ? std::string("listed") : listed.error()) + "\n";
  auto partial = files::search_project_files(folder_case, {"needle", std::nullopt, false, true});
  out += "search: " + (partial ? files::to_json(*partial).dump() : partial.error()) + "\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

TEST(FilesAsAnotherUser, UnreadableFilesAndFoldersAreSkippedOrReported) {
  // Without root the helper could not change user and would return 3.
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  TempDir sandbox;
  const fs::path base = fs::canonical(sandbox.path());
  write_file(base / "files/open.txt", "needle\n");
  write_file(base / "files/secret.txt", "needle\n");
  write_file(base / "folders/open/open.txt", "needle\n");
  write_file(base / "folders/locked/hidden.txt", "needle\n");
  // The modes are set explicitly so that neither the umask nor the sandbox's own mode decides the
  // result. The empty name stands for the base folder itself, which the other user must be able to
  // pass through to reach either tree.
  for (const char* folder : {"", "files", "folders", "folders/open"}) fs::permissions(base / folder, fs::perms(0755));
  // The other user can still see this name in its folder but cannot open it, hence two files but
  // only one line in the expected analysis.
  fs::permissions(base / "files/secret.txt", fs::perms(0600));
  fs::permissions(base / "folders/locked", fs::perms(0700));

  platform::ProcessOptions options;
  options.env_set = {{"RUVO_HELPER_TREE", base.string()}};
  // Dropping root cannot be undone, so it happens in a separate process and the test process keeps
  // its rights.
  const auto helper = run_helper("files_as_nobody", options);
  // A status of 2 means the tree variable was missing and 3 that the user change failed; both
  // return before anything is printed.
  EXPECT_EQ(helper.status, 0) << helper.err;
  // An unreadable file: binary when read, counted without lines when analysed, a partial search.
  // An unreadable folder: the analysis and its listing fail, a search goes on without it.
  EXPECT_EQ(helper.out,
            "uid 65534\n"
            R"(read: {"path":"secret.txt","content":"[Binary file]","language":"binary","line_count":0,"is_binary":true,"truncated":false})"
            "\n"
            R"(analysis: {"total_files":2,"total_directories":0,"total_lines":1,"languages":{},"entry_points":[],)"
            R"("config_files":[],"largest_files":[["open.txt",1]],"truncated":false})"
            "\n"
            R"(search: {"results":[{"file_path":"open.txt","line_number":1,"content":"needle","match_type":"content"}],"truncated":true})"
            "\n"
            "analysis: Analysis error: Permission denied (os error 13)\n"
            "list: Failed to read directory: Permission denied (os error 13)\n"
            R"(search: {"results":[{"file_path":"open/open.txt","line_number":1,"content":"needle","match_type":"content"}],"truncated":true})"
            "\n");
}

}  // namespace
}  // namespace ruvo::testing
