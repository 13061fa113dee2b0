// Hunk selection on file text: carrying chosen lines of a hunk into a text and back out, the checks that refuse a
// stale hunk, line endings and final terminators.
#include "git/index/hunk_selection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ruvo::git {
namespace {

// A hunk written the way a patch reads: " x\n" context, "+x\n" added, "-x\n" deleted, anything else an other line
// ("?note" gives the line type "note"). Counts are derived from the lines.
DiffHunk hunk(std::uint32_t old_start, std::uint32_t new_start, const std::vector<std::string>& lines) {
  DiffHunk out;
  out.old_start = old_start;
  out.new_start = new_start;
  for (const auto& written : lines) {
    DiffLine line;
    line.content = written.substr(1);
    switch (written.at(0)) {
      case ' ': line.line_type = "context"; break;
      case '+': line.line_type = "add"; break;
      case '-': line.line_type = "del"; break;
      default: line.line_type = "note"; break;
    }
    if (line.line_type != "add") ++out.old_lines;
    if (line.line_type != "del") ++out.new_lines;
    if (line.content.empty() || (line.content.back() != '\n' && line.content.back() != '\r')) {
      out.has_no_newline_marker = true;
    }
    out.lines.push_back(std::move(line));
  }
  out.header = hunk_header(out.old_start, out.old_lines, out.new_start, out.new_lines);
  return out;
}

DiffHunk new_file(const std::vector<std::string>& lines) {
  auto h = hunk(0, 1, lines);
  h.is_new_file = true;
  return h;
}

DiffHunk deleted_file(const std::vector<std::string>& lines) {
  auto h = hunk(1, 0, lines);
  h.is_deleted_file = true;
  return h;
}

std::string applied(std::string_view text, const DiffHunk& h, const LineSelection& selection = std::nullopt) {
  auto result = apply_hunk_selection(text, h, selection);
  EXPECT_TRUE(result.has_value()) << result.error();
  return result.value_or("<failed>");
}

std::string removed(std::string_view text, const DiffHunk& h, const LineSelection& selection = std::nullopt) {
  auto result = remove_hunk_selection(text, h, selection);
  EXPECT_TRUE(result.has_value()) << result.error();
  return result.value_or("<failed>");
}

struct RoundTrip {
  const char* name;
  std::string old_text;
  DiffHunk hunk;
  std::string new_text;
};

TEST(HunkSelection, WholeHunkCarriesTheOldSideToTheNewSideAndBack) {
  const std::vector<RoundTrip> cases = {
      {"modified middle", "a\nb\nc\nd\n", hunk(1, 1, {" a\n", "-b\n", "+B\n", "+X\n", " c\n"}), "a\nB\nX\nc\nd\n"},
      {"hunk after untouched lines", "1\n2\n3\n4\n5\n", hunk(3, 3, {" 3\n", "-4\n", " 5\n"}), "1\n2\n3\n5\n"},
      {"crlf", "a\r\nb\r\nc\r\n", hunk(1, 1, {" a\r\n", "-b\r\n", "+B\r\n", " c\r\n"}), "a\r\nB\r\nc\r\n"},
      {"final newline added", "a\nb", hunk(1, 1, {" a\n", "-b", "+b\n"}), "a\nb\n"},
      {"final newline removed", "a\nb\n", hunk(1, 1, {" a\n", "-b\n", "+b"}), "a\nb"},
      {"line appended without newline", "a\nb\n", hunk(1, 1, {" a\n", " b\n", "+c"}), "a\nb\nc"},
      {"file emptied", "a\nb\n", hunk(1, 0, {"-a\n", "-b\n"}), ""},
      {"empty file filled", "", hunk(0, 1, {"+a\n", "+b\n"}), "a\nb\n"},
      {"empty file filled, no final newline", "", hunk(0, 1, {"+a\n", "+b"}), "a\nb"},
      {"crlf empty file filled", "", hunk(0, 1, {"+a\r\n", "+b\r\n"}), "a\r\nb\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(applied(c.old_text, c.hunk), c.new_text);
    EXPECT_EQ(removed(c.new_text, c.hunk), c.old_text);
  }
}

TEST(HunkSelection, ChosenLinesAloneAreCarried) {
  const auto h = hunk(1, 1, {" a\n", "-b\n", "+B\n", " c\n"});
  // Only the addition: it is inserted, the deletion stays in place.
  EXPECT_EQ(applied("a\nb\nc\n", h, std::vector<std::size_t>{2}), "a\nb\nB\nc\n");
  // Only the deletion: it is dropped, nothing is inserted.
  EXPECT_EQ(applied("a\nb\nc\n", h, std::vector<std::size_t>{1}), "a\nc\n");
  // Removing only the addition from the new side; putting back only the deleted line.
  EXPECT_EQ(removed("a\nB\nc\n", h, std::vector<std::size_t>{2}), "a\nc\n");
  EXPECT_EQ(removed("a\nB\nc\n", h, std::vector<std::size_t>{1}), "a\nb\nB\nc\n");
  // Repeated, out-of-range and context positions add nothing; an empty selection changes nothing.
  EXPECT_EQ(applied("a\nb\nc\n", h, std::vector<std::size_t>{2, 2, 0, 99}), "a\nb\nB\nc\n");
  EXPECT_EQ(applied("a\nb\nc\n", h, std::vector<std::size_t>{}), "a\nb\nc\n");
  EXPECT_EQ(removed("a\nB\nc\n", h, std::vector<std::size_t>{}), "a\nB\nc\n");
}

TEST(HunkSelection, CrlfTextStaysCrlfWhateverTheHunkUses) {
  const auto h = hunk(1, 1, {" a\n", "+x\n", " b\n"});
  EXPECT_EQ(applied("a\r\nb\r\nc\r\n", h), "a\r\nx\r\nb\r\nc\r\n");
  EXPECT_EQ(removed("a\r\nx\r\nb\r\n", h), "a\r\nb\r\n");
}

TEST(HunkSelection, FinalTerminatorOfATextWithoutFinalNewline) {
  // "a\nb" gains "c" after its last line; the marker says a line of the hunk lacks a newline.
  const auto h = hunk(1, 1, {" a\n", "-b", "+b\n", "+c"});
  ASSERT_TRUE(h.has_no_newline_marker);
  EXPECT_EQ(applied("a\nb", h, std::vector<std::size_t>{3}), "a\nb\nc");
  // Staging the deletion alone leaves "a\n": the last kept line (the context line) has its newline.
  EXPECT_EQ(applied("a\nb", h, std::vector<std::size_t>{1}), "a\n");
  // Without the marker the text's own last byte decides.
  auto plain = hunk(1, 1, {" a\n", "+x\n"});
  EXPECT_EQ(applied("a\nb", plain), "a\nx\nb");
  EXPECT_EQ(applied("a\nb\n", plain), "a\nx\nb\n");
}

TEST(HunkSelection, EmptyTextEndsLikeTheLastKeptHunkLine) {
  // Apply into an empty text: the last kept "add" line decides (no kept line: no terminator).
  EXPECT_EQ(applied("", hunk(0, 1, {"+x\n", "+y\n"})), "x\ny\n");
  EXPECT_EQ(applied("", hunk(0, 1, {"+x\n", "+y"})), "x\ny");
  EXPECT_EQ(applied("", hunk(0, 1, {"+x\n", "+y"}), std::vector<std::size_t>{0}), "x\n");
  EXPECT_EQ(applied("", hunk(0, 1, {"+x\n"}), std::vector<std::size_t>{}), "");
  // Remove from an emptied file: putting the deleted lines back restores their terminators.
  EXPECT_EQ(removed("", hunk(1, 0, {"-a\n", "-b\n"})), "a\nb\n");
  EXPECT_EQ(removed("", hunk(1, 0, {"-a\n", "-b\n"}), std::vector<std::size_t>{1}), "b\n");
  EXPECT_EQ(removed("", hunk(1, 0, {"-a\n", "-b"})), "a\nb");
  EXPECT_EQ(removed("", hunk(1, 0, {"-a\r\n"})), "a\r\n");
}

TEST(HunkSelection, NewAndDeletedFilesAreRebuiltFromTheHunk) {
  const auto added = new_file({"+a\n", "+b\n", "+c"});
  EXPECT_EQ(applied("ignored\n", added), "a\nb\nc");
  EXPECT_EQ(applied("ignored\n", added, std::vector<std::size_t>{0, 1}), "a\nb\n");
  EXPECT_EQ(applied("", added, std::vector<std::size_t>{}), "");
  EXPECT_EQ(removed("ignored", added, std::vector<std::size_t>{0, 1, 2}), "");
  EXPECT_EQ(removed("ignored", added), "");
  EXPECT_EQ(removed("ignored", added, std::vector<std::size_t>{2}), "a\nb\n");
  EXPECT_EQ(removed("ignored", added, std::vector<std::size_t>{}), "a\nb\nc");

  const auto deleted = deleted_file({"-a\r\n", "-b\r\n"});
  EXPECT_EQ(removed("ignored", deleted), "a\r\nb\r\n");
  EXPECT_EQ(removed("ignored", deleted, std::vector<std::size_t>{1}), "b\r\n");
  EXPECT_EQ(removed("", deleted_file({"-a\n", "-b"})), "a\nb");
  // The deleted-file rule is tested first.
  auto both = deleted_file({"-a\n"});
  both.is_new_file = true;
  EXPECT_EQ(removed("", both), "a\n");
}

TEST(HunkSelection, StaleHunksAreRefusedWithTheLineThatDiffers) {
  const auto h = hunk(1, 1, {" a\n", " b\n", " c\n", "+x\n"});
  auto mismatch = apply_hunk_selection("a\nb\nC\n", h, std::vector<std::size_t>{3});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(),
            "Content mismatch at line 3. Expected 'c\n', found 'C'. The file may have changed since the diff was "
            "generated.");
  auto beyond = apply_hunk_selection("a\nb\n", h, std::nullopt);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error(), "Hunk applies beyond end of file (expected line 3, file has 2 lines).");

  auto removal_mismatch = remove_hunk_selection("a\nb\nC\nx\n", h, std::nullopt);
  ASSERT_FALSE(removal_mismatch.has_value());
  EXPECT_EQ(removal_mismatch.error(), "Content mismatch at line 3 while removing hunk. Expected 'c\n', found 'C'.");
  auto removal_beyond = remove_hunk_selection("a\nb\n", h, std::nullopt);
  ASSERT_FALSE(removal_beyond.has_value());
  EXPECT_EQ(removal_beyond.error(), "Hunk removal goes beyond end of file (expected line 3, file has 2 lines).");
}

TEST(HunkSelection, UnchosenLinesAreCheckedToo) {
  // The deleted line no longer matches although only the addition is chosen.
  const auto h = hunk(1, 1, {" a\n", "-b\n", "+x\n"});
  auto result = apply_hunk_selection("a\nz\n", h, std::vector<std::size_t>{2});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "Content mismatch at line 2. Expected 'b\n', found 'z'. The file may have changed since the diff was "
            "generated.");
  // In the removal direction the added lines are the ones that must be present.
  auto removal = remove_hunk_selection("a\nz\n", h, std::vector<std::size_t>{1});
  ASSERT_FALSE(removal.has_value());
  EXPECT_EQ(removal.error(), "Content mismatch at line 2 while removing hunk. Expected 'x\n', found 'z'.");
}

TEST(HunkSelection, StartPastTheEndWithoutCheckedLinesFailsAfterTheWalk) {
  auto result = apply_hunk_selection("a\n", hunk(5, 5, {"+x\n"}), std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Hunk applies beyond end of file (expected line 5, file has 1 lines).");
  auto removal = remove_hunk_selection("a\n", hunk(5, 5, {"-x\n"}), std::nullopt);
  ASSERT_FALSE(removal.has_value());
  EXPECT_EQ(removal.error(), "Hunk removal goes beyond end of file (expected line 5, file has 1 lines).");
  // Appending right after the last line is inside the file.
  EXPECT_EQ(applied("a\n", hunk(2, 2, {"+x\n"})), "a\nx\n");
}

TEST(HunkSelection, OtherLinesAreTakenOnlyWhereTheyMatch) {
  // A matching other line advances through the text; a non-matching one is ignored without error.
  EXPECT_EQ(applied("a\nb\nc\n", hunk(1, 1, {" a\n", "?b\n", "+x\n", " c\n"})), "a\nb\nx\nc\n");
  EXPECT_EQ(applied("a\nb\n", hunk(1, 1, {" a\n", "?zzz\n", "+x\n", " b\n"})), "a\nx\nb\n");
}

TEST(HunkSelection, CountsInTheHeaderAreNotRead) {
  auto h = hunk(1, 1, {" a\n", "-b\n", "+B\n"});
  const auto expected = applied("a\nb\n", h);
  h.old_lines = 40;
  h.new_lines = 0;
  h.header = "@@ -9,9 +9,9 @@";
  EXPECT_EQ(applied("a\nb\n", h), expected);
  EXPECT_EQ(expected, "a\nB\n");
}

TEST(HunkSelection, TextLinesCutAtLfOnly) {
  // A single LF is one empty line; a CR inside a line stays in it.
  EXPECT_EQ(applied("\n", hunk(1, 1, {" \n", "+x\n"})), "\nx\n");
  EXPECT_EQ(applied("a\rb\n", hunk(1, 1, {" a\rb\n", "+x\n"})), "a\rb\nx\n");
}

TEST(HunkSelection, MixedLineEndingsAreRefused) {
  const std::string sentence =
      "Partial line operations are unavailable for mixed or bare-CR line endings; use whole-file Stage, Unstage, or "
      "Discard instead";
  for (const std::string text : {"a\nb\r\n", "a\r\nb\n", "a\rb\n", "a\r\nb\r", "\r", "\na\r\n"}) {
    auto result = reject_mixed_line_endings(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().display(), sentence);
  }
  for (const std::string text : {"", "a\r\nb\r\n", "a\nb\n", "a\nb", "a\r\nb", "no ending"}) {
    EXPECT_TRUE(reject_mixed_line_endings(text).has_value()) << text;
  }
}

TEST(HunkSelection, JoinAndLastKeptLine) {
  EXPECT_EQ(join_text_lines({}, "\n", true), "");
  EXPECT_EQ(join_text_lines({"a", "b"}, "\r\n", false), "a\r\nb");
  EXPECT_EQ(join_text_lines({"a", "b"}, "\n", true), "a\nb\n");
  EXPECT_EQ(join_text_lines({""}, "\n", true), "\n");

  const auto h = hunk(1, 1, {" a\n", "-b", "+c"});
  EXPECT_EQ(last_kept_line_newline(h.lines, std::nullopt, HunkDirection::apply), false);          // "+c"
  EXPECT_EQ(last_kept_line_newline(h.lines, std::vector<std::size_t>{}, HunkDirection::apply), false);  // "-b"
  EXPECT_EQ(last_kept_line_newline(h.lines, std::vector<std::size_t>{1}, HunkDirection::apply), true);  // " a\n"
  EXPECT_EQ(last_kept_line_newline(h.lines, std::vector<std::size_t>{2}, HunkDirection::remove), true);   // " a\n"
  EXPECT_EQ(last_kept_line_newline(h.lines, std::vector<std::size_t>{1, 2}, HunkDirection::remove), false);  // "-b"
  EXPECT_EQ(last_kept_line_newline(hunk(0, 0, {"?x\n"}).lines, std::nullopt, HunkDirection::remove), std::nullopt);
  EXPECT_EQ(last_kept_line_newline(hunk(0, 0, {"+x\r"}).lines, std::nullopt, HunkDirection::apply), true);
}

}  // namespace
}  // namespace ruvo::git
