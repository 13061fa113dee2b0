#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"

namespace ruvo::text {
namespace {

// Each sequence is judged the same wherever it stands in ASCII text: at the start, at the end, across the eight-byte
// steps of the ASCII scan, or alone.
TEST(Utf8Check, SequencesJudgedAlikeAtEveryPosition) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii\n", true},
      {std::string("nul\0byte", 8), true},
      {"\x7f", true},
      {"caf\xc3\xa9", true},                 // two bytes
      {"\xe2\x82\xac", true},                // three bytes
      {"\xf0\x9f\x99\x82", true},            // four bytes
      {"\xef\xbf\xbf", true},                // a noncharacter is still UTF-8
      {"\xf4\x8f\xbf\xbf", true},            // the last code point
      {"\xe9", false},                       // Latin-1
      {"\xc3", false},                       // cut short
      {"\xe2\x82", false},                   // cut short
      {"\xf0\x9f\x99", false},               // cut short
      {"\x80", false},                       // lone continuation byte
      {"\xc0\xaf", false},                   // overlong
      {"\xe0\x80\xaf", false},               // overlong
      {"\xed\xa0\x80", false},               // surrogate
      {"\xf4\x90\x80\x80", false},           // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},       // five-byte form
      {"\xfe\xff", false},
      {"\xc3\xa9\xc3", false},               // valid, then cut short
  };
  for (const auto& c : cases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string text = std::string(before, 'a') + c.bytes + std::string(after, 'z');
        EXPECT_EQ(is_valid_utf8(text), c.valid) << escape_bytes(c.bytes) << " after " << before << " before " << after;
      }
    }
  }
}

// The JSON string writer gives what the JSON library writes for every character that may need an escape, wherever it
// stands relative to the eight-byte steps of the scan, alone, twice, or among plain text and other UTF-8.
TEST(JsonStringWriter, WritesWhatTheJsonLibraryWritesAtEveryPosition) {
  std::vector<std::string> specials;
  for (int byte = 0; byte < 0x80; ++byte) specials.emplace_back(1, static_cast<char>(byte));
  for (const char* text : {"\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x99\x82", "\x7f", "\"\\", "\r\n"}) specials.emplace_back(text);
  for (const auto& special : specials) {
    for (std::size_t length = 0; length <= 19; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::string value(length, 'a');
        value.insert(at, special);
        if (at + 9 <= value.size()) value.insert(at + 9, special);  // a second one, a step further on
        std::string written = "kept";
        ASSERT_TRUE(append_json_string(written, value));
        EXPECT_EQ(written, "kept" + Json(value).dump()) << ::testing::PrintToString(value);
      }
    }
  }
  std::string untouched = "kept";
  EXPECT_FALSE(append_json_string(untouched, "caf\xe9 and more text"));
  EXPECT_EQ(untouched, "kept");
}

}  // namespace
}  // namespace ruvo::text
