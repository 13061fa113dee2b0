// A commit's record read from its raw text against libgit2's own parse of the same object: every text the quick
// read answers gives libgit2's record field for field, the plain shapes are answered, and whatever libgit2 refuses
// (or reads in a way the quick read does not follow) is left to libgit2.
#include "git/history/commit_info.hpp"

#include <git2.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "git/git_manager.hpp"
#include "git/handles.hpp"
#include "git/object_id.hpp"
#include "support/test_env.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::TestRepo;
using ruvo::testing::trimmed;

// Each of these lines ends in its own newline, so a case is built by joining them in git's order:
// tree, parents, author, committer, an empty line, the message. The parents need not be stored,
// because looking up a commit parses only that commit's own text.
const std::string kTree = "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\n";
const std::string kParentA = "parent 1111111111111111111111111111111111111111\n";
const std::string kParentB = "parent 2222222222222222222222222222222222222222\n";
// The time is 100 seconds after the usual author's 1700000000, so a read that took its time from
// the wrong line would differ from libgit2's record.
const std::string kCommitter = "committer Cy <cy@example.com> 1700000100 +0000\n";

// The text is a std::string rather than a C string because some cases hold a NUL byte.
struct Case {
  const char* name;
  std::string raw;
  bool answered;  // the quick read must answer (it may decline any other case)
};

// The cases that must be answered come first. Those marked false are either refused by libgit2 or
// read by it in its own lenient way. Literals with a NUL inside need the s suffix: without it
// "\nbefore\0after\n" would end at "before".
std::vector<Case> cases() {
  using namespace std::string_literals;
  const std::string author = "author Ann Author <ann@example.com> 1700000000 +0100\n";
  return {
      {"plain", kTree + kParentA + author + kCommitter + "\nSubject\n\nBody\n", true},
      {"root, leading newlines", kTree + author + kCommitter + "\n\n\n\nmessage", true},
      {"merge of three", kTree + kParentA + kParentB + kParentA + author + kCommitter + "\nmerge\n", true},
      {"upper-case parent", kTree + "parent ABCDEF1111111111111111111111111111111111\n" + author + kCommitter + "\nm\n",
       true},
      {"more headers",
       kTree + kParentA + author + kCommitter + "encoding ISO-8859-1\ngpgsig -----BEGIN-----\n \n line\n -----END-----\n" +
           "\nsigned\n",
       true},
      {"no message", kTree + author + kCommitter, true},
      {"headers, no message", kTree + author + kCommitter + "encoding UTF-8\n", true},
      {"empty line only", kTree + author + kCommitter + "\n", true},
      {"NUL in the message", kTree + author + kCommitter + "\nbefore\0after\n"s, true},
      {"spaces around the fields", kTree + "author  \t Ann  \t<  ann@example.com >  1700000000 +0100\n" + kCommitter + "\nm",
       true},
      {"angle brackets in the name", kTree + "author A <b> C <c@example.com> 5 +0000\n" + kCommitter + "\nm", true},
      {"no time", kTree + "author Ann <ann@example.com>\n" + kCommitter + "\nm", true},
      {"one byte after the address", kTree + "author Ann <ann@example.com> \n" + kCommitter + "\nm", true},
      {"negative time", kTree + "author Ann <ann@example.com> -86400 +0000\n" + kCommitter + "\nm", true},
      {"signed time", kTree + "author Ann <ann@example.com> +86400 +0000\n" + kCommitter + "\nm", true},
      {"no time zone", kTree + "author Ann <ann@example.com> 77\n" + kCommitter + "\nm", true},
      {"bad time zone", kTree + "author Ann <ann@example.com> 77 zone\n" + kCommitter + "\nm", true},
      {"not UTF-8", kTree + "author Bad \xff name <bad\xfe@example.com> 9 +0000\n" + kCommitter + "\nmsg \xc3\x28\n",
       true},
      {"empty name and address", kTree + "author <> 9 +0000\n" + kCommitter + "\nm", true},
      {"time not a number", kTree + "author Ann <ann@example.com> soon +0000\n" + kCommitter + "\nm", false},
      {"time too large", kTree + "author Ann <ann@example.com> 99999999999999999999 +0000\n" + kCommitter + "\nm", false},
      {"second author line", kTree + author + "author Bob <bob@example.com> 3 +0000\n" + kCommitter + "\nm", false},
      {"NUL in the name", kTree + "author An\0n <ann@example.com> 3 +0000\n"s + kCommitter + "\nm", false},
      {"address not closed", kTree + "author Ann <ann@example.com 3 +0000\n" + kCommitter + "\nm", false},
      {"bracket order", kTree + "author Ann >ann@example.com< 3 +0000\n" + kCommitter + "\nm", false},
      {"bad parent", kTree + "parent 12345\n" + author + kCommitter + "\nm", false},
      {"no committer", kTree + author + "\nm", false},
      {"bad committer", kTree + author + "committer nobody\n\nm", false},
      {"no author", kTree + kCommitter + "\nm", false},
      {"bad tree", "tree 4b825dc\n" + author + kCommitter + "\nm", false},
      {"author header alone", kTree + "author \n" + kCommitter + "\nm", false},
  };
}

TEST(CommitRecordFromRaw, GivesLibgit2sRecordOrLeavesItToLibgit2) {
  TestRepo repo;
  auto opened = open_repo(repo.path().string());
  ASSERT_TRUE(opened.has_value());
  // Files are numbered because the case names hold spaces and commas.
  int number = 0;
  ObjectHasher hasher;
  for (const Case& one : cases()) {
    SCOPED_TRACE(one.name);
    const std::string file = "raw-" + std::to_string(number++);
    repo.write(file, one.raw);
    // The --literally option lets git store commits it would otherwise reject as malformed, and -w
    // puts them in the object database, where the lookup below finds them.
    const std::string hex = trimmed(repo.git({"hash-object", "-t", "commit", "--literally", "-w", file}));
    git_oid id;
    ASSERT_EQ(git_oid_fromstr(&id, hex.c_str()), 0);

    const auto quick = commit_info_from_raw(id, one.raw, hasher);
    auto commit = acquire(git_commit_lookup, opened->get(), &id);
    // When libgit2 refuses the object, the quick read must have declined it too. A case marked as
    // answered that lands here is a mistake in the table.
    if (!commit) {
      EXPECT_FALSE(quick.has_value()) << "libgit2 refuses it: " << commit.error().message;
      EXPECT_FALSE(one.answered);
      continue;
    }
    if (one.answered) {
      ASSERT_TRUE(quick.has_value());
    }
    // Declining a text that libgit2 accepts is allowed here, since the marked cases were already
    // held to an answer above.
    if (!quick) continue;
    // Comparing the JSON text covers every field the record puts into JSON at once.
    EXPECT_EQ(to_json(*quick).dump(), to_json(make_commit_info(commit->get())).dump());
  }
}

TEST(CommitRecordFromRaw, TextThatDoesNotHashToTheIdIsNotRead) {
  // The text is well formed, so the two refusals below can only come from the id.
  const std::string raw = kTree + "author Ann <ann@example.com> 1 +0000\n" + kCommitter + "\nm\n";
  git_oid id;
  ASSERT_EQ(git_odb_hash(&id, raw.data(), raw.size(), GIT_OBJECT_COMMIT), 0);
  ObjectHasher hasher;
  EXPECT_TRUE(commit_info_from_raw(id, raw, hasher).has_value());
  // The extra space would merely lengthen the message and still parse, but it changes both the
  // size in the hashed header and the content.
  EXPECT_FALSE(commit_info_from_raw(id, raw + " ", hasher).has_value());
  git_oid other = id;
  // One flipped bit gives an id that is valid in form but belongs to another text.
  other.id[0] ^= 1;
  EXPECT_FALSE(commit_info_from_raw(other, raw, hasher).has_value());
}

// One hasher for every case, as a page reuses it: each id is git's, across SHA-1's block edges (the header
// "<type> <size>\0" shifts them) and for every object type.
TEST(ObjectHasher, GivesGitsIdForEveryTypeAndSize) {
  ObjectHasher hasher;
  // The name goes into the hashed header and the constant tells libgit2 the type, so each pair has
  // to mean the same type.
  const std::pair<const char*, git_object_t> types[] = {
      {"commit", GIT_OBJECT_COMMIT}, {"tree", GIT_OBJECT_TREE}, {"blob", GIT_OBJECT_BLOB}, {"tag", GIT_OBJECT_TAG}};
  for (const auto& [name, type] : types) {
    // SHA-1 works in 64-byte blocks, and its padding needs at least 9 bytes. "commit 45\0" is 10
    // bytes, so size 45 gives 55, the most that still pads within one block. Size 54 gives exactly
    // 64, as does 56 for a blob, whose header is 8 bytes.
    for (std::size_t size : {0, 1, 44, 45, 54, 55, 56, 63, 64, 65, 119, 120, 1000, 100000}) {
      std::string bytes(size, '\0');
      // The letters run a, h, o and so on, repeating every 26 bytes. As 26 does not divide 64,
      // neighbouring blocks differ, and a block hashed twice or skipped would show.
      for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i * 7 % 26);
      git_oid expected;
      ASSERT_EQ(git_odb_hash(&expected, bytes.data(), bytes.size(), type), 0);
      git_oid id;
      ASSERT_TRUE(hasher.id_of(name, bytes, id)) << name << " " << size;
      EXPECT_TRUE(git_oid_equal(&id, &expected)) << name << " of " << size << " bytes";
    }
  }
}

// A page's text written straight from its records is the text of their JSON values, byte for byte.
TEST(CommitRecordText, IsThePageTextOfTheRecordsJsonValues) {
  using namespace std::string_literals;
  CommitInfo plain{.hash = std::string(40, 'a'), .short_hash = "aaaaaaaa", .message = "Subject\n\nBody\n",
                   .author = "Ann Author", .email = "ann@example.com", .timestamp = 1700000000,
                   .parents = {std::string(40, 'b')}, .branches = {}, .tags = {}, .is_head = false};
  CommitInfo odd = plain;
  // The s suffix keeps what follows the NUL. Without it the text would stop there, and the later
  // control, non-ASCII and markup characters would go untested.
  odd.message = "quote \" backslash \\ tab \t cr \r nul \0 bell \x07 del \x7f \u00e9\u4e2d\U0001f600 </script>"s;
  odd.author = "Ünïcode \"name\"";
  odd.email = "";
  odd.timestamp = -86400;
  odd.parents = {std::string(40, 'c'), std::string(40, 'd'), std::string(40, 'e')};
  odd.branches = {"feature/x", "main", "origin/\u00fc"};
  odd.tags = {"v1.0", "\"quoted\""};
  odd.is_head = true;
  CommitInfo root = plain;
  root.parents.clear();
  root.message.clear();
  // The smallest 64-bit value has no positive counterpart, so a writer that negates before
  // printing digits would overflow on it.
  root.timestamp = std::numeric_limits<std::int64_t>::min();
  CommitInfo not_utf8 = plain;  // the engine never makes one, but the text must still be the value's
  // The bytes ff and fe cannot occur in UTF-8, and c3 opens a two-byte sequence that 28 does not
  // continue.
  not_utf8.message = "bad \xff\xfe bytes \xc3\x28";
  not_utf8.tags = {"t\xe9"};
  // No record, one record and several check the brackets and the separators as well as the fields.
  const std::vector<std::vector<CommitInfo>> pages = {{}, {plain}, {odd}, {plain, odd, root, not_utf8}};
  for (const auto& page : pages) {
    // It starts as an explicit array, so that the page without records compares as an empty list.
    Json values = Json::array();
    for (const auto& info : page) values.push_back(to_json(info));
    EXPECT_EQ(records_json_text(page), page_json_text(values)) << page.size() << " records";
  }
}

}  // namespace
}  // namespace ruvo::git
