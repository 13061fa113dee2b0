// Content filter drivers (filter.<name>.clean / smudge, as Git LFS configures them): status, staging, commits and
// discards agree with git's own results.
#include "git/index/filter_drivers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "open_project_fixture.hpp"
#include "support/test_env.hpp"

namespace ruvo::testing {
namespace {

TEST(FilterCommand, PercentFBecomesTheShellQuotedPath) {
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"git-lfs clean -- %f", "a b.dat"}, "git-lfs clean -- 'a b.dat'"},
      {{"x %f %f", "it's"}, "x 'it'\\''s' 'it'\\''s'"},
      {{"tr %s %% %", "f"}, "tr %s %% %"},
      {{"keep %F", "f"}, "keep %F"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(git::filter_command_for(input.first, input.second), expected) << input.first;
  }
}

class FilterDrivers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stored upper-case, checked out lower-case; the path reaches the clean command through %f.
    repo_.git({"config", "filter.up.clean", "tr a-z A-Z"});
    repo_.git({"config", "filter.up.smudge", "tr A-Z a-z"});
    repo_.git({"config", "filter.up.required", "true"});
    repo_.git({"config", "filter.named.clean", "printf '%s:' %f; cat"});
    repo_.write(".gitattributes", "*.dat filter=up\n*.nam filter=named\n*.p filter=proc\n");
    repo_.write("f.dat", "hello\n");
    repo_.write("it's here.nam", "x\n");
    repo_.commit_all("base");
  }
  std::string git_status() const { return repo_.git({"status", "--porcelain"}); }
  std::string our_status() const {
    auto status = project_.call("get_status", Json::object());
    return status ? status->dump() : status.error();
  }

  TestRepo repo_;
  OpenProject project_{repo_};
};

TEST_F(FilterDrivers, StatusStagingCommitAndDiscardMatchGit) {
  EXPECT_EQ(repo_.git({"cat-file", "-p", "HEAD:f.dat"}), "HELLO\n");
  EXPECT_EQ(repo_.git({"cat-file", "-p", "HEAD:it's here.nam"}), "it's here.nam:x\n");
  // Unchanged but touched (stat data differs): the content is compared through the filter.
  std::filesystem::last_write_time(repo_.path() / "f.dat", std::filesystem::file_time_type::clock::now() +
                                                               std::chrono::hours(1));
  std::filesystem::last_write_time(repo_.path() / "it's here.nam",
                                   std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_EQ(git_status(), "");
  EXPECT_EQ(our_status(), "[]");

  // Staged and committed blobs are the ones `git add` makes.
  repo_.write("f.dat", "hello world\n");
  repo_.write("it's here.nam", "y\n");
  ASSERT_EQ(outcome(project_.call("stage_files", Json{{"paths", {"f.dat", "it's here.nam"}}})), "ok");
  EXPECT_EQ(repo_.git({"cat-file", "-p", ":f.dat"}), "HELLO WORLD\n");
  EXPECT_EQ(repo_.git({"cat-file", "-p", ":it's here.nam"}), "it's here.nam:y\n");
  EXPECT_EQ(repo_.git({"hash-object", "f.dat"}), repo_.git({"rev-parse", ":f.dat"}));
  EXPECT_EQ(git_status(), "M  f.dat\nM  \"it's here.nam\"\n");
  auto made = project_.call("commit", Json{{"message", "filtered"}});
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(repo_.git({"cat-file", "-p", "HEAD:f.dat"}), "HELLO WORLD\n");
  EXPECT_EQ(git_status(), "");
  EXPECT_EQ(our_status(), "[]");

  // Discarding writes the smudged content.
  repo_.write("f.dat", "changed\n");
  ASSERT_EQ(outcome(project_.call("discard_changes", Json{{"paths", {"f.dat"}}})), "ok");
  EXPECT_EQ(repo_.read("f.dat"), "hello world\n");
  EXPECT_EQ(git_status(), "");
}

TEST_F(FilterDrivers, RequiredDriverWithOnlyTheLongRunningProtocolIsRefused) {
  repo_.git({"config", "filter.proc.process", "some-filter-process"});
  repo_.git({"config", "filter.proc.required", "true"});
  repo_.write("a.p", "secret content\n");
  EXPECT_EQ(outcome(project_.call("stage_files", Json{{"paths", {"a.p"}}})),
            "a.p needs the 'proc' filter, which cannot be run here; stage it from a terminal");
  EXPECT_EQ(repo_.git({"ls-files", "--", "a.p"}), "");
}

TEST_F(FilterDrivers, GitLfsStoresThePointerNeverTheFile) {
  if (run_command({"git", "lfs", "version"}).status != 0) GTEST_SKIP() << "git-lfs is not installed";
  repo_.git({"lfs", "install", "--local", "--skip-repo"});
  repo_.write(".gitattributes", repo_.read(".gitattributes") + "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  const std::string content(4096, 'z');
  repo_.write("big.bin", content);
  ASSERT_EQ(outcome(project_.call("stage_files", Json{{"paths", {".gitattributes", "big.bin"}}})), "ok");
  auto made = project_.call("commit", Json{{"message", "lfs"}});
  ASSERT_TRUE(made.has_value()) << made.error();
  const std::string stored = repo_.git({"cat-file", "-p", "HEAD:big.bin"});
  EXPECT_TRUE(stored.starts_with("version https://git-lfs.github.com/spec/v1\n")) << stored.substr(0, 80);
  EXPECT_EQ(stored.find("zzzz"), std::string::npos);
  EXPECT_EQ(repo_.git({"hash-object", "big.bin"}), repo_.git({"rev-parse", "HEAD:big.bin"}));
  EXPECT_EQ(git_status(), "");
  EXPECT_EQ(our_status(), "[]");
}

}  // namespace
}  // namespace ruvo::testing
