// The agent's local tools on a real repository: reads and what they remember, listings, the write rule (read whole,
// unchanged since), the file service's guard before any look at the target, and commands run by the real sh
// with only the environment's allowed names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ai/agent_tools.hpp"
#include "support/files_test_support.hpp"
#include "support/test_env.hpp"
#include "base/result.hpp"

namespace {

using nlohmann::json;
using ruvo::ai::CompleteReads;
using ruvo::testing::FilesProject;

// The calls in one test share reads_ and so behave like the tool calls of a single turn. gtest
// builds a new fixture for each test, so nothing is remembered from one test to the next.
class AgentTools : public ::testing::Test {
 protected:
  ruvo::Result<json, std::string> run(const std::string& name, const json& arguments) {
    return ruvo::ai::run_agent_tool(project_.root().string(), name, arguments, reads_, project_.service);
  }
  // Reads past the tools, straight from the disk. A file that cannot be opened gives an empty
  // string, the same as an empty file.
  std::string on_disk(const std::string& rel) const {
    std::ifstream in(project_.root() / rel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  FilesProject project_;
  // Maps a path, spelled as the caller gave it, to the content last read or written under it.
  // run() hands it to the tool, which fills it on reads and consults it before replacing a file.
  CompleteReads reads_;
};

TEST_F(AgentTools, ArgumentsAndNamesAreChecked) {
  // A value of the wrong type counts as missing, and so does any argument when the whole is not an
  // object. The long inputs, 8001 and 32001 characters, are meant to lie just over their limits.
  // Tool names are case-sensitive.
  const struct {
    std::string name;
    json arguments;
    std::string error;
  } cases[] = {
      {"read_file", json::array({"a"}), "Missing tool argument: path"},
      {"list_directory", json(5), "Missing tool argument: path"},
      {"write_file", json{{"path", "a.txt"}}, "Missing tool argument: content"},
      {"write_file", json{{"path", 1}, {"content", "x"}}, "Missing tool argument: path"},
      {"run_command", json{{"cmd", "ls"}}, "Missing tool argument: command"},
      {"run_command", json{{"command", " \t\n"}}, "Invalid command"},
      {"run_command", json{{"command", std::string(8001, 'x')}}, "Invalid command"},
      {"write_file", json{{"path", "big.txt"}, {"content", std::string(32001, 'x')}}, "Write is too large; split the change"},
      {"Read_File", json{{"path", "a"}}, "Unknown local tool: Read_File"},
      {"", json::object(), "Unknown local tool: "},
  };
  for (const auto& c : cases) {
    auto result = run(c.name, c.arguments);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << " " << c.arguments.dump();
  }
  // The oversized write was refused before the file was created, not cut down to size.
  EXPECT_FALSE(std::filesystem::exists(project_.root() / "big.txt"));
}

TEST_F(AgentTools, ReadRemembersOnlyCompleteSmallTextFiles) {
  project_.write("small.txt", "hello\n");
  project_.write("long.txt", ruvo::testing::numbered_lines(1200));
  // One character more than a read returns: the content comes back as 16,000 characters and is
  // marked truncated.
  project_.write("wide.txt", std::string(16001, 'x'));
  // 8000 two-byte characters: more than 16000 bytes, not more than 16000 characters.
  std::string accents;
  // Each turn adds the two bytes C3 A9, giving 16,002 bytes but only 8,001 characters. The read
  // below returns all of it untruncated, yet the file is not remembered as a complete read.
  for (int i = 0; i < 8001; ++i) accents += "\xC3\xA9";
  project_.write("accents.txt", accents);
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once.
  project_.write("blob.bin", std::string("\0\1\2", 3));

  auto small = run("read_file", {{"path", "small.txt"}});
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->dump(),
            R"({"content":"hello\n","is_binary":false,"language":"","line_count":1,"path":"small.txt","truncated":false})");
  EXPECT_EQ(reads_.at("small.txt"), "hello\n");

  auto wide = run("read_file", {{"path", "wide.txt"}});
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->at("content").get<std::string>().size(), 16000u);
  EXPECT_TRUE(wide->at("truncated").get<bool>());

  auto with_accents = run("read_file", {{"path", "accents.txt"}});
  ASSERT_TRUE(with_accents);
  EXPECT_EQ(with_accents->at("content"), accents);
  EXPECT_FALSE(with_accents->at("truncated").get<bool>());

  auto binary = run("read_file", {{"path", "blob.bin"}});
  ASSERT_TRUE(binary);
  EXPECT_TRUE(binary->at("is_binary").get<bool>());

  ASSERT_TRUE(run("read_file", {{"path", "long.txt"}}));
  // A successful read is not enough to allow a write: the file has to be in reads_, and these four
  // are not.
  for (const char* path : {"long.txt", "wide.txt", "accents.txt", "blob.bin"}) EXPECT_FALSE(reads_.contains(path)) << path;
  // None of them can be replaced in this turn.
  for (const char* path : {"long.txt", "wide.txt", "accents.txt", "blob.bin"}) {
    EXPECT_EQ(run("write_file", {{"path", path}, {"content", "x"}}).error(),
              "Read the complete existing file before replacing it")
        << path;
  }
}

TEST_F(AgentTools, WritesNeedACompleteUnchangedRead) {
  project_.write("notes.md", "old\n");
  std::filesystem::create_directory(project_.root() / "folder");
  // A new file needs no read, and is remembered as written.
  auto created = run("write_file", {{"path", "docs/new.md"}, {"content", "fresh"}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->dump(), R"({"written":"docs/new.md"})");
  EXPECT_EQ(on_disk("docs/new.md"), "fresh");
  // Passes without a read because the first write stored "fresh" as the known content, and the
  // disk still holds exactly that.
  ASSERT_TRUE(run("write_file", {{"path", "docs/new.md"}, {"content", "again"}}));
  EXPECT_EQ(on_disk("docs/new.md"), "again");

  EXPECT_EQ(run("write_file", {{"path", "notes.md"}, {"content", "x"}}).error(),
            "Read the complete existing file before replacing it");
  // A folder exists but can never have been read as a file, so it gets the same refusal as an
  // unread file.
  EXPECT_EQ(run("write_file", {{"path", "folder"}, {"content", "x"}}).error(),
            "Read the complete existing file before replacing it");
  ASSERT_TRUE(run("read_file", {{"path", "notes.md"}}));
  // The key is the path as written: "./notes.md" was not read.
  EXPECT_EQ(run("write_file", {{"path", "./notes.md"}, {"content", "x"}}).error(),
            "Read the complete existing file before replacing it");
  // The remembered content is still "old\n", so the difference from the disk is noticed and the
  // user's edit is not overwritten.
  project_.write("notes.md", "edited by the user\n");
  EXPECT_EQ(run("write_file", {{"path", "notes.md"}, {"content", "x"}}).error(),
            "File changed or was truncated; read it again before editing");
  // Reading again replaces the remembered content with the user's version, which makes the next
  // write valid.
  ASSERT_TRUE(run("read_file", {{"path", "notes.md"}}));
  // Exactly 32,000 characters are accepted; ArgumentsAndNamesAreChecked shows that 32,001 are not.
  ASSERT_TRUE(run("write_file", {{"path", "notes.md"}, {"content", std::string(32000, 'y')}}));
  EXPECT_EQ(on_disk("notes.md").size(), 32000u);
}

TEST_F(AgentTools, TheGuardComesBeforeAnyLookOutsideTheProject) {
  // A file outside whose existence must not leak: both paths get the same refusal.
  ruvo::testing::TempDir outside;
  const auto secret = outside.path() / "exists.txt";
  ruvo::testing::write_file(secret, "s");
  // Climbs out of the project with ".." steps, so the same two files are tried both by absolute
  // and by relative path.
  const std::string relative_out = std::filesystem::relative(outside.path(), project_.root()).string();
  for (const std::string& path : {secret.string(), (outside.path() / "missing.txt").string(),
                                  relative_out + "/exists.txt", relative_out + "/missing.txt", std::string("../x"),
                                  std::string("/etc/passwd"), std::string(".git/config")}) {
    auto result = run("write_file", {{"path", path}, {"content", "x"}});
    ASSERT_FALSE(result) << path;
    // If the target were looked at first, exists.txt would be answered with the demand to read it,
    // and the difference from missing.txt would reveal that it is there.
    EXPECT_EQ(result.error(), "Path outside project or forbidden") << path;
  }
  // The refusal must also leave nothing behind outside the project.
  EXPECT_FALSE(std::filesystem::exists(outside.path() / "missing.txt"));
  for (const char* tool : {"read_file", "list_directory"}) {
    EXPECT_EQ(run(tool, {{"path", "../"}}).error(), "Path outside project or forbidden") << tool;
  }
}

TEST_F(AgentTools, ListingsKeepTheFirstHundredRows) {
  // Starting at 1000 gives all names four digits, so sorting them as text is the same as sorting
  // by number. Of f1000 to f1249, the first hundred end at f1099.
  for (int i = 0; i < 250; ++i) project_.write("many/f" + std::to_string(1000 + i) + ".txt", "x");
  auto listed = run("list_directory", {{"path", "many"}});
  ASSERT_TRUE(listed) << listed.error();
  const auto& files = listed->at("files");
  ASSERT_EQ(files.size(), 100u);
  EXPECT_EQ(files[0].at("name"), "f1000.txt");
  EXPECT_EQ(files[99].at("name"), "f1099.txt");
  EXPECT_EQ(files[0].at("path"), "many/f1000.txt");
  for (const char* key : {"is_directory", "language", "modified", "name", "path", "path_is_utf8", "size"}) {
    EXPECT_TRUE(files[0].contains(key)) << key;
  }
}

TEST_F(AgentTools, CommandsRunInTheRepositoryWithoutSecrets) {
  // Each value that must not get through contains the word "secret", so one search of the output
  // covers all five names. LC_MESSAGES is the one that should pass.
  setenv("RUVO_GATEWAY_TOKEN", "gw-secret", 1);
  setenv("GITHUB_CLIENT_SECRET", "gh-secret", 1);
  setenv("MY_API_TOKEN", "api-secret", 1);
  setenv("DB_PASSWORD", "db-secret", 1);
  setenv("AGENT_UNLISTED", "unlisted-secret", 1);
  setenv("LC_MESSAGES", "C", 1);
  auto ran = run("run_command", {{"command", "pwd; env; echo err >&2; exit 4"}});
  // Removed before the first assertion, because the environment belongs to the whole test process
  // and a failed ASSERT would leave the values set for later tests.
  for (const char* name :
       {"RUVO_GATEWAY_TOKEN", "GITHUB_CLIENT_SECRET", "MY_API_TOKEN", "DB_PASSWORD", "AGENT_UNLISTED", "LC_MESSAGES"}) {
    unsetenv(name);
  }
  ASSERT_TRUE(ran) << ran.error();
  const std::string out = ran->at("stdout");
  // pwd runs first, so the first line of the output is the directory the command was started in.
  EXPECT_EQ(out.substr(0, out.find('\n')), project_.root().string());
  // Only the allowed names pass, whatever the others are called.
  EXPECT_NE(out.find("\nLC_MESSAGES=C\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  EXPECT_EQ(ran->at("stderr"), "err\n");
  // A command that ends with a nonzero code is still a successful tool call; the code is part of
  // the result.
  EXPECT_EQ(ran->at("code"), 4);

  // tr turns 5000 zero bytes into the letter a, and only 4000 of them are kept in the result.
  auto long_output = run("run_command", {{"command", "head -c 5000 /dev/zero | tr '\\0' a"}});
  ASSERT_TRUE(long_output);
  EXPECT_EQ(long_output->at("stdout").get<std::string>(), std::string(4000, 'a'));
}

}  // namespace
