/*
 * Pins the JSON form of diff records in both directions, with one small record as the common
 * fixture. On the way out, the exact text of one list is fixed first; the direct text writer and
 * the writer that consumes its input are then compared with the plain JSON value over harder
 * records. On the way back, hunks are read from JSON and checked for equality, defaults and the
 * exact wording of each refusal. The tests share no mutable state, so they can run in any order.
 */
#include "git/diff/diff_records.hpp"

#include <gtest/gtest.h>

#include "commands/diff_record_args.hpp"

namespace ruvo::git {
namespace {

using commands::read_diff_hunk;
using commands::read_diff_line;

// Counts and header are set by hand, not derived from the lines, so a change to the lines needs
// matching changes to new_lines, the header arguments and additions. The two lines differ on
// purpose: one has both numbers and is unstaged, the other has no old number and is staged.
DiffFile sample_file() {
  DiffFile file;
  file.path = "src/a.txt";
  file.status = "modified";
  DiffHunk hunk;
  hunk.old_start = 1;
  hunk.old_lines = 1;
  hunk.new_start = 1;
  hunk.new_lines = 2;
  hunk.header = hunk_header(1, 1, 1, 2);
  hunk.lines.push_back({"context", "a\n", 1, 1, false});
  hunk.lines.push_back({"add", "b\n", std::nullopt, 2, true});
  file.hunks.push_back(hunk);
  file.additions = 1;
  return file;
}

// Comparing dumped text rather than values makes key order part of the check, and shows that an
// absent optional is written as null instead of being left out.
TEST(DiffRecords, WritesFieldsInDeclaredOrderWithNullOptionals) {
  const Json json = to_json(std::vector<DiffFile>{sample_file()});
  EXPECT_EQ(json.dump(),
            R"([{"path":"src/a.txt","old_path":null,"status":"modified","hunks":[{"old_start":1,"old_lines":1,)"
            R"("new_start":1,"new_lines":2,"is_new_file":false,"is_deleted_file":false,"has_no_newline_marker":false,)"
            R"("header":"@@ -1,1 +1,2 @@","lines":[{"line_type":"context","content":"a\n","old_line_number":1,)"
            R"("new_line_number":1,"staged":false},{"line_type":"add","content":"b\n","old_line_number":null,)"
            R"("new_line_number":2,"staged":true}]}],"is_binary":false,"additions":1,"deletions":0,)"
            R"("preview_truncated":false}])");
}

// The answer written as text straight from the records, and the JSON value built by giving the records up, are both
// exactly the JSON value of the records as the window writes it for the page.
TEST(DiffRecords, TextWriterAndMovingWriterMatchTheJsonValue) {
  DiffFile escapes = sample_file();
  escapes.path = "dir/caf\xc3\xa9 \"quoted\" back\\slash \xf0\x9f\x99\x82.txt";
  // The explicit length 12 is the four characters of "ctl " plus eight control bytes.
  escapes.hunks[0].lines.push_back({"del", std::string("ctl \x01\x1f\x7f\b\f\t\r\n", 12), 7, std::nullopt, true});
  escapes.hunks[0].lines.push_back({"context", "", std::nullopt, std::nullopt, false});
  // Without the length, the string would end at the NUL and lose " inside". 4294967295 is the
  // largest 32-bit unsigned value, so a writer using a signed type would show up here.
  escapes.hunks[0].lines.push_back({"add", std::string("nul \0 inside", 12), std::nullopt, 4294967295u, false});
  escapes.hunks[0].has_no_newline_marker = true;
  // Copied after the extra lines and the marker are in place, so both hunks carry them; the
  // changes below touch the copy alone.
  escapes.hunks.push_back(escapes.hunks[0]);
  escapes.hunks[1].old_start = 0;
  escapes.hunks[1].new_start = 4294967295u;
  escapes.hunks[1].is_new_file = true;
  escapes.hunks[1].is_deleted_file = true;
  DiffFile renamed;
  renamed.path = "new name.txt";
  renamed.old_path = "old\tname.txt";
  renamed.status = "renamed";
  renamed.additions = 4294967295u;
  renamed.deletions = 12;
  renamed.preview_truncated = true;
  DiffFile binary;
  binary.path = "image.png";
  binary.status = "untracked";
  binary.is_binary = true;
  DiffFile not_utf8 = sample_file();  // never produced by the collector, still written as the library would
  not_utf8.path = "bad\xfe\xff.txt";
  // Two kinds of malformed UTF-8: \xe9 followed by a space, and a lead byte \xc3 cut off by the
  // newline.
  not_utf8.hunks[0].lines[0].content = "caf\xe9 \xc3\n";

  // The empty list covers output without records, and the lists of several files cover the
  // separators between them.
  const std::vector<std::vector<DiffFile>> cases = {
      {}, {sample_file()}, {escapes}, {renamed, binary}, {escapes, renamed, binary, sample_file()}, {not_utf8}};
  for (const auto& files : cases) {
    const std::string expected = page_json_text(to_json(files));
    // The prefix shows that the writer appends to the string and keeps what it already holds.
    std::string text = "kept:";
    append_json_text(text, files);
    EXPECT_EQ(text, "kept:" + expected);
    // The rvalue overload empties its argument, as checked below, so it gets a copy and the const
    // case stays intact.
    std::vector<DiffFile> given_up = files;
    EXPECT_EQ(page_json_text(to_json(std::move(given_up))), expected);
    EXPECT_TRUE(given_up.empty());
  }
}

TEST(DiffRecords, HunkHeadersAlwaysCarryBothCounts) {
  EXPECT_EQ(hunk_header(1, 1, 1, 2), "@@ -1,1 +1,2 @@");
  // A side without lines is written as 0,0, and a count of 1 is spelled out above although unified
  // diff allows leaving it off.
  EXPECT_EQ(hunk_header(0, 0, 1, 3), "@@ -0,0 +1,3 @@");
}

TEST(DiffRecords, HunkReadsBackWhatWasWritten) {
  const DiffHunk hunk = sample_file().hunks[0];
  auto read = read_diff_hunk(to_json(hunk));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, hunk);
}

TEST(DiffRecords, HunkReaderDefaultsAndIgnoresUnknownKeys) {
  // The first line omits old_line_number and the second gives it as null: both must read as no
  // number. The flags and staged are absent and must become false, while old_lines 0 is a valid
  // count.
  const Json minimal = Json::parse(
      R"({"old_start":3,"old_lines":0,"new_start":4,"new_lines":1,"header":"@@ -3,0 +4,1 @@","surprise":[1],)"
      R"("lines":[{"line_type":"add","content":"x\n","new_line_number":4,"note":"ignored"},)"
      R"({"line_type":"context","content":"y","old_line_number":null}]})");
  auto hunk = read_diff_hunk(minimal);
  ASSERT_TRUE(hunk) << hunk.error();
  EXPECT_FALSE(hunk->is_new_file);
  EXPECT_FALSE(hunk->is_deleted_file);
  EXPECT_FALSE(hunk->has_no_newline_marker);
  ASSERT_EQ(hunk->lines.size(), 2u);
  EXPECT_EQ(hunk->lines[0].old_line_number, std::nullopt);
  EXPECT_EQ(hunk->lines[0].new_line_number, 4u);
  EXPECT_FALSE(hunk->lines[0].staged);
  EXPECT_EQ(hunk->lines[1].old_line_number, std::nullopt);
}

TEST(DiffRecords, HunkReaderRefusals) {
  const Json base = Json::parse(
      R"({"old_start":1,"old_lines":1,"new_start":1,"new_lines":2,"header":"@@ -1,1 +1,2 @@","lines":[]})");
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string message;
  };
  // Fields are checked in a fixed order: with both lines and new_lines erased, the message names
  // new_lines. Counts must fit 32 unsigned bits, so 4294967296, one past the maximum, is refused
  // like -1. Null is refused for booleans, unlike for the optional line numbers. Errors inside a
  // line carry no index or path.
  const std::vector<Case> cases = {
      {"missing header", [](Json& j) { j.erase("header"); }, "missing field `header`"},
      {"missing lines", [](Json& j) { j.erase("lines"); }, "missing field `lines`"},
      {"first missing field wins", [](Json& j) { j.erase("lines"); j.erase("new_lines"); }, "missing field `new_lines`"},
      {"negative start", [](Json& j) { j["old_start"] = -1; }, "invalid value: integer `-1`, expected u32"},
      {"too large", [](Json& j) { j["new_lines"] = 4294967296ull; }, "invalid value: integer `4294967296`, expected u32"},
      {"fraction", [](Json& j) { j["old_lines"] = 1.5; }, "invalid type: floating point `1.5`, expected u32"},
      {"text count", [](Json& j) { j["old_lines"] = "1"; }, "invalid type: string \"1\", expected u32"},
      {"null boolean", [](Json& j) { j["is_new_file"] = nullptr; }, "invalid type: null, expected a boolean"},
      {"header not text", [](Json& j) { j["header"] = 5; }, "invalid type: integer `5`, expected a string"},
      {"line old number -1", [](Json& j) { j["lines"] = Json::parse(R"([{"line_type":"del","content":"x","old_line_number":-1}])"); },
       "invalid value: integer `-1`, expected u32"},
      {"line without content", [](Json& j) { j["lines"] = Json::parse(R"([{"line_type":"del"}])"); },
       "missing field `content`"},
      {"line without anything", [](Json& j) { j["lines"] = Json::parse(R"([{}])"); }, "missing field `line_type`"},
      {"line staged null", [](Json& j) { j["lines"] = Json::parse(R"([{"line_type":"add","content":"","staged":null}])"); },
       "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so one case's erased or replaced fields don't leak into the
    // next.
    Json value = base;
    c.change(value);
    auto read = read_diff_hunk(value);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.message) << c.name;
  }
  // Values that aren't objects must be refused too; the wording is left open here.
  EXPECT_FALSE(read_diff_hunk(Json::array()));
  EXPECT_FALSE(read_diff_line(Json("text")));
}

TEST(DiffRecords, ArgumentReaderReportsThroughTheDispatcherWording) {
  // With old_start present, old_lines is the first field missing, so the argument reader must give
  // the same sentence form as read_diff_hunk.
  auto read = commands::ArgReader<DiffHunk>::read(Json::parse(R"({"old_start":1})"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "missing field `old_lines`");
}

}  // namespace
}  // namespace ruvo::git
