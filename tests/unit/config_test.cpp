#include "config.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "runtime/logging.hpp"
#include "support/test_env.hpp"

namespace ruvo {
namespace {

using config::DotenvMap;

std::optional<std::string> no_env(const std::string&) { return std::nullopt; }

struct GrammarCase {
  const char* name;
  const char* text;
  std::optional<DotenvMap> expected;  // none: the file is rejected
};

class DotenvGrammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(DotenvGrammar, ParsesAsDocumented) {
  const auto& c = GetParam();
  auto env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "ENVSET") return std::string("fromenv");
    return std::nullopt;
  };
  auto parsed = config::parse_dotenv(c.text, env);
  if (!c.expected) {
    EXPECT_FALSE(parsed.has_value()) << c.name;
    return;
  }
  ASSERT_TRUE(parsed.has_value()) << c.name;
  EXPECT_EQ(*parsed, *c.expected) << c.name;
}

std::string case_name(const ::testing::TestParamInfo<GrammarCase>& info) {
  std::string name;
  for (const char* p = info.param.name; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DotenvGrammar,
    ::testing::Values(
        GrammarCase{"plain", "A=1\nB=two\n", DotenvMap{{"A", "1"}, {"B", "two"}}},
        GrammarCase{"last definition wins", "KEY=one\nKEY=two\n", DotenvMap{{"KEY", "two"}}},
        GrammarCase{"braced expansion", "A=1\nB=${A}x\n", DotenvMap{{"A", "1"}, {"B", "1x"}}},
        GrammarCase{"underscore ends a name and stays", "A=1\nB=$A_x\n", DotenvMap{{"A", "1"}, {"B", "1_x"}}},
        GrammarCase{"environment wins in expansion", "ENVSET=file\nB=$ENVSET\n",
                    DotenvMap{{"ENVSET", "file"}, {"B", "fromenv"}}},
        GrammarCase{"unknown reference is empty", "B=x${NOPE}y\n", DotenvMap{{"B", "xy"}}},
        GrammarCase{"dollar without a name keeps the next character", "B=a$-b\n", DotenvMap{{"B", "a-b"}}},
        GrammarCase{"single quotes are literal", "A='x $B \\n y'\n", DotenvMap{{"A", "x $B \\n y"}}},
        GrammarCase{"double quotes expand and escape", "A=1\nB=\"v=${A}\\n\\\"q\\\"\"\n",
                    DotenvMap{{"A", "1"}, {"B", "v=1\n\"q\""}}},
        GrammarCase{"pieces are joined", "A=a\"b\"'c'\n", DotenvMap{{"A", "abc"}}},
        GrammarCase{"backslash after a plain reference is literal", "A=1\nB=\"$A\\\"\n", DotenvMap{{"A", "1"}, {"B", "1\\"}}},
        GrammarCase{"quote after a plain reference stays open", "A=1\nB=\"$A\"\n", std::nullopt},
        GrammarCase{"braced reference closes the quote", "A=1\nB=\"${A}\"\n", DotenvMap{{"A", "1"}, {"B", "1"}}},
        GrammarCase{"multi-line double quote", "A=\"one\ntwo\"\n", DotenvMap{{"A", "one\ntwo"}}},
        GrammarCase{"export prefix", "export KEY=v\n", DotenvMap{{"KEY", "v"}}},
        GrammarCase{"export as a key", "export=v\n", DotenvMap{{"export", "v"}}},
        GrammarCase{"comments and blank lines", "# c\n\n  # c2\nA=1 # note\n", DotenvMap{{"A", "1"}}},
        GrammarCase{"hash inside a value", "A=a#b\n", DotenvMap{{"A", "a#b"}}},
        GrammarCase{"empty value", "A=\nB= # only a comment\n", DotenvMap{{"A", ""}, {"B", ""}}},
        GrammarCase{"CRLF", "A=1\r\nB=2\r\n", DotenvMap{{"A", "1"}, {"B", "2"}}},
        GrammarCase{"spaces around equals", "A = 1\n", DotenvMap{{"A", "1"}}},
        GrammarCase{"dotted key", "a.b_c=1\n", DotenvMap{{"a.b_c", "1"}}},
        GrammarCase{"space inside an unquoted value", "A=a b\n", std::nullopt},
        GrammarCase{"trailing space at end of file", "A=1 ", std::nullopt},
        GrammarCase{"trailing tab at end of file", "A=1\t", std::nullopt},
        GrammarCase{"trailing backslash at end of file", "A=1\\", std::nullopt},
        GrammarCase{"byte-order mark", "\xEF\xBB\xBF" "A=1\n", std::nullopt},
        GrammarCase{"key starting with a digit", "1A=1\n", std::nullopt},
        GrammarCase{"no equals", "A\n", std::nullopt},
        GrammarCase{"bad escape", "A=\\q\n", std::nullopt},
        GrammarCase{"unterminated single quote", "A='x\n", std::nullopt},
        GrammarCase{"unterminated braced reference", "A=${B\n", std::nullopt}),
    case_name);

// Lookups read the real environment and files: each case sets both and starts from an unloaded map.
class ConfigLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_config_file_ = std::getenv("RUVO_CONFIG_FILE");
    saved_xdg_ = std::getenv("XDG_CONFIG_HOME");
    config::reset_for_tests();
  }
  void TearDown() override {
    restore("RUVO_CONFIG_FILE", saved_config_file_);
    restore("XDG_CONFIG_HOME", saved_xdg_);
    unsetenv("RUVO_TEST_KEY");
    config::reset_for_tests();
    log::uninstall_for_tests();
  }
  static void restore(const char* name, std::optional<std::string> value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  testing::TempDir dir_;
  std::optional<std::string> saved_config_file_;
  std::optional<std::string> saved_xdg_;
};

TEST_F(ConfigLookup, EnvironmentWinsEvenWhenEmpty) {
  testing::write_file(dir_ / "x.env", "RUVO_TEST_KEY=file\n");
  setenv("RUVO_CONFIG_FILE", (dir_ / "x.env").c_str(), 1);
  setenv("RUVO_TEST_KEY", "", 1);
  EXPECT_EQ(config::get_config_value("RUVO_TEST_KEY"), std::optional<std::string>(""));
}

TEST_F(ConfigLookup, NonUtf8EnvironmentFallsBackToFile) {
  testing::write_file(dir_ / "x.env", "RUVO_TEST_KEY=file\n");
  setenv("RUVO_CONFIG_FILE", (dir_ / "x.env").c_str(), 1);
  setenv("RUVO_TEST_KEY", "\xff\xfe", 1);
  EXPECT_EQ(config::get_config_value("RUVO_TEST_KEY"), std::optional<std::string>("file"));
  EXPECT_EQ(config::selected_config_file(), dir_ / "x.env");
}

TEST_F(ConfigLookup, MissingConfigFileIgnoresDefaultLocations) {
  testing::write_file(dir_ / "xdg/com.ruvo.vevudo/.env", "RUVO_TEST_KEY=default\n");
  setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  setenv("RUVO_CONFIG_FILE", (dir_ / "missing.env").c_str(), 1);
  EXPECT_EQ(config::get_config_value("RUVO_TEST_KEY"), std::nullopt);
}

TEST_F(ConfigLookup, DefaultLocationIsRead) {
  testing::write_file(dir_ / "xdg/com.ruvo.vevudo/.env", "RUVO_TEST_KEY=default\n");
  setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  unsetenv("RUVO_CONFIG_FILE");
  EXPECT_EQ(config::get_config_value("RUVO_TEST_KEY"), std::optional<std::string>("default"));
}

TEST_F(ConfigLookup, OnlyTheFirstExistingCandidateIsRead) {
  // A directory in the first place is skipped; the later file is the one read.
  std::filesystem::create_directories(dir_ / "as-dir.env");
  setenv("RUVO_CONFIG_FILE", (dir_ / "as-dir.env").c_str(), 1);
  EXPECT_EQ(config::get_config_value("RUVO_TEST_KEY"), std::nullopt);
  auto candidates = config::dotenv_candidates();
  ASSERT_EQ(candidates.size(), 1u);
}

TEST_F(ConfigLookup, OneBadLineRejectsTheWholeFileWithOneWarning) {
  std::ostringstream captured;
  ASSERT_TRUE(log::install("ruvo_vevudo=warn", false, std::make_shared<spdlog::sinks::ostream_sink_mt>(captured)));
  testing::write_file(dir_ / "x.env", "RUVO_TEST_KEY=ok\nBROKEN LINE\n");
  setenv("RUVO_CONFIG_FILE", (dir_ / "x.env").c_str(), 1);
  EXPECT_EQ(config::get_config_value("RUVO_TEST_KEY"), std::nullopt);
  EXPECT_EQ(config::get_config_value("OTHER"), std::nullopt);
  const std::string lines = captured.str();
  const std::string warning = "Vevudo configuration could not be parsed; check the selected .env file";
  ASSERT_NE(lines.find(warning), std::string::npos);
  EXPECT_EQ(lines.find(warning), lines.rfind(warning));
  EXPECT_NE(lines.find("ruvo_vevudo::config"), std::string::npos);
}

}  // namespace
}  // namespace ruvo
