// The providers' replies read into wire records (what is accepted, what refuses the whole reply and with which
// words) and the page's records written from them (member order, null for absent values, UTC date-times).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hosting/page_records.hpp"
#include "hosting/wire_records.hpp"

namespace ruvo::hosting {
namespace {

// The reader's text, or "ok".
template <typename T>
std::string outcome_of(const std::string& body) {
  // The read result converts to bool, and its error text is fetched just on failure. Both outcomes
  // become plain strings, so a test table can hold accepted and refused bodies side by side.
  auto read = read_reply<T>(body);
  return read ? std::string("ok") : read.error();
}

// Same reduction for a reply whose top level is an array of T, read through read_reply_list
// instead of read_reply.
template <typename T>
std::string list_outcome_of(const std::string& body) {
  auto read = read_reply_list<T>(body);
  return read ? std::string("ok") : read.error();
}

// One row of a rule table: the raw reply body and the outcome wanted for it.
struct ReplyCase {
  const char* body;
  const char* expected;  // "ok", or the start of the error text
};

// Runs a table against one record type. The reader is a plain function pointer, so passing
// outcome_of<GithubPr> or outcome_of<GitlabMr> picks the type while the table stays untyped.
// Matching is by prefix, so a row may stop before a column number; an empty expected text would
// match anything, so rows need real words.
void expect_cases(const std::vector<ReplyCase>& cases, std::string (*read)(const std::string&)) {
  for (const auto& c : cases) {
    const auto got = read(c.body);
    // EXPECT lets the remaining rows run after a mismatch, and the body is printed because the
    // rows share this one line and could not be told apart otherwise.
    EXPECT_TRUE(got.starts_with(c.expected)) << c.body << "\n  got: " << got << "\n  expected: " << c.expected;
  }
}

// In an object, a missing member is accepted, but an explicit null is refused unless the member is
// nullable: {} passes, while a null title or draft fails. Unknown keys are skipped and names are
// case-sensitive, so "Title" with a number does not disturb title. A repeated known key refuses
// the reply.
TEST(HostingWireRecords, GithubPullRequestRules) {
  // A record may also come as an array read by position. Six elements are enough here and five are
  // not, even though an object may leave everything out. Whole numbers must be written as
  // integers, so 1.0 and 1e2 are refused, and the limits are tested on both sides: 4294967295 fits
  // u32 and 4294967296 does not.
  expect_cases(
      {
          {"{}", "ok"},
          {"[]", "invalid length 0, expected struct GithubPr with 23 elements"},
          {"[1, 2, \"t\", null, \"open\", null]", "ok"},
          {"[1, 2, \"t\", null, \"open\"]", "invalid length 5, expected struct GithubPr with 23 elements"},
          {"{\"title\": \"a\", \"title\": \"b\"}", "duplicate field `title` at line 1 column"},
          {"{\"Title\": 5}", "ok"},
          {"{\"milestone\": {\"anything\": [1, {\"x\": null}]}}", "ok"},
          {"{\"body\": null, \"merged_at\": null, \"closed_at\": null, \"mergeable\": null, \"merge_commit_sha\": null}",
           "ok"},
          {"{\"title\": null}", "invalid type: null, expected a string"},
          {"{\"state\": null}", "invalid type: null, expected a string"},
          {"{\"html_url\": 5}", "invalid type: integer `5`, expected a string"},
          {"{\"draft\": null}", "invalid type: null, expected a boolean"},
          {"{\"labels\": null}", "invalid type: null, expected a sequence"},
          {"{\"head\": null}", "invalid type: null, expected struct GithubBranchRef"},
          {"{\"head\": {}}", "ok"},
          {"{\"number\": 1.0}", "invalid type: floating point"},
          {"{\"number\": 1e2}", "invalid type: floating point"},
          {"{\"number\": -1}", "invalid value: integer `-1`, expected u32"},
          {"{\"number\": 4294967296}", "invalid value: integer `4294967296`, expected u32"},
          {"{\"number\": 4294967295}", "ok"},
          {"{\"id\": 9223372036854775807}", "ok"},
          {"{\"id\": 9223372036854775808}", "invalid value: integer `9223372036854775808`, expected i64"},
          {"{\"id\": -9223372036854775808}", "ok"},
          {"{\"user\": null}", "ok"},
          {"{\"user\": {\"login\": null}}", "invalid type: null, expected a string"},
          {"{\"user\": {\"name\": null}}", "ok"},
          {"{\"assignees\": [null]}", "invalid type: null, expected struct GithubUser"},
          {"{\"requested_reviewers\": [{\"login\": \"a\"}, 3]}", "invalid type: integer `3`, expected struct GithubUser"},
          {"{\"labels\": [{}]}", "ok"},
          {"{\"labels\": [[]]}", "invalid length 0, expected struct GithubLabel with 4 elements"},
          {"\"text\"", "invalid type: string \"text\", expected struct GithubPr"},
          {"{\"title\": \"a\"} x", "trailing characters at line 1 column"},
          {"{\"title\": ", "EOF while parsing a value at line 1 column"},
      },
      outcome_of<GithubPr>);
  // Six acceptable elements, then the loop adds 18 more (i from 6 to 23), which makes 24, one
  // above the 23 fields. The added values are all null, which members such as draft and labels
  // refuse in an object, yet the error expected is the length.
  std::string values = "[null, 0, \"\", null, \"\", null";
  for (int i = 6; i < 24; ++i) values += ", null";
  EXPECT_TRUE(outcome_of<GithubPr>(values + "]").starts_with("invalid length 24")) << outcome_of<GithubPr>(values + "]");
}

TEST(HostingWireRecords, NestingIsLimitedTo127Levels) {
  // The outer object counts as one level and the arrays supply the rest, so nested(127) is one
  // brace plus 126 brackets. The nesting sits under milestone because its content is accepted
  // whatever its shape, which leaves depth as the sole reason to refuse. levels must be at least
  // 1, since a negative count would turn into a huge string length.
  const auto nested = [](int levels) {
    return "{\"milestone\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // The two calls sit on either side of the limit: 127 levels pass and 128 fail.
  EXPECT_EQ(outcome_of<GithubPr>(nested(127)), "ok");
  EXPECT_TRUE(outcome_of<GithubPr>(nested(128)).starts_with("recursion limit exceeded at line 1"));
}

TEST(HostingWireRecords, GithubPullRequestValues) {
  auto pr = read_reply<GithubPr>(
      R"({"id": 7, "number": 12, "title": "Fix", "state": "open", "user": {"id": 3, "login": "ann"},
          "head": {"ref": "topic", "sha": "abc", "repo": {"name": "x"}}, "base": {"ref": "main"},
          "labels": [{"id": 1, "name": "bug", "color": "f00"}], "requested_reviewers": [{"login": "bo"}],
          "comments": 2, "html_url": "https://github.com/acme/app/pull/12", "draft": true})");
  // ASSERT stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(pr.has_value()) << pr.error();
  EXPECT_EQ(pr->id, 7);
  EXPECT_EQ(pr->number, 12u);
  EXPECT_EQ(pr->head.ref, "topic");
  EXPECT_EQ(pr->base.ref, "main");
  // The size is asserted before indexing, so a short list ends the test instead of reading past
  // its end.
  ASSERT_EQ(pr->labels.size(), 1u);
  EXPECT_EQ(pr->labels[0].name, "bug");
  EXPECT_FALSE(pr->labels[0].description.has_value());
  ASSERT_EQ(pr->requested_reviewers.size(), 1u);
  EXPECT_EQ(pr->requested_reviewers[0].login, "bo");
  // The reviewer was sent without an id, and the empty optional keeps that apart from an id of 0.
  EXPECT_FALSE(pr->requested_reviewers[0].id.has_value());
  EXPECT_TRUE(pr->draft);
  EXPECT_FALSE(pr->body.has_value());
}

// An id holding text passes in a merge request object because that member is not read; iid is the
// checked number. In the positional form, 18 of the 19 elements are enough and 17 are not.
TEST(HostingWireRecords, GitlabRules) {
  expect_cases(
      {
          {"{}", "ok"},
          {"{\"id\": \"skipped\", \"draft\": true}", "ok"},
          {"{\"web_url\": \"a\", \"web_url\": \"b\"}", "duplicate field `web_url`"},
          {"{\"iid\": -1}", "invalid value: integer `-1`, expected u32"},
          {"{\"iid\": 4294967296}", "invalid value"},
          {"{\"user_notes_count\": 2.5}", "invalid type: floating point"},
          {"{\"author\": null, \"description\": null, \"closed_at\": null}", "ok"},
          {"{\"assignees\": null}", "invalid type: null, expected a sequence"},
          {"{\"reviewers\": [null]}", "invalid type: null, expected struct GitlabUser"},
          {"[null,\"\",null,\"\",null,null,null,null,null,\"\",\"\",false,false,[],[],0,\"\",null]", "ok"},
          {"[null,\"\",null,\"\",null,null,null,null,null,\"\",\"\",false,false,[],[],0,\"\"]",
           "invalid length 17, expected struct GitlabMr with 19 elements"},
      },
      outcome_of<GitlabMr>);
  // Issue labels are plain strings here, so an object with a name, the form GitHub uses, is
  // refused. A milestone may be null or empty, but a null iid inside it fails: leaving the number
  // out and sending null are different things.
  expect_cases(
      {
          {"{}", "ok"},
          {"{\"labels\": [\"bug\", \"ui\"], \"milestone\": null, \"closed_by\": null}", "ok"},
          {"{\"labels\": [{\"name\": \"bug\"}]}", "invalid type: map, expected a string"},
          {"{\"labels\": [1]}", "invalid type: integer `1`, expected a string"},
          {"{\"labels\": null}", "invalid type: null, expected a sequence"},
          {"{\"title\": null}", "invalid type: null, expected a string"},
          {"{\"milestone\": {}}", "ok"},
          {"{\"milestone\": {\"due_date\": null}}", "ok"},
          {"{\"milestone\": {\"iid\": null}}", "invalid type: null, expected u32"},
          {"{\"milestone\": 3}", "invalid type: integer `3`, expected struct GitlabMilestone"},
          {"[null,\"\",null,\"\",null,null,null,null,[],[],null,0,\"\"]",
           "invalid length 13, expected struct GitlabIssue with 14 elements"},
      },
      outcome_of<GitlabIssue>);
  auto issue = read_reply<GitlabIssue>(R"({"iid": 4, "labels": ["bug", "ui"], "milestone": {"iid": 2, "title": "v1"}})");
  ASSERT_TRUE(issue.has_value());
  EXPECT_EQ(issue->labels, (std::vector<std::string>{"bug", "ui"}));
  ASSERT_TRUE(issue->milestone.has_value());
  EXPECT_EQ(issue->milestone->iid, 2u);
  EXPECT_FALSE(issue->milestone->due_date.has_value());
  // draft and work_in_progress are separate members, and setting one in the reply leaves the other
  // false.
  auto mr = read_reply<GitlabMr>(R"({"draft": true})");
  ASSERT_TRUE(mr.has_value());
  EXPECT_TRUE(mr->draft);
  EXPECT_FALSE(mr->work_in_progress);
}

// href is the one member here that must be present: a link object without it refuses the reply,
// however deep it sits. Leaving the link out, or sending null for it, is accepted, so {"html":
// null} passes and {"html": {}} does not.
TEST(HostingWireRecords, BitbucketRules) {
  expect_cases(
      {
          {"{}", "ok"},
          {"{\"type\": \"pullrequest\", \"id\": 4294967295}", "ok"},
          {"{\"id\": 4294967296}", "invalid value"},
          {"{\"id\": -1}", "invalid value"},
          {"{\"comment_count\": null}", "invalid type: null, expected u32"},
          {"{\"author\": null}", "ok"},
          {"{\"author\": {}}", "ok"},
          {"{\"author\": {\"uuid\": \"a\", \"uuid\": \"b\"}}", "duplicate field `uuid`"},
          {"{\"author\": {\"links\": {\"avatar\": null}}}", "ok"},
          {"{\"author\": {\"links\": {\"avatar\": {}}}}", "missing field `href`"},
          {"{\"links\": {\"html\": {}}}", "missing field `href`"},
          {"{\"links\": {\"html\": {\"href\": null}}}", "invalid type: null, expected a string"},
          {"{\"links\": {\"html\": null}}", "ok"},
          {"{\"links\": {}}", "ok"},
          {"{\"source\": {\"branch\": {}}}", "ok"},
          {"{\"source\": {\"branch\": {\"name\": null}}}", "invalid type: null, expected a string"},
          {"{\"title\": \"a\", \"title\": \"b\"}", "duplicate field `title`"},
          {"{\"author\": [\"u\", \"n\", null, null]}", "invalid length 4, expected struct BitbucketUser with 5 elements"},
      },
      outcome_of<BitbucketPr>);
  // A page without values is accepted, but null for it is not. One bad entry refuses the whole
  // page, even after a good one.
  expect_cases({{"{}", "ok"}, {"{\"values\": []}", "ok"}, {"{\"values\": null}", "invalid type: null, expected a sequence"},
                {"{\"values\": [{\"id\": 1}, {\"id\": -1}]}", "invalid value"}},
               outcome_of<BitbucketPrPage>);
  expect_cases({{"{\"commit\": null}", "ok"}, {"{\"commit\": {}}", "ok"},
                {"{\"commit\": {\"hash\": null}}", "invalid type: null, expected a string"}},
               outcome_of<BitbucketMergeResult>);

  // An empty object still counts as present. source {} gives a source with no branch, while branch
  // {} gives a branch whose name is the empty string, so code using the record has to handle both
  // forms.
  auto pr = read_reply<BitbucketPr>(R"({"source": {}, "destination": {"branch": {}}, "links": {}})");
  ASSERT_TRUE(pr.has_value());
  EXPECT_FALSE(pr->source->branch.has_value());
  ASSERT_TRUE(pr->destination->branch.has_value());
  EXPECT_EQ(pr->destination->branch->name, "");
  EXPECT_FALSE(pr->links->html.has_value());
  EXPECT_EQ(pr->comment_count, 0u);
}

// These compare the whole text, not a prefix, so the error for a bad element carries neither its
// index nor a position. The good first element does not save the list.
TEST(HostingWireRecords, ListsFailOnTheFirstBadElement) {
  EXPECT_EQ(list_outcome_of<GithubPr>("[]"), "ok");
  EXPECT_EQ(list_outcome_of<GithubPr>("[{}, {\"number\": 1}]"), "ok");
  EXPECT_EQ(list_outcome_of<GithubPr>("[{}, {\"number\": -1}]"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(list_outcome_of<GithubPr>("{}"), "invalid type: map, expected a sequence");
}

// Dereferences the parsed time without a check, so it is meant for literals known to parse.
PageTime at(const char* text) { return *read_provider_time(std::string(text)); }

TEST(HostingPageRecords, PullRequestIsWrittenInDeclaredOrder) {
  PullRequest pr;
  pr.id = "7";
  pr.number = 4294967295u;
  pr.title = "Fix";
  pr.state = "open";
  // An absent provider user still yields a user record: id and username are empty strings and the
  // other members are null, as the author in the expected text shows.
  pr.author = convert_provider_user(std::optional<GithubUser>());
  // The offset is folded into UTC on writing: 14:00 at +02:00 comes out as 12:00:00Z.
  pr.created_at = at("2024-05-01T14:00:00+02:00");
  pr.updated_at = at("2024-05-01T12:00:00.250Z");
  // Numeric provider ids become strings on the page, sign included, so -5 is written as "-5".
  pr.reviewers = {{convert_provider_user(GithubUser{-5, "bo", std::nullopt, std::nullopt, std::nullopt}),
                   ReviewState::pending},
                  {convert_provider_user(GithubUser{6, "cy", "Cy", "https://a/x.png", "c@x"}), ReviewState::pending}};
  // A label without an id gets an empty string, not null, and the colour passes through with its #
  // and letter case unchanged.
  pr.labels = convert_github_labels({GithubLabel{std::nullopt, "bug", "#F00", std::nullopt}});
  // Comparing the dumped text instead of parsed members makes order part of the check. Members
  // left unset above show the defaults: null for optional ones, and "", 0, false or [] for the
  // rest.
  EXPECT_EQ(
      to_json(pr).dump(),
      R"({"id":"7","number":4294967295,"title":"Fix","description":null,"state":"open",)"
      R"("author":{"id":"","username":"","name":null,"avatar_url":null,"email":null},)"
      R"("created_at":"2024-05-01T12:00:00Z","updated_at":"2024-05-01T12:00:00.250Z","merged_at":null,)"
      R"("closed_at":null,"source_branch":"","target_branch":"","is_draft":false,)"
      R"("labels":[{"id":"","name":"bug","color":"#F00","description":null}],"assignees":[],)"
      R"("reviewers":[{"user":{"id":"-5","username":"bo","name":null,"avatar_url":null,"email":null},"state":"pending"},)"
      R"({"user":{"id":"6","username":"cy","name":"Cy","avatar_url":"https://a/x.png","email":"c@x"},"state":"pending"}],)"
      R"("comments_count":0,"commits_count":0,"additions":0,"deletions":0,"url":"","mergeable":null,)"
      R"("checks_status":null,"merge_commit_sha":null})");
}

TEST(HostingPageRecords, IssueAndRepositoryRecords) {
  Issue issue;
  issue.created_at = at("2024-05-01T00:00:00Z");
  // Fractions are written as long as they need to be, in the lengths tested: none for a whole
  // second, three digits for .250, six for one microsecond and nine for the nanosecond value
  // below.
  issue.updated_at = at("2024-05-01T00:00:00.000001Z");
  issue.milestone = Milestone{"3", 4294967295u, "v1", std::nullopt, "active", at("2024-05-01T12:30:00.250Z"), 1, 2};
  EXPECT_EQ(to_json(issue).dump(),
            R"({"id":"","number":0,"title":"","description":null,"state":"",)"
            R"("author":{"id":"","username":"","name":null,"avatar_url":null,"email":null},)"
            R"("created_at":"2024-05-01T00:00:00Z","updated_at":"2024-05-01T00:00:00.000001Z","closed_at":null,)"
            R"("labels":[],"assignees":[],"milestone":{"id":"3","number":4294967295,"title":"v1","description":null,)"
            R"("state":"active","due_on":"2024-05-01T12:30:00.250Z","open_issues":1,"closed_issues":2},)"
            R"("comments_count":0,"url":"","is_pull_request":false,"closed_by":null})");
  RepoInfo repo;
  repo.is_fork = true;
  // Nine digits must survive the round trip, so PageTime has to keep nanoseconds.
  repo.created_at = at("2024-05-01T00:00:00.123456789Z");
  repo.updated_at = repo.created_at;
  const auto json = to_json(repo);
  EXPECT_TRUE(json["parent"].is_null());
  EXPECT_EQ(json["created_at"], "2024-05-01T00:00:00.123456789Z");
  // Collecting the keys in iteration order checks sequence and completeness together: a member
  // added, dropped or moved in the repository record breaks this list.
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "full_name", "description", "url", "default_branch", "stars",
                                            "forks", "open_issues", "language", "visibility", "created_at",
                                            "updated_at", "owner", "is_fork", "parent", "topics", "archived",
                                            "disabled"}));
}

TEST(HostingPageRecords, BitbucketUserAndDates) {
  // The uuid keeps its braces as the page id, and the avatar address is taken from the href inside
  // links.
  BitbucketUser user{"{u-1}", "ann", "Ann", std::nullopt, BitbucketUserLinks{BitbucketHref{"https://a/ann.png"}}};
  EXPECT_EQ(to_json(convert_provider_user(std::optional(user))).dump(),
            R"({"id":"{u-1}","username":"ann","name":"Ann","avatar_url":"https://a/ann.png","email":null})");
  // links is present but holds no avatar, a different path from having no links at all; the page
  // must still get null.
  user.links = BitbucketUserLinks{};
  EXPECT_TRUE(to_json(convert_provider_user(std::optional(user)))["avatar_url"].is_null());
  // Unreadable text and a missing value give the same empty result, so a caller cannot tell them
  // apart.
  EXPECT_FALSE(read_provider_time(std::string("yesterday")).has_value());
  EXPECT_FALSE(read_provider_time(std::nullopt).has_value());
  // Taken before the call, so a fallback to the current time cannot be earlier than it. The exact
  // value is unknown, hence a lower bound instead of equality.
  const auto before = std::chrono::system_clock::now();
  EXPECT_GE(provider_time_or_now(std::string("not a date")), before);
}

}  // namespace
}  // namespace ruvo::hosting
