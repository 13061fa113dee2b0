// The hunk and line commands as the page calls them: hunks sent back as JSON exactly as the diff gave them, the
// selection each command builds, the guard, and argument errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "git/git_manager.hpp"
#include "support/test_env.hpp"

#include <filesystem>
#include <functional>

namespace ruvo::git {
namespace {

using ruvo::testing::TestRepo;
using ::testing::StartsWith;
namespace fs = std::filesystem;
namespace testing = ruvo::testing;

class HunkCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("f.txt", "a\nb\nc\n");
    repo.commit_all("base");
    auto opened = state->git_manager->value.open_repository(repo.path().string());
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
  }

  // The one hunk of a file as the page receives it from get_working_diff.
  Json only_hunk(const std::string& path, bool staged) const {
    auto files = dispatcher.invoke("get_working_diff",
                                   Json{{"staged", staged}, {"path", path}, {"expectedRepo", repo.path().string()}});
    EXPECT_TRUE(files.has_value()) << files.error();
    if (!files || files->size() != 1 || (*files)[0]["hunks"].size() != 1) {
      ADD_FAILURE() << "expected one hunk of " << path;
      return Json::object();
    }
    return (*files)[0]["hunks"][0];
  }
  // Position of the changed line with this content, as the page counts it.
  size_t line_of(const Json& hunk, const std::string& content) const {
    const auto& lines = hunk["lines"];
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i]["line_type"] != "context" && lines[i]["content"] == content) return i;
    }
    ADD_FAILURE() << "no changed line " << content;
    return 0;
  }
  Json args(const std::string& path, const Json& hunk) const {
    return Json{{"path", path}, {"hunk", hunk}, {"expectedRepo", repo.path().string()}};
  }
  std::string call(const std::string& command, const Json& arguments) const {
    auto result = dispatcher.invoke(command, arguments);
    if (!result) return result.error();
    return result->dump();
  }
  std::string indexed(const std::string& path) const { return repo.git({"show", ":" + path}); }

  TestRepo repo;
  std::shared_ptr<app::AppState> state = app::AppState::create();
  commands::Dispatcher dispatcher{state};
};

TEST_F(HunkCommands, StageUnstageAndDiscardThroughTheDispatcher) {
  repo.write("f.txt", "a\nX\nc\nY\n");

  // One clicked line, staged.
  auto hunk = only_hunk("f.txt", false);
  auto request = args("f.txt", hunk);
  request["lineIndices"] = Json::array({line_of(hunk, "X\n")});
  request["isStaged"] = false;
  EXPECT_EQ(call("stage_lines", request), "null");
  EXPECT_EQ(indexed("f.txt"), "a\nb\nX\nc\n");

  // The whole staged hunk, unstaged: only its staged lines count.
  auto staged = only_hunk("f.txt", true);
  request = args("f.txt", staged);
  request["isStaged"] = true;
  EXPECT_EQ(call("stage_hunk", request), "null");
  EXPECT_EQ(indexed("f.txt"), "a\nb\nc\n");

  // One line discarded, then the rest of the hunk.
  hunk = only_hunk("f.txt", false);
  request = args("f.txt", hunk);
  request["lineIndices"] = Json::array({line_of(hunk, "Y\n")});
  EXPECT_EQ(call("discard_lines", request), "null");
  EXPECT_EQ(repo.read("f.txt"), "a\nX\nc\n");
  EXPECT_EQ(call("discard_hunk", args("f.txt", only_hunk("f.txt", false))), "null");
  EXPECT_EQ(repo.read("f.txt"), "a\nb\nc\n");
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

TEST_F(HunkCommands, NothingChosenAnswersNullWithoutAnyCheck) {
  repo.write("f.txt", "a\nX\nc\n");
  const auto unstaged = only_hunk("f.txt", false);
  const auto before = repo.git({"ls-files", "-s"});

  // The unstaged hunk sent as staged has no line of that side; the path is not even looked at.
  auto request = args("../outside", unstaged);
  request["isStaged"] = true;
  EXPECT_EQ(call("stage_hunk", request), "null");
  request["lineIndices"] = Json::array();
  EXPECT_EQ(call("stage_lines", request), "null");
  EXPECT_EQ(call("discard_lines", request), "null");
  Json context_only = unstaged;
  context_only["lines"] = Json::array();
  for (const auto& line : unstaged["lines"]) {
    if (line["line_type"] == "context") context_only["lines"].push_back(line);
  }
  EXPECT_EQ(call("discard_hunk", args("../outside", context_only)), "null");

  EXPECT_EQ(repo.git({"ls-files", "-s"}), before);
  EXPECT_EQ(repo.read("f.txt"), "a\nX\nc\n");
}

TEST_F(HunkCommands, DiscardHunkIgnoresTheStagedFlags) {
  repo.write("f.txt", "a\nX\nc\n");
  auto hunk = only_hunk("f.txt", false);
  for (auto& line : hunk["lines"]) line["staged"] = true;
  EXPECT_EQ(call("discard_hunk", args("f.txt", hunk)), "null");
  EXPECT_EQ(repo.read("f.txt"), "a\nb\nc\n");
}

TEST_F(HunkCommands, TheGuardAndArgumentsComeFirst) {
  repo.write("f.txt", "a\nX\nc\n");
  const auto hunk = only_hunk("f.txt", false);
  auto request = args("f.txt", hunk);
  request["isStaged"] = false;
  request["lineIndices"] = Json::array({1});

  auto unguarded = request;
  unguarded.erase("expectedRepo");
  for (const char* command : {"stage_hunk", "stage_lines", "discard_hunk", "discard_lines"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(call(command, unguarded), "Repository identity is required for this operation");
    auto elsewhere = request;
    elsewhere["expectedRepo"] = (repo.path() / "missing").string();
    EXPECT_THAT(call(command, elsewhere), StartsWith("Expected repository is no longer available: "));
  }

  auto missing = request;
  missing.erase("hunk");
  EXPECT_EQ(call("stage_hunk", missing),
            "invalid args `hunk` for command `stage_hunk`: command stage_hunk missing required key hunk");
  auto headerless = request;
  headerless["hunk"].erase("header");
  EXPECT_EQ(call("discard_hunk", headerless), "invalid args `hunk` for command `discard_hunk`: missing field `header`");
  auto negative = request;
  negative["lineIndices"] = Json::array({-1});
  EXPECT_THAT(call("stage_lines", negative), StartsWith("invalid args `lineIndices` for command `stage_lines`: "));
  EXPECT_THAT(call("discard_lines", negative), StartsWith("invalid args `lineIndices` for command `discard_lines`: "));
  auto unflagged = request;
  unflagged.erase("isStaged");
  EXPECT_EQ(call("stage_lines", unflagged),
            "invalid args `isStaged` for command `stage_lines`: command stage_lines missing required key isStaged");
  EXPECT_EQ(indexed("f.txt"), "a\nb\nc\n");
  EXPECT_EQ(repo.read("f.txt"), "a\nX\nc\n");
}

TEST_F(HunkCommands, RefusalsReachThePageAsSentences) {
  repo.write("f.txt", "a\nX\nc\n");
  const auto hunk = only_hunk("f.txt", false);
  repo.write("f.txt", "a\nY\nc\n");
  auto request = args("f.txt", hunk);
  request["isStaged"] = false;
  EXPECT_EQ(call("stage_hunk", request), "The file changed after its diff was displayed; refresh the diff and retry");
  EXPECT_EQ(call("discard_hunk", request),
            "Content mismatch at line 2 while removing hunk. Expected 'X\n', found 'Y'.");
  request["path"] = ".git/index";
  EXPECT_EQ(call("stage_hunk", request), "Git metadata paths cannot be changed through file operations");
  EXPECT_EQ(call("discard_hunk", request), "Git metadata paths cannot be changed through file operations");
}

// Whatever the page sends, every command answers (null or a sentence), and nothing outside the work tree, nor
// the index, changes unless the hunk truly matches.
TEST_F(HunkCommands, HostileRequestsNeverWriteOutside) {
  ruvo::testing::TempDir outside;
  ruvo::testing::write_file(outside / "secret.txt", "a\nX\nc\n");
  fs::create_directory_symlink(outside.path(), repo.path() / "out");
  fs::create_symlink(outside / "secret.txt", repo.path() / "lnk.txt");
  testing::write_file(repo.path() / ".git/info/exclude", "out\nlnk.txt\n");
  repo.write("f.txt", "a\nX\nc\n");
  const Json hunk = only_hunk("f.txt", false);
  const std::string index_before = repo.git({"ls-files", "-s"});

  auto with = [&](const std::function<void(Json&)>& change) {
    Json request = args("f.txt", hunk);
    request["isStaged"] = false;
    request["lineIndices"] = Json::array({1, 2});
    change(request);
    return request;
  };
  const std::vector<std::pair<std::string, Json>> cases{
      {"parent path", with([](Json& r) { r["path"] = "../secret.txt"; })},
      {"absolute path", with([&](Json& r) { r["path"] = (outside / "secret.txt").string(); })},
      {"nested parent", with([](Json& r) { r["path"] = "sub/../../secret.txt"; })},
      {"NUL byte in path", with([](Json& r) { r["path"] = std::string("f.txt\0x", 7); })},
      {"metadata", with([](Json& r) { r["path"] = ".git/config"; })},
      {"linked folder", with([](Json& r) { r["path"] = "out/secret.txt"; })},
      {"linked file", with([](Json& r) { r["path"] = "lnk.txt"; })},
      {"empty path", with([](Json& r) { r["path"] = ""; })},
      {"huge start", with([](Json& r) {
         r["hunk"]["old_start"] = 4294967295u;
         r["hunk"]["new_start"] = 4294967295u;
       })},
      {"start past u32", with([](Json& r) { r["hunk"]["old_start"] = 4294967296u; })},
      {"negative start", with([](Json& r) { r["hunk"]["new_start"] = -3; })},
      {"counts that lie", with([](Json& r) { r["hunk"]["old_lines"] = 4294967295u; })},
      {"lines that do not match", with([](Json& r) {
         for (auto& line : r["hunk"]["lines"]) line["content"] = "nothing like it\n";
       })},
      {"NUL bytes in lines", with([](Json& r) {
         for (auto& line : r["hunk"]["lines"]) line["content"] = std::string("a\0\n", 3);
       })},
      {"unknown line kinds", with([](Json& r) {
         for (auto& line : r["hunk"]["lines"]) {
           if (line["line_type"] == "context") line["line_type"] = "weird";
         }
       })},
      {"new and deleted at once", with([](Json& r) {
         r["hunk"]["is_new_file"] = true;
         r["hunk"]["is_deleted_file"] = true;
       })},
      {"lines of the wrong type", with([](Json& r) { r["hunk"]["lines"] = "abc"; })},
  };
  for (const auto& [name, request] : cases) {
    for (const char* command : {"stage_hunk", "stage_lines", "discard_hunk", "discard_lines"}) {
      const std::string answer = call(command, request);
      EXPECT_NE(answer, "null") << name << " " << command;
      EXPECT_EQ(answer.find("Task join error"), std::string::npos) << name << " " << command << ": " << answer;
      EXPECT_EQ(testing::read_file(outside / "secret.txt"), "a\nX\nc\n") << name << " " << command;
      EXPECT_EQ(repo.git({"ls-files", "-s"}), index_before) << name << " " << command;
      EXPECT_EQ(repo.read("f.txt"), "a\nX\nc\n") << name << " " << command;
    }
  }
  // Positions past the hunk's end choose nothing.
  const Json far = with([](Json& r) { r["lineIndices"] = Json::array({18446744073709551615u, 4294967296u}); });
  EXPECT_EQ(call("stage_lines", far), "null");
  EXPECT_EQ(call("discard_lines", far), "null");
  EXPECT_EQ(repo.git({"ls-files", "-s"}), index_before);
  EXPECT_EQ(repo.read("f.txt"), "a\nX\nc\n");
  for (const auto& entry : fs::directory_iterator(outside.path())) {
    EXPECT_EQ(entry.path().filename(), "secret.txt") << "left behind: " << entry.path();
  }
}

}  // namespace
}  // namespace ruvo::git
