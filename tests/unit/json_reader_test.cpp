// The one JSON reader: what it refuses, with which sentence and where reading stopped, and what it keeps.
#include <gtest/gtest.h>

#include <string>

#include <fmt/core.h>

#include "base/json.hpp"

namespace ruvo {
namespace {

// `text` is a std::string, not a char pointer, so that a case can hold a NUL byte in the middle.
struct ReadCase {
  const char* name;
  std::string text;
  std::string expected_error;  // empty: reads
};

class JsonReading : public ::testing::TestWithParam<ReadCase> {};

// The whole sentence is compared, so a wrong line or column fails a case just as a wrong reason
// does.
TEST_P(JsonReading, RefusesWhatIsNotOneCleanValue) {
  auto read = parse_json(GetParam().text);
  if (GetParam().expected_error.empty()) {
    EXPECT_TRUE(read) << read.error();
  } else {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), GetParam().expected_error);
  }
}

// Lines count from 1 and columns count bytes. In the second-line duplicate, a blank and the nine
// bytes of `"payload"` with its quotes put the end of the repeated name at column 10. Empty input
// gives column 0, as nothing was read. The cases with a NUL pass their length explicitly, because
// a string built from the bare literal would end at that byte. The function at the end turns
// `name` into part of the test's name, so names must be unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonReading,
    ::testing::Values(
        ReadCase{"Object", R"({"a": [1, -2, 3.5, true, null, "x"]})", ""},
        ReadCase{"TrailingBlanks", "{}\n \t", ""},
        ReadCase{"TrailingText", "{} x", "trailing characters at line 1 column 4"},
        ReadCase{"TwoValues", "{}{}", "trailing characters at line 1 column 3"},
        ReadCase{"DuplicateOnSecondLine", "{\"payload\": \"a\",\n \"payload\": \"b\"}",
                 "duplicate field `payload` at line 2 column 10"},
        ReadCase{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        ReadCase{"Unterminated", R"({"a": "b)", "EOF while parsing a string at line 1 column 8"},
        ReadCase{"LeadingZero", "01", "invalid number at line 1 column 2"},
        ReadCase{"BadEscape", R"("\q")", "invalid escape at line 1 column 3"},
        ReadCase{"LoneSurrogate", R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 8"},
        ReadCase{"RawControl", "\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        ReadCase{"NotUtf8", "\"\xff\"", "invalid unicode code point at line 1 column 2"},
        // The parser underneath ends its input at a NUL byte and skips a byte order mark; the reader does neither.
        ReadCase{"NulAfterValue", std::string("{}\0x", 4), "trailing characters at line 1 column 3"},
        ReadCase{"NulAsValue", std::string("[1,\0]", 5), "expected value at line 1 column 4"},
        ReadCase{"ByteOrderMark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        ReadCase{"HugeNumber", "[1e999]", "number out of range at line 1 column 7"},
        ReadCase{"LeadingZeroInArray", "[01]", "invalid number at line 1 column 3"},
        ReadCase{"TrailingComma", "[1,]", "expected value at line 1 column 4"},
        ReadCase{"KeyNotString", "{\"a\":1,\n  tru}", "key must be a string at line 2 column 3"},
        ReadCase{"MissingColon", R"({"a" true})", "expected `:` at line 1 column 6"},
        ReadCase{"MissingComma", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        ReadCase{"ListCut", "[1, 2", "EOF while parsing a list at line 1 column 5"},
        ReadCase{"ObjectCut", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        ReadCase{"WordMisspelt", "[trve]", "expected ident at line 1 column 4"},
        ReadCase{"SignAlone", "-", "EOF while parsing a value at line 1 column 1"},
        ReadCase{"FractionWithoutDigits", "[1.x]", "invalid number at line 1 column 4"},
        ReadCase{"UnpairedLeadingSurrogate", R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
        ReadCase{"CutMultiByte", "\"a\xC3(\"", "invalid unicode code point at line 1 column 3"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first number is the largest that fits in 64 unsigned bits; the last is one more and becomes
// a float instead of wrapping or being refused.
TEST(JsonReader, KeepsEveryNumbersKind) {
  auto read = parse_json(R"([18446744073709551615, -1, 1.5, 1e2, 18446744073709551616])");
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE((*read)[0].is_number_unsigned());
  EXPECT_EQ((*read)[0].get<std::uint64_t>(), UINT64_MAX);
  // `is_number_integer` is true for unsigned values as well, so the second check is what shows
  // that -1 was kept as signed.
  EXPECT_TRUE((*read)[1].is_number_integer() && !(*read)[1].is_number_unsigned());
  EXPECT_TRUE((*read)[2].is_number_float());
  // 1e2 is a whole number, 100, but being written with an exponent makes it a float.
  EXPECT_TRUE((*read)[3].is_number_float());
  EXPECT_TRUE((*read)[4].is_number_float());
}

TEST(JsonReader, ResolvesEscapesToUtf8) {
  auto read = parse_json(R"("q\"\u00e9\ud83d\ude00")");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->get<std::string>(), "q\"\xc3\xa9\xf0\x9f\x98\x80");
}

// The names are out of alphabetical order at each level that has several, so a reader that sorted
// them would fail. The text has no blanks because `dump` writes none.
TEST(JsonReader, KeepsMembersInDocumentOrder) {
  const std::string text = R"({"z":1,"a":{"y":[{"c":null,"b":true}],"x":"s"},"m":-2.5})";
  auto read = parse_json(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->dump(), text);
}

TEST(JsonReader, OptionsSetDepthRepeatedMembersAndSize) {
  JsonReadOptions shallow;
  // The limit is inclusive: two open brackets pass, and the third, at column 3, is refused.
  shallow.max_depth = 2;
  EXPECT_TRUE(parse_json("[[1]]", shallow));
  EXPECT_EQ(read_json("[[[1]]]", shallow).error().sentence, "recursion limit exceeded at line 1 column 3");
  EXPECT_EQ(read_json("[[[1]]]", shallow).error().kind, JsonRefusal::too_deep);

  JsonReadOptions lenient;
  lenient.refuse_duplicate_keys = false;
  auto last_wins = parse_json(R"({"a":1,"b":2,"a":{"c":3}})", lenient);
  ASSERT_TRUE(last_wins) << last_wins.error();
  // The repeated member takes the last value but keeps its first place, so `a` still comes before
  // `b`.
  EXPECT_EQ(last_wins->dump(), R"({"a":{"c":3},"b":2})");
  // With the default options a repeat is refused, also inside a nested object, and the error
  // carries the bare name beside the sentence.
  const auto repeated = read_json(R"({"a":1,"b":{"c":1,"c":2}})");
  EXPECT_EQ(repeated.error().kind, JsonRefusal::duplicate_key);
  EXPECT_EQ(repeated.error().key, "c");

  JsonReadOptions small;
  // Four bytes are still allowed: "[12]" reads and "[123]", one byte longer, does not.
  small.max_bytes = 4;
  EXPECT_TRUE(parse_json("[12]", small));
  EXPECT_EQ(read_json("[123]", small).error().kind, JsonRefusal::too_large);
}

TEST(JsonReader, TellsARepeatedMemberInObjectsOfEverySize) {
  // Names are compared one by one in a small object and through an index in a large one; each object has its own.
  const auto members = [](int count, const std::string& after = "") {
    // Each generated member ends in a comma, so one more must close the object: either `end` or
    // the text in `after`, which can repeat an earlier name.
    std::string text = "{";
    for (int i = 0; i < count; ++i) text += fmt::format("\"k{}\":{},", i, i);
    text += after.empty() ? "\"end\":0}" : after + "}";
    return text;
  };
  // The 40-member objects repeat their first and their last generated name, so both ends of a
  // large object are tried. The last case has `k5` in the outer and the inner object, which is no
  // repeat.
  const struct {
    std::string text;
    std::string repeated;  // empty: reads
  } cases[] = {
      {members(3), ""},
      {members(3, R"("k1":true)"), "k1"},
      {members(40), ""},
      {members(40, R"("k0":true)"), "k0"},
      {members(40, R"("k39":true)"), "k39"},
      {"[" + members(40) + "," + members(40) + "]", ""},
      {R"({"a":{"a":1,"b":2},"b":{"a":3}})", ""},
      {R"({"a":{"b":1},"a":2})", "a"},
      {R"({"x":[{"y":1},{"y":2}],"z":{"y":3,"y":4}})", "y"},
      {"{\"outer\":" + members(20) + ",\"k5\":1}", ""},
  };
  for (const auto& c : cases) {
    const auto read = read_json(c.text);
    if (c.repeated.empty()) {
      EXPECT_TRUE(read) << c.text << ": " << read.error().sentence;
      // A value that was read has no error to look at, so the checks below are skipped.
      continue;
    }
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().kind, JsonRefusal::duplicate_key) << c.text;
    EXPECT_EQ(read.error().key, c.repeated) << c.text;
  }
}

TEST(JsonReader, RefusesDeepNestingOfEveryShapeWithoutRecursing) {
  // Far deeper than a reader that recursed per level could survive.
  const std::size_t depth = 1'000'000;
  const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  std::string objects;
  // Each level adds five bytes here against one in the arrays, so the two texts reach the depth
  // limit at different columns.
  for (std::size_t i = 0; i < depth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(depth, '}');
  // Holds pointers because an initializer list of strings would copy these texts, which are
  // megabytes long.
  for (const std::string* text : std::initializer_list<const std::string*>{&arrays, &objects}) {
    const auto read = read_json(*text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, JsonRefusal::too_deep);
    // Only the start is compared, since the column depends on the shape of the text.
    EXPECT_TRUE(read.error().sentence.starts_with("recursion limit exceeded at line 1 column ")) << read.error().sentence;
  }
  // At the limit the whole value is read, kept and released.
  const auto deepest = parse_json(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'));
  ASSERT_TRUE(deepest) << deepest.error();
}

}  // namespace
}  // namespace ruvo
