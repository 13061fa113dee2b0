// Object ids from the page: read over the whole text, never resolved; they leave as 40 lower-case hex digits.
#include "git/object_id.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git/repo_objects.hpp"

namespace ruvo::git {
namespace {

const std::string kFull = "0123456789abcdef0123456789abcdef01234567";

TEST(ObjectId, ParsesTheWholeTextOrSaysWhyNot) {
  struct Case {
    const char* name;
    std::string text;
    std::string answer;  // the id in hex, or the error's display text
  };
  const std::vector<Case> cases = {
      {"full id", kFull, kFull},
      {"upper case comes out lower case", "0123456789ABCDEF0123456789ABCDEF01234567", kFull},
      {"an abbreviation is zero-padded", "abc1234", "abc1234000000000000000000000000000000000"},
      {"empty", "", "unable to parse OID - too short; class=Invalid (3)"},
      {"41 digits", kFull + "8", "unable to parse OID - too long; class=Invalid (3)"},
      {"not hex", "HEAD", "unable to parse OID - contains invalid characters; class=Invalid (3)"},
      {"trailing space", kFull.substr(0, 39) + " ", "unable to parse OID - contains invalid characters; class=Invalid (3)"},
      {"NUL inside", std::string("abc\0def", 7), kNulByteSentence},
  };
  for (const auto& c : cases) {
    auto id = parse_object_id(c.text);
    EXPECT_EQ(id ? oid_hex(*id) : id.error().display(), c.answer) << c.name;
  }
}

}  // namespace
}  // namespace ruvo::git
