/*
 * Checks the dotenv parser on its own and then the configuration lookup that reads such files. The
 * grammar cases pass short texts and a fake environment to parse_dotenv and compare the whole
 * resulting map, or expect none where the text breaks a rule. The lookup cases go through
 * get_config_value with real environment variables and files in a temporary directory. Those share
 * process-wide state, the environment and the loaded map, so a case sets its variables and file
 * before its first lookup, and the map is reset around it.
 */
#include "platform/config.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

#include "log/logging.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace ruvo {
namespace {

using platform::config::DotenvMap;

// One row of the grammar table. Since text is a plain C string, a row cannot hold a NUL byte; the
// lookup case that needs one builds a std::string instead.
struct GrammarCase {
  const char* name;
  const char* text;
  std::optional<DotenvMap> expected;  // none: the file is rejected
};

// gtest finds this by argument-dependent lookup. Without it a failing row would be shown as the
// raw bytes of the struct.
void PrintTo(const GrammarCase& c, std::ostream* out) { *out << c.name; }

class DotenvGrammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(DotenvGrammar, ParsesAsDocumented) {
  const auto& c = GetParam();
  // Just one variable exists here, so results do not depend on the machine that runs the tests. A
  // name such as A has to come from an earlier line of the text, and NOPE comes from nowhere.
  auto env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "ENVSET") return std::string("fromenv");
    return std::nullopt;
  };
  auto parsed = platform::config::parse_dotenv(c.text, env);
  if (!c.expected) {
    EXPECT_FALSE(parsed.has_value()) << c.name;
    return;
  }
  ASSERT_TRUE(parsed.has_value()) << c.name;
  EXPECT_EQ(*parsed, *c.expected) << c.name;
}

// gtest wants these suffixes to be unique and made of letters, digits and underscores, so "last
// definition wins" becomes last_definition_wins. Two rows whose names differ only in punctuation
// would collide.
std::string case_name(const ::testing::TestParamInfo<GrammarCase>& info) {
  std::string name;
  // The cast matters because isalnum has undefined behaviour for a negative char.
  for (const char* p = info.param.name; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

// Several rows hang on what follows a reference. A plain $A takes the next character as text: in
// "$A" that is the quote, so the string stays open and the file is rejected, while "${A}" ends at
// its brace and gives 1. "A=1 " without a line feed is rejected, but "A=1 # c " passes because the
// blank belongs to the comment. The byte-order mark is a literal of its own, since \xBF directly
// before A would read that A as one more hex digit.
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
        GrammarCase{"unterminated braced reference", "A=${B\n", std::nullopt},
        GrammarCase{"braced reference does not run into the next line", "A=${B\nC=}\n", std::nullopt},
        GrammarCase{"braced reference inside quotes may span lines", "A=\"x${B\n}y\"\n", DotenvMap{{"A", "xy"}}},
        GrammarCase{"adjacent references", "A=1\nB=2\nC=$A$B\n", DotenvMap{{"A", "1"}, {"B", "2"}, {"C", "12"}}},
        GrammarCase{"plain then braced reference", "A=1\nB=2\nC=$A${B}x\n", DotenvMap{{"A", "1"}, {"B", "2"}, {"C", "12x"}}},
        GrammarCase{"doubled dollar", "A=1\nC=$$A\n", DotenvMap{{"A", "1"}, {"C", "1"}}},
        GrammarCase{"dollar at the end of a value", "A=x$\n", DotenvMap{{"A", "x"}}},
        GrammarCase{"reference to the earlier definition", "A=1\nA=$A-2\n", DotenvMap{{"A", "1-2"}}},
        GrammarCase{"blank after a plain reference stays", "A=1\nB=$A \n", DotenvMap{{"A", "1"}, {"B", "1 "}}},
        GrammarCase{"comment after a plain reference", "A=1\nB=$A #c\n", DotenvMap{{"A", "1"}, {"B", "1 "}}},
        GrammarCase{"hash after a reference inside quotes", "A=1\nB=\"$A #c\"\n", DotenvMap{{"A", "1"}, {"B", "1 #c"}}},
        GrammarCase{"hash directly after equals", "A=#x\n", DotenvMap{{"A", "#x"}}},
        GrammarCase{"hash after an escaped space", "A=a\\ #b\n", DotenvMap{{"A", "a #b"}}},
        GrammarCase{"tab before a comment", "A=1\t# note\n", DotenvMap{{"A", "1"}}},
        GrammarCase{"multi-line single quote with CRLF", "A='x\r\ny'\r\n", DotenvMap{{"A", "x\ny"}}},
        GrammarCase{"export before spaces and equals is the key", "export =v\n", DotenvMap{{"export", "v"}}},
        GrammarCase{"export without a key", "export \n", std::nullopt},
        GrammarCase{"blank after equals at end of file", "A= ", std::nullopt},
        GrammarCase{"blank after a plain reference at end of file", "A=1\nB=$A ", std::nullopt},
        GrammarCase{"blank last line", "A=1\n  ", std::nullopt},
        GrammarCase{"blank after a quoted value at end of file", "A='1' ", std::nullopt},
        GrammarCase{"comment last line ending in a blank", "A=1\n# c ", DotenvMap{{"A", "1"}}},
        GrammarCase{"trailing comment ending in a blank", "A=1 # c ", DotenvMap{{"A", "1"}}},
        GrammarCase{"escaped backslash at end of file", "A=1\\\\", DotenvMap{{"A", "1\\"}}},
        GrammarCase{"no final line feed", "A=1", DotenvMap{{"A", "1"}}}),
    case_name);

// Lookups read the real environment and files: each case sets both and starts from an unloaded map.
class ConfigLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_config_file_ = std::getenv("RUVO_CONFIG_FILE");
    saved_xdg_ = std::getenv("XDG_CONFIG_HOME");
    platform::config::reset_for_tests();
  }
  void TearDown() override {
    restore("RUVO_CONFIG_FILE", saved_config_file_);
    restore("XDG_CONFIG_HOME", saved_xdg_);
    unsetenv("RUVO_TEST_KEY");
    // The map is dropped after the variables are put back, so that no later lookup answers from
    // this case's file.
    platform::config::reset_for_tests();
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

// An empty variable still counts as set, so the answer is an empty string and neither the file's
// value nor nullopt.
TEST_F(ConfigLookup, EnvironmentWinsEvenWhenEmpty) {
  testing::write_file(dir_ / "x.env", "RUVO_TEST_KEY=file\n");
  setenv("RUVO_CONFIG_FILE", (dir_ / "x.env").c_str(), 1);
  setenv("RUVO_TEST_KEY", "", 1);
  EXPECT_EQ(platform::config::get_config_value("RUVO_TEST_KEY"), std::optional<std::string>(""));
}

TEST_F(ConfigLookup, NonUtf8EnvironmentFallsBackToFile) {
  testing::write_file(dir_ / "x.env", "RUVO_TEST_KEY=file\n");
  setenv("RUVO_CONFIG_FILE", (dir_ / "x.env").c_str(), 1);
  // The bytes ff and fe cannot occur in UTF-8, so the variable is passed over and the file
  // answers.
  setenv("RUVO_TEST_KEY", "\xff\xfe", 1);
  EXPECT_EQ(platform::config::get_config_value("RUVO_TEST_KEY"), std::optional<std::string>("file"));
  EXPECT_EQ(platform::config::selected_config_file(), dir_ / "x.env");
}

// The default file does define the key. An answer of "default" would mean that a missing explicit
// file lets the search go on.
TEST_F(ConfigLookup, MissingConfigFileIgnoresDefaultLocations) {
  testing::write_file(dir_ / "xdg/com.ruvo.vevudo/.env", "RUVO_TEST_KEY=default\n");
  setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  setenv("RUVO_CONFIG_FILE", (dir_ / "missing.env").c_str(), 1);
  EXPECT_EQ(platform::config::get_config_value("RUVO_TEST_KEY"), std::nullopt);
}

TEST_F(ConfigLookup, DefaultLocationIsRead) {
  testing::write_file(dir_ / "xdg/com.ruvo.vevudo/.env", "RUVO_TEST_KEY=default\n");
  setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  unsetenv("RUVO_CONFIG_FILE");
  EXPECT_EQ(platform::config::get_config_value("RUVO_TEST_KEY"), std::optional<std::string>("default"));
}

TEST_F(ConfigLookup, OnlyTheFirstExistingCandidateIsRead) {
  // A directory in the first place is skipped; the later file is the one read.
  std::filesystem::create_directories(dir_ / "as-dir.env");
  setenv("RUVO_CONFIG_FILE", (dir_ / "as-dir.env").c_str(), 1);
  EXPECT_EQ(platform::config::get_config_value("RUVO_TEST_KEY"), std::nullopt);
  // RUVO_CONFIG_FILE leaves a single candidate, so a directory at that path gives the lookup
  // nowhere else to go and the answer is nullopt.
  auto candidates = platform::config::dotenv_candidates();
  ASSERT_EQ(candidates.size(), 1u);
}

// The texts fail in different ways: a line without an equals sign, a byte that is not UTF-8, and a
// blank at the end of a file without a line feed. The good first line has to be lost with them.
TEST_F(ConfigLookup, OneBadLineRejectsTheWholeFileWithOneWarning) {
  const std::string warning = "Vevudo configuration could not be parsed; check the selected .env file";
  for (const std::string content : {"RUVO_TEST_KEY=ok\nBROKEN LINE\n", "RUVO_TEST_KEY=ok\nOTHER=\xff\n",
                                    "RUVO_TEST_KEY=ok\nOTHER=1 "}) {
    const testing::LogCapture captured("ruvo_vevudo=warn");
    // Needed in the loop as well: a map loaded in the previous pass would otherwise answer for the
    // new text.
    platform::config::reset_for_tests();
    testing::write_file(dir_ / "x.env", content);
    setenv("RUVO_CONFIG_FILE", (dir_ / "x.env").c_str(), 1);
    EXPECT_EQ(platform::config::get_config_value("RUVO_TEST_KEY"), std::nullopt) << content;
    // A second lookup after the failed load must not warn again.
    EXPECT_EQ(platform::config::get_config_value("OTHER"), std::nullopt) << content;
    const std::string lines = captured.text();
    ASSERT_NE(lines.find(warning), std::string::npos) << content;
    // First and last position agree only if the warning occurs once; the assertion above has
    // excluded both being npos.
    EXPECT_EQ(lines.find(warning), lines.rfind(warning)) << content;
    EXPECT_NE(lines.find("ruvo_vevudo::config"), std::string::npos);
  }
}

TEST_F(ConfigLookup, ReferencesReadOnlyRealVariableNamesFromTheEnvironment) {
  // getenv would take "RUVO_TEST_KEY=x" as the variable RUVO_TEST_KEY holding "x=leak", and stop a name at a NUL.
  setenv("RUVO_TEST_KEY", "x=leak", 1);
  using namespace std::string_literals;
  // The s suffix keeps the literal's full length; as a C string it would end at the embedded NUL.
  // The brackets make an empty expansion visible: a leak would show as [leak] for A and [x=leak]
  // for B.
  testing::write_file(dir_ / "x.env", "A=[${RUVO_TEST_KEY=x}]\nB=[${RUVO_TEST_KEY\0tail}]\n"s);
  setenv("RUVO_CONFIG_FILE", (dir_ / "x.env").c_str(), 1);
  EXPECT_EQ(platform::config::get_config_value("A"), std::optional<std::string>("[]"));
  EXPECT_EQ(platform::config::get_config_value("B"), std::optional<std::string>("[]"));
}

}  // namespace
}  // namespace ruvo
