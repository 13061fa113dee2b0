// Tags through the dispatcher as the page calls them: the listing record (field order, annotated or not, names and
// taggers that are not UTF-8), lightweight tags written by libgit2, annotated tags written by git (seen through a
// recording git), deletion, and that none of them waits for an operation in progress.
#include "git/refs/tags.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "open_project_fixture.hpp"
#include "support/fake_git.hpp"
#include "support/test_env.hpp"
#include "base/text.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::FakeGitOnPath;
using ruvo::testing::OpenProject;
using ruvo::testing::outcome;
using ruvo::testing::RecordingGit;
using ruvo::testing::TestRepo;
using ruvo::testing::trimmed;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Tag names that are not UTF-8 are listed in these escapes.
TEST(TagNameEscape, RendersEveryByteInAscii) {
  struct Case {
    const char* name;
    // A std::string with an explicit length where needed, since one sample contains a NUL byte.
    std::string bytes;
    std::string shown;
  };
  // Each sample ends in a byte that cannot occur in UTF-8. Tab, carriage return, line feed,
  // backslash and both quotes get a short escape, other printable ASCII stays, and the rest
  // becomes \x with two lower-case hex digits. That includes bytes that form a valid character: é
  // is c3 a9 and shows as \xc3\xa9.
  const std::vector<Case> cases = {
      {"tab", "a\tb\xff", "a\\tb\\xff"},
      {"carriage return", "a\rb\xff", "a\\rb\\xff"},
      {"line feed", "a\nb\xff", "a\\nb\\xff"},
      {"backslash", "a\\b\xff", "a\\\\b\\xff"},
      {"apostrophe", "it's\xff", "it\\'s\\xff"},
      {"double quote", "\"q\"\xff", "\\\"q\\\"\\xff"},
      {"delete and other controls", std::string("\x7f\x01\x00\x1f\xff", 5), "\\x7f\\x01\\x00\\x1f\\xff"},
      {"printable ASCII as itself", "v1.0 ~[x]/y-z_\xfe", "v1.0 ~[x]/y-z_\\xfe"},
      {"a UTF-8 character inside", "caf\xc3\xa9\xff", "caf\\xc3\\xa9\\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::escape_bytes(c.bytes), c.shown) << c.name;
}

// main: one commit; the project is open.
class Tags : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("f.txt", "one\n");
    head = repo.commit_all("one");
  }
  // For an annotated tag this is the id of the tag object; append ^{commit} to the name to reach
  // the commit.
  std::string rev(const std::string& name) const { return trimmed(repo.git({"rev-parse", name})); }
  Json list() const { return project.ok("list_tags"); }
  std::string tag_names() const { return repo.git({"tag", "--list"}); }
  // A tag object written as raw text (no checks), then pointed at by refs/tags/<name>.
  void raw_tag(const std::string& name, const std::string& body) const {
    // Kept inside .git so that the work tree stays unchanged. Each call overwrites the file.
    const auto file = repo.path() / ".git" / "raw-tag";
    // The header lines must come in this order. The body supplies the rest: an optional tagger
    // line, the blank line that ends the header, then the message.
    ruvo::testing::write_file(file, "object " + head + "\ntype commit\ntag " + name + "\n" + body);
    // --literally skips git's format checks, which lets the tests store tags with broken bytes or
    // no tagger.
    const auto id = trimmed(repo.git({"hash-object", "-t", "tag", "-w", "--literally", file.string()}));
    repo.git({"update-ref", "refs/tags/" + name, id});
  }

  TestRepo repo;
  std::string head;
  OpenProject project{repo};
};

TEST_F(Tags, ListsEachKindAsTheRecordThePageReads) {
  // A repository without tags answers an empty array, not null.
  EXPECT_EQ(list(), Json::array());

  repo.git({"tag", "light"});
  // Git tidies the message: trailing spaces go and one final line feed is added, while the two
  // leading spaces stay. The expected record below shows the result.
  repo.git({"tag", "-a", "-m", "Release one\n\n  notes kept  ", "release/stable"});
  repo.git({"update-ref", std::string("refs/tags/ab\xff"), head});
  raw_tag("bad-email", "tagger Ann <ann\xff@example.org> 1700000000 +0000\n\nmessage\n");
  raw_tag("bad-message", "tagger Ann <ann@example.org> 1700000000 +0000\n\nbad \xff message\n");
  // The body starts with the blank line that ends the header, so the tag has no tagger and
  // "plain\n" is its message.
  raw_tag("no-tagger", "\nplain\n");

  const Json tags = list();
  ASSERT_TRUE(tags.is_array());
  std::map<std::string, std::string> by_name;
  // Records are kept as text so that the comparisons also cover field order, and are keyed by name
  // because the order of the listing is not under test.
  for (const auto& tag : tags) by_name[tag["name"].get<std::string>()] = tag.dump();
  ASSERT_EQ(by_name.size(), 6u) << tags.dump();

  const auto annotated = rev("refs/tags/release/stable");
  EXPECT_NE(annotated, head);
  EXPECT_EQ(by_name["light"], R"({"name":"light","name_is_utf8":true,"oid":")" + head +
                                  R"(","message":null,"tagger":null,"is_annotated":false})");
  EXPECT_EQ(by_name["release/stable"],
            R"({"name":"release/stable","name_is_utf8":true,"oid":")" + annotated +
                R"(","message":"Release one\n\n  notes kept\n","tagger":"Test User <test@example.com>","is_annotated":true})");
  // The listed name has a single backslash. It is doubled in the key because of C++ and in the
  // record because of JSON.
  EXPECT_EQ(by_name["ab\\xff"], R"({"name":"ab\\xff","name_is_utf8":false,"oid":")" + head +
                                    R"(","message":null,"tagger":null,"is_annotated":false})");
  // An address that cannot be decoded is emptied and the name survives, whereas an undecodable
  // message turns null as a whole. Neither drops the tag from the list.
  EXPECT_EQ(Json::parse(by_name["bad-email"])["tagger"], "Ann <>");
  EXPECT_EQ(Json::parse(by_name["bad-email"])["message"], "message\n");
  EXPECT_EQ(Json::parse(by_name["bad-message"])["message"], nullptr);
  EXPECT_EQ(Json::parse(by_name["bad-message"])["tagger"], "Ann <ann@example.org>");
  EXPECT_EQ(Json::parse(by_name["no-tagger"])["tagger"], nullptr);
  EXPECT_EQ(Json::parse(by_name["no-tagger"])["message"], "plain\n");
  // A tag object without a tagger still counts as annotated, so a null tagger must not be read as
  // "lightweight".
  EXPECT_EQ(Json::parse(by_name["no-tagger"])["is_annotated"], true);
}

TEST_F(Tags, LightweightTagsHeadByDefaultAndAnyObjectOnRequest) {
  const std::vector<std::pair<std::string, Json>> defaults = {
      {"absent", Json()}, {"null", nullptr}, {"empty", ""}, {"spaces", "  "}, {"ideographic-space", "\u3000"},
      {"mixed-white-space", "\t\u00a0\n"}};
  for (const auto& [name, target] : defaults) {
    Json args{{"name", name}};
    // Json() is null as well, so the name of the row tells the two apart: "absent" sends no target
    // key, "null" sends an explicit null.
    if (!target.is_null() || name == "null") args["target"] = target;
    // A successful call gives its result as JSON text, hence the id in quotes.
    EXPECT_EQ(project.outcome("create_lightweight_tag", args), Json(head).dump()) << name;
    EXPECT_EQ(rev("refs/tags/" + name), head) << name;
  }

  const auto tree = rev("HEAD^{tree}");
  EXPECT_EQ(project.outcome("create_lightweight_tag", Json{{"name", "tree"}, {"target", tree}}), Json(tree).dump());
  EXPECT_EQ(trimmed(repo.git({"cat-file", "-t", "tree"})), "tree");

  // Surrounding white space is kept, so " HEAD" names nothing.
  EXPECT_EQ(project.outcome("create_lightweight_tag", Json{{"name", "spaced"}, {"target", " HEAD"}}),
            "failed to parse revision specifier - Invalid pattern ' HEAD'; class=Invalid (3); code=InvalidSpec (-12)");
  EXPECT_EQ(repo.try_git({"rev-parse", "--verify", "-q", "refs/tags/spaced"}).status, 1);
}

TEST_F(Tags, LightweightNeverOverwrites) {
  repo.write("f.txt", "two\n");
  const auto second = repo.commit_all("two");
  repo.git({"tag", "v1", head});
  // The requested target differs from the tag's present one, so the check after this would notice
  // if the tag had moved.
  EXPECT_EQ(project.outcome("create_lightweight_tag", Json{{"name", "v1"}, {"target", second}}),
            "tag already exists; class=Tag (13); code=Exists (-4)");
  EXPECT_EQ(rev("refs/tags/v1"), head);
}

TEST_F(Tags, BothCreateCommandsRefuseInvalidNames) {
  FakeGitOnPath fake;
  const std::vector<std::string> names = {"a b", "x.lock", std::string("a\0b", 3), "", "two..dots", "ends/", "a:b"};
  for (const auto& name : names) {
    EXPECT_EQ(project.outcome("create_lightweight_tag", Json{{"name", name}}), kInvalidTagNameSentence) << name;
    EXPECT_EQ(project.outcome("create_annotated_tag", Json{{"name", name}, {"message", "m"}}),
              kInvalidTagNameSentence) << name;
  }
  // Both commands refused on their own; no git process was started for any of the names.
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_EQ(tag_names(), "");
}

TEST_F(Tags, AnnotatedTagIsWrittenByGitAndAnswersTheTagObject) {
  auto made = project.call("create_annotated_tag", Json{{"name", "v2"}, {"message", "Second\n"}, {"target", nullptr}});
  ASSERT_TRUE(made.has_value()) << made.error();
  const auto id = made->get<std::string>();
  // The answer is the id of the new tag object. The commit it points at is one step further, as
  // the peeled name shows.
  EXPECT_EQ(id, rev("refs/tags/v2"));
  EXPECT_NE(id, head);
  EXPECT_EQ(rev("v2^{commit}"), head);
  EXPECT_EQ(list()[0]["oid"], id);
  EXPECT_EQ(list()[0]["message"], "Second\n");
  EXPECT_EQ(list()[0]["tagger"], "Test User <test@example.com>");
}

TEST_F(Tags, AnnotatedTagCommandLines) {
  const std::string wt = project.path();
  commands::JsonResult made;
  {
    // The fake records each command line and hands it on to the real git, so the tag does exist
    // afterwards. The block ends its life before the second half of the test.
    FakeGitOnPath git({.pass_through = true});
    made = project.call("create_annotated_tag", Json{{"name", "quiet"}, {"message", ""}, {"target", " "}});
    // The blank target is resolved to HEAD's id before git is called, so git never sees it. The
    // "--" and --end-of-options keep a name from being taken for an option, and the second command
    // reads back the id to return.
    const std::vector<std::vector<std::string>> expected = {
        {"-C", wt, "tag", "--annotate", "--message", "", "--", "quiet", head},
        {"-C", wt, "rev-parse", "--verify", "--end-of-options", "refs/tags/quiet"}};
    EXPECT_EQ(git.calls(), expected);
  }
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(*made, rev("refs/tags/quiet"));
  EXPECT_EQ(repo.git({"tag", "--list", "--format=%(contents)", "quiet"}), "\n");

  // An existing tag is refused before git starts.
  repo.git({"tag", "stable"});
  // A new fake starts with no recorded calls, so an empty list means that this request ran
  // nothing.
  FakeGitOnPath git;
  EXPECT_EQ(project.outcome("create_annotated_tag", Json{{"name", "stable"}, {"message", "m"}}),
            "Tag 'stable' already exists");
  EXPECT_TRUE(git.calls().empty());
}

TEST_F(Tags, AFailingGitTagAnswersGitsOwnWords) {
  // The text is padded with blank lines and spaces to show that the message is trimmed before it
  // is returned.
  FakeGitOnPath git({.exit_code = 128, .stderr_text = "\n  fatal: no tagger identity \n\n"});
  EXPECT_EQ(project.outcome("create_annotated_tag", Json{{"name", "v3"}, {"message", "m"}}),
            "fatal: no tagger identity");
  // After the failure there is no second command asking for the id of a tag that was not made.
  EXPECT_EQ(git.calls().size(), 1u);
}

TEST_F(Tags, DeleteRemovesOnlyAnExistingTag) {
  repo.git({"tag", "gone"});
  repo.git({"tag", "-a", "-m", "m", "kept"});
  EXPECT_EQ(project.outcome("delete_tag", Json{{"name", "gone"}}), "ok");
  EXPECT_EQ(project.outcome("delete_tag", Json{{"name", "gone"}}),
            "reference 'refs/tags/gone' not found; class=Reference (4); code=NotFound (-3)");
  EXPECT_EQ(tag_names(), "kept\n");
}

TEST_F(Tags, WorkWhileAMergeIsStopped) {
  repo.git({"checkout", "-q", "-b", "side"});
  repo.write("f.txt", "side\n");
  repo.commit_all("side");
  repo.git({"checkout", "-q", "main"});
  repo.write("f.txt", "main\n");
  const auto tip = repo.commit_all("main");
  // Both branches changed the same line, so the merge stops with a conflict and a non-zero status.
  EXPECT_NE(repo.try_git({"merge", "side"}).status, 0);

  // Until the merge is concluded HEAD remains at main's tip, and that is where a tag without a
  // target goes.
  EXPECT_EQ(project.outcome("create_lightweight_tag", Json{{"name", "during"}}), Json(tip).dump());
  EXPECT_THAT(project.outcome("create_annotated_tag", Json{{"name", "noted"}, {"message", "m"}}), StartsWith("\""));
  EXPECT_EQ(list().size(), 2u);
  EXPECT_EQ(project.outcome("delete_tag", Json{{"name", "during"}}), "ok");
  EXPECT_EQ(tag_names(), "noted\n");
  // The merge is still in progress: none of the tag commands ended it or cleaned it up.
  EXPECT_TRUE(fs::exists(repo.path() / ".git" / "MERGE_HEAD"));
}

}  // namespace
}  // namespace ruvo::git
