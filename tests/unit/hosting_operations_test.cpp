// The hosted-provider commands end to end through the dispatcher: a repository whose remote names the provider, a
// signed-in token, and the provider's API answered by a recording fake (GitLab, Bitbucket; replies shaped as their
// public API documentation shows) or by the OpenAPI mock of GitHub's own description (requests validated).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "hosting/repo_manager.hpp"
#include "auth/auth_manager.hpp"
#include "commands/dispatcher.hpp"
#include "hosting/operations.hpp"
#include "open_project_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/github_openapi_peer.hpp"
#include "support/http_test_routes.hpp"
#include "support/memory_keychain.hpp"
#include "support/test_pki.hpp"
#include "auth/provider_http.hpp"

namespace ruvo::hosting {
namespace {

using git::ProviderKind;
using testing::CannedResponse;
using testing::FakeHttpServer;

// A repository with one remote, its own application state signed in to `provider`, and the commands' dispatcher.
class HostedProject {
 public:
  // The remote and the signed-in provider are separate arguments, so a test can pair a GitLab
  // remote with a GitHub sign-in. The manager starts without a client, and a test calls init()
  // when it wants one, which leaves room to test the commands before set-up.
  HostedProject(const std::string& remote, ProviderKind provider) {
    repo_.git({"remote", "add", "origin", remote});
    state_ = testing::repository_only_state();
    state_->auth_manager = std::make_shared<auth::AuthManager>(std::make_shared<testing::MemoryKeychain>());
    state_->repo_manager = std::make_shared<runtime::RwLocked<RepoManager>>();
    state_->auth_manager->set_current_session(
        auth::AuthToken{provider, "test-token", std::nullopt, std::nullopt, std::nullopt});
    // EXPECT and not ASSERT, since a constructor cannot use the fatal form, which returns from the
    // function.
    EXPECT_TRUE(testing::open_in(*state_, repo_.path().string()).has_value());
    dispatcher_.emplace(state_);
  }

  // Adds the repository's path to every call, so a test passes only the arguments it is about.
  // `args` is a copy, so the caller's object stays as it was.
  commands::JsonResult call(std::string_view name, Json args = Json::object()) {
    args["expectedRepo"] = repo_.path().string();
    return dispatcher_->invoke(name, args);
  }
  // Goes past call() because this command follows the sign-in and is sent without a repository
  // path.
  commands::JsonResult init() { return dispatcher_->invoke("init_repo_manager", Json::object()); }
  // Hands out the value without taking its lock, so it is meant for the moments when no command is
  // running.
  RepoManager& manager() { return state_->repo_manager->value; }
  auth::AuthManager& auth() { return *state_->auth_manager; }

 private:
  // Members are destroyed in reverse order: first the dispatcher, then this object's hold on the
  // state, and last the repository on disk that both work on.
  testing::TestRepo repo_;
  std::shared_ptr<app::AppState> state_;
  std::optional<commands::Dispatcher> dispatcher_;
};

class HostedFakes : public ::testing::Test {
 protected:
  // The settings read the fakes' ports, so this runs in the constructor body, when both servers
  // exist.
  HostedFakes() { routes_.emplace(settings()); }
  // The fakes' routes and certificate authority, with the services' own limits.
  platform::HttpTestSettings settings() const {
    platform::HttpTestSettings settings;
    settings.routes = {{"gitlab.com", 443, gitlab_.port()}, {"api.bitbucket.org", 443, bitbucket_.port()}};
    settings.ca_file = testing::test_pki().ca_file.string();
    return settings;
  }
  static testing::FakeHttpServerOptions tls() { return {.tls = testing::test_pki().server}; }
  FakeHttpServer gitlab_{tls()};
  FakeHttpServer bitbucket_{tls()};
  // Declared after the fakes and so destroyed before them; the routes never outlive the servers
  // they lead to.
  std::optional<testing::ScopedHttpTestSettings> routes_;
};

// One merge request as GitLab's merge request API documents it (fields the client does not read included).
constexpr const char* kGitlabMergeRequest = R"({
  "id": 1, "iid": 7, "project_id": 3, "title": "Add feature", "description": "Details", "state": "opened",
  "created_at": "2024-03-01T12:00:00.000+02:00", "updated_at": "2024-03-02T08:30:15.250Z",
  "merged_by": null, "merged_at": null, "closed_by": null, "closed_at": null,
  "target_branch": "main", "source_branch": "feature", "user_notes_count": 2, "upvotes": 0, "downvotes": 0,
  "author": {"id": 42, "name": "Ann Admin", "username": "ann", "state": "active",
             "avatar_url": "https://gitlab.example/ann.png", "web_url": "https://gitlab.com/ann"},
  "assignees": [{"id": 43, "name": "Bo", "username": "bo", "state": "active", "avatar_url": null}],
  "reviewers": [{"id": 44, "name": "Cy", "username": "cy", "state": "active", "avatar_url": null}],
  "labels": ["bug"], "draft": false, "work_in_progress": true, "milestone": null,
  "merge_when_pipeline_succeeds": false, "merge_status": "can_be_merged", "detailed_merge_status": "mergeable",
  "sha": "8888888888888888888888888888888888888888", "merge_commit_sha": null, "squash_commit_sha": null,
  "web_url": "https://gitlab.com/group/sub/project/-/merge_requests/7",
  "references": {"short": "!7", "relative": "!7", "full": "group/sub/project!7"}
})";

// What the merge request above must turn into. The number and the id both come from `iid` (7), not
// from the global `id` (1), and ids become text. "opened" becomes "open". 12:00 at +02:00 becomes
// 10:00Z; a zero fraction is dropped, but .250 is kept. `draft` is false, yet `work_in_progress`
// alone is enough to make it a draft. Reviewers have no verdict in the reply and so are "pending",
// and counts that the reply lacks are 0.
constexpr const char* kExpectedGitlabRecord =
    R"({"id":"7","number":7,"title":"Add feature","description":"Details","state":"open",)"
    R"("author":{"id":"42","username":"ann","name":"Ann Admin","avatar_url":"https://gitlab.example/ann.png","email":null},)"
    R"("created_at":"2024-03-01T10:00:00Z","updated_at":"2024-03-02T08:30:15.250Z","merged_at":null,"closed_at":null,)"
    R"("source_branch":"feature","target_branch":"main","is_draft":true,"labels":[],)"
    R"("assignees":[{"id":"43","username":"bo","name":"Bo","avatar_url":null,"email":null}],)"
    R"("reviewers":[{"user":{"id":"44","username":"cy","name":"Cy","avatar_url":null,"email":null},"state":"pending"}],)"
    R"("comments_count":2,"commits_count":0,"additions":0,"deletions":0,)"
    R"("url":"https://gitlab.com/group/sub/project/-/merge_requests/7","mergeable":true,"checks_status":null,)"
    R"("merge_commit_sha":null})";

// Follows one project through the life of its list: refused before set-up, fetched, served from
// the cache, dropped by a creation and fetched again, and finally a merge. The steps depend on
// this order, because the request counts build on the ones before.
TEST_F(HostedFakes, GitlabMergeRequestsListCacheCreateAndMerge) {
  HostedProject project("git@gitlab.com:group/sub/project.git", ProviderKind::gitlab);
  // Before init() there is no client. The list and the creation report this in different
  // sentences, and both are fixed here.
  EXPECT_EQ(project.call("get_pull_requests", {{"stateFilter", "open"}}).error(),
            "Repository manager not initialized. Please authenticate first.");
  EXPECT_EQ(project.call("create_pull_request", {{"title", "t"}, {"body", ""}, {"head", "a"}, {"base", "b"}}).error(),
            "Repository manager not initialized");
  ASSERT_TRUE(project.init().has_value());

  // Plain slashes, since the fake looks up answers by the decoded path; the recorded targets below
  // hold the "%2F" that was really sent.
  const std::string mrs = "/api/v4/projects/group/sub/project/merge_requests";
  gitlab_.answer("GET", mrs, CannedResponse{.body = std::string("[") + kGitlabMergeRequest + "]"});
  const auto listed = project.call("get_pull_requests", {{"stateFilter", "open"}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // Comparing the dumped text fixes the order of the fields as well as their values.
  EXPECT_EQ(listed->dump(), std::string("[") + kExpectedGitlabRecord + "]");
  ASSERT_EQ(gitlab_.requests().size(), 1u);
  const auto sent = gitlab_.requests()[0];
  EXPECT_EQ(sent.method, "GET");
  // GitLab's word for open merge requests is "opened".
  EXPECT_EQ(sent.target, "/api/v4/projects/group%2Fsub%2Fproject/merge_requests?state=opened&per_page=50&page=1");
  EXPECT_EQ(sent.header("authorization"), "Bearer test-token");
  EXPECT_EQ(sent.header("accept"), "application/json");

  // Served from the cache: nothing sent.
  ASSERT_TRUE(project.call("get_pull_requests", {{"stateFilter", "open"}}).has_value());
  EXPECT_EQ(gitlab_.requests().size(), 1u);

  // Answers are kept by method and path, so this one stands beside the answer for the list and
  // does not replace it.
  gitlab_.answer("POST", mrs, CannedResponse{.status = 201, .body = kGitlabMergeRequest});
  const auto created = project.call("create_pull_request",
                                    {{"title", "Add feature"}, {"body", ""}, {"head", "feature"}, {"base", "main"}});
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ((*created)["number"], 7);
  const auto posted = gitlab_.requests().back();
  EXPECT_EQ(posted.method, "POST");
  EXPECT_EQ(posted.target, "/api/v4/projects/group%2Fsub%2Fproject/merge_requests");
  EXPECT_EQ(posted.body,
            R"({"title":"Add feature","description":"","source_branch":"feature","target_branch":"main","allow_collaboration":true})");
  EXPECT_EQ(posted.header("content-type"), "application/json");

  // The creation dropped the cached list: the next list asks again.
  ASSERT_TRUE(project.call("get_pull_requests", {{"stateFilter", "open"}}).has_value());
  // One request for the first list and one for this one; the cached call between them sent
  // nothing.
  EXPECT_EQ(gitlab_.requests_to("GET", mrs).size(), 2u);

  // The method is checked against the three allowed words, so an unknown one ends in this sentence
  // and not in a provider's error.
  EXPECT_EQ(project.call("merge_pull_request", {{"number", 7}, {"method", "fast"}}).error(),
            "Invalid merge method. Use 'merge', 'squash', or 'rebase'");
  // Counted just before the merge, so the check below shows that merging takes exactly one
  // request.
  const auto before = gitlab_.requests().size();
  gitlab_.answer("PUT", mrs + "/7/merge",
                 CannedResponse{.body = R"({"iid": 7, "sha": "abc", "state": "merged", "title": ""})"});
  // The reply's state "merged" gives the flag and its `sha` the commit. Its title is empty, so the
  // message falls back to "Merged".
  const auto merged = project.call("merge_pull_request", {{"number", 7}, {"method", "rebase"}});
  ASSERT_TRUE(merged.has_value()) << merged.error();
  EXPECT_EQ(merged->dump(), R"({"sha":"abc","merged":true,"message":"Merged"})");
  ASSERT_EQ(gitlab_.requests().size(), before + 1);
  EXPECT_EQ(gitlab_.requests().back().target, "/api/v4/projects/group%2Fsub%2Fproject/merge_requests/7/merge");
  // Options that were not given are sent as null, and `squash` is true only when that method is
  // chosen; here it is "rebase".
  EXPECT_EQ(gitlab_.requests().back().body,
            R"({"sha":null,"merge_commit_message":null,"squash_commit_message":null,"squash":false,"should_remove_source_branch":false})");
}

// The page sets the client up before lists, never before create or merge: a token renewed (or dropped) since is
// still the one every request carries, and the old token's cached lists go with it.
TEST_F(HostedFakes, EveryRequestCarriesTheCurrentToken) {
  // The project is set up once, and init() is not called again in this test. Each later command
  // has to notice the changed session by itself.
  HostedProject project("git@gitlab.com:group/project.git", ProviderKind::gitlab);
  ASSERT_TRUE(project.init().has_value());
  const std::string mrs = "/api/v4/projects/group/project/merge_requests";
  gitlab_.answer("GET", mrs, CannedResponse{.body = "[]"});
  gitlab_.answer("POST", mrs, CannedResponse{.status = 201, .body = kGitlabMergeRequest});
  gitlab_.answer("PUT", mrs + "/7/merge", CannedResponse{.body = R"({"iid": 7, "sha": "abc", "state": "merged"})"});
  ASSERT_TRUE(project.call("get_pull_requests", {{"stateFilter", "open"}}).has_value());

  // Changes only the session. The hosting client is not told, which is just the situation after a
  // token is renewed in the background.
  const auto renew = [&](const char* token) {
    project.auth().set_current_session(auth::AuthToken{ProviderKind::gitlab, token, std::nullopt, std::nullopt, std::nullopt});
  };
  renew("renewed-once");
  ASSERT_TRUE(project.call("create_pull_request", {{"title", "t"}, {"body", ""}, {"head", "a"}, {"base", "b"}}));
  EXPECT_EQ(gitlab_.requests().back().header("authorization"), "Bearer renewed-once");
  renew("renewed-twice");
  ASSERT_TRUE(project.call("merge_pull_request", {{"number", 7}, {"method", "merge"}}));
  EXPECT_EQ(gitlab_.requests().back().header("authorization"), "Bearer renewed-twice");
  renew("renewed-thrice");
  // The same filter as the first list, so an entry that survived the renewals would be found under
  // the same key. The count of two stands for that first request and this one.
  ASSERT_TRUE(project.call("get_pull_requests", {{"stateFilter", "open"}}).has_value());
  EXPECT_EQ(gitlab_.requests_to("GET", mrs).size(), 2u) << "the old token's cached list is not served";
  EXPECT_EQ(gitlab_.requests().back().header("authorization"), "Bearer renewed-thrice");

  // Signed out meanwhile: nothing is sent with the old token.
  project.auth().set_current_session(std::nullopt);
  // The client from the last renewal still existed when the session was cleared. The command must
  // answer as if no set-up had taken place, and the unchanged count shows that the old token was
  // not used once more.
  const auto before = gitlab_.requests().size();
  EXPECT_EQ(project.call("create_pull_request", {{"title", "t"}, {"body", ""}, {"head", "a"}, {"base", "b"}}).error(),
            "Repository manager not initialized");
  EXPECT_EQ(gitlab_.requests().size(), before);
}

// A provider's error body is quoted only in part, cut between characters; a reply past the read limit is not read
// at all and says so. Streaming that reply is slow on a busy machine, so the time limits are lifted to the hang
// guard: only the byte bound ends it.
TEST_F(HostedFakes, ErrorSentencesQuoteAtMostAFewKibibytes) {
  // Starts from a copy of the fixture's settings because the new set has to carry the routes and
  // the certificate authority too; only the limits differ. It has to be in place before the
  // project sends anything.
  auto unhurried = settings();
  unhurried.limits = testing::uniform_http_limits(testing::kHangGuard);
  const testing::ScopedHttpTestSettings lifted(std::move(unhurried));
  HostedProject project("https://gitlab.com/group/project.git", ProviderKind::gitlab);
  ASSERT_TRUE(project.init().has_value());
  const std::string issues = "/api/v4/projects/group/project/issues";
  // Each "\xC3\xA9" is one character of two bytes, so 3000 of them make 6000 bytes. The "a" put in
  // front in the second case shifts them to odd offsets: "a" and 2047 characters fill 4095 bytes,
  // and the next character would take bytes 4096 and 4097. It would be split at the limit of 4096,
  // so it is left out whole, and the text reports 6001 bytes in all.
  std::string accented;
  for (int i = 0; i < 3000; ++i) accented += "\xC3\xA9";
  std::string kept;
  for (int i = 0; i < 2047; ++i) kept += "\xC3\xA9";
  // Rows without `oversize` send their body as written. The 5000 single-byte characters can be cut
  // at exactly 4096. The last row sends one byte more than the read limit of 16777216; its status
  // is 401, but the sentence speaks of the size alone, because the body was not read.
  const struct {
    int status;
    std::string body;
    std::string shown;
    std::optional<std::size_t> oversize = std::nullopt;
  } cases[] = {
      {401, "Bad credentials", "Authentication failed: Bad credentials"},
      {401, "a" + accented, "Authentication failed: a" + kept + "... (6001 bytes in all)"},
      {500, std::string(5000, 'x'), "API error: HTTP 500 Internal Server Error: " + std::string(4096, 'x') +
                                        "... (5000 bytes in all)"},
      {401, "", "API error: The provider's reply is larger than 16777216 bytes and was not read",
       auth::kProviderReplyLimit + 1},
  };
  // Every row asks for the same issue list. This works because a failed reply is not cached, so
  // each call reaches the fake and gets the answer just registered.
  for (const auto& c : cases) {
    gitlab_.answer("GET", issues, CannedResponse{.status = c.status, .body = c.body, .oversize_bytes = c.oversize});
    const auto shown = project.call("get_issues", {{"stateFilter", "open"}});
    ASSERT_FALSE(shown.has_value());
    EXPECT_EQ(shown.error(), c.shown) << c.status << " with " << c.body.size() << " bytes";
  }
}

// Covers the values that GitLab gives in another shape than the application's records: labels as
// bare names, due dates without a time, and projects with fields left null.
TEST_F(HostedFakes, GitlabIssuesAndProject) {
  HostedProject project("https://gitlab.com/group/project.git", ProviderKind::gitlab);
  ASSERT_TRUE(project.init().has_value());
  gitlab_.answer("GET", "/api/v4/projects/group/project/issues", CannedResponse{.body = R"([{
    "id": 76, "iid": 6, "project_id": 1, "title": "Broken", "description": null, "state": "opened",
    "created_at": "2024-05-01T00:00:00Z", "updated_at": "2024-05-01T00:00:00Z", "closed_at": null, "closed_by": null,
    "labels": ["docs", "ui"], "milestone": {"id": 12, "iid": 3, "project_id": 1, "title": "v1", "description": null,
    "state": "active", "due_date": "2024-05-31", "web_url": "https://gitlab.com/group/project/-/milestones/3"},
    "assignees": [], "author": {"id": 1, "username": "ann", "name": "Ann", "avatar_url": null},
    "user_notes_count": 1, "web_url": "https://gitlab.com/group/project/-/issues/6", "confidential": false}])"});
  const auto issues = project.call("get_issues", {{"stateFilter", "open"}});
  ASSERT_TRUE(issues.has_value()) << issues.error();
  ASSERT_EQ(issues->size(), 1u);
  const auto& issue = (*issues)[0];
  EXPECT_EQ(issue["state"], "open");
  // GitLab sends only the names of labels, so the name also serves as the id, and every label gets
  // the same fixed colour.
  EXPECT_EQ(issue["labels"].dump(),
            R"([{"id":"docs","name":"docs","color":"cccccc","description":null},{"id":"ui","name":"ui","color":"cccccc","description":null}])");
  // The due date has no time of day and is read as midnight UTC.
  EXPECT_EQ(issue["milestone"]["due_on"], "2024-05-31T00:00:00Z");
  // The number is the milestone's `iid` (3), which counts within the project, and not its global
  // `id` (12).
  EXPECT_EQ(issue["milestone"]["number"], 3);
  EXPECT_EQ(gitlab_.requests().back().target, "/api/v4/projects/group%2Fproject/issues?state=opened&per_page=50&page=1");

  gitlab_.answer("POST", "/api/v4/projects/group/project/issues",
                 CannedResponse{.status = 201, .body = R"({"iid": 7, "title": "New", "state": "opened"})"});
  const auto created = project.call("create_issue", {{"title", "New"}, {"body", "b"}, {"labels", {"a&b", "c"}}});
  ASSERT_TRUE(created.has_value()) << created.error();
  // GitLab takes the labels as one comma-separated string, so the two names are joined. The "&"
  // stays as it is, since this is a JSON body and not a query.
  EXPECT_EQ(gitlab_.requests().back().body,
            R"({"title":"New","description":"b","labels":"a&b,c","assignee_ids":[]})");
  // The issue lists of the project were dropped.
  ASSERT_TRUE(project.call("get_issues", {{"stateFilter", "open"}}).has_value());
  // Two list requests in all: the one before the creation and this one, which would have come from
  // the cache if the creation had not cleared it.
  EXPECT_EQ(gitlab_.requests_to("GET", "/api/v4/projects/group/project/issues").size(), 2u);

  gitlab_.answer("GET", "/api/v4/projects/group/project", CannedResponse{.body = R"({
    "id": 3, "name": "project", "path_with_namespace": "group/project", "description": null,
    "web_url": "https://gitlab.com/group/project", "default_branch": null, "visibility": "private",
    "topics": ["x"], "star_count": 5, "forks_count": 1, "open_issues_count": 2,
    "created_at": "2024-03-01T12:00:00+02:00", "last_activity_at": "2024-03-02T00:00:00Z",
    "forked_from_project": {}, "archived": false, "namespace": {"id": 2}})"});
  const auto info = project.call("get_repo_info");
  ASSERT_TRUE(info.has_value()) << info.error();
  // The reply's branch is null, and the record falls back to "main" so that the field is always
  // filled here.
  EXPECT_EQ((*info)["default_branch"], "main");
  EXPECT_EQ((*info)["created_at"], "2024-03-01T10:00:00Z");
  // The presence of `forked_from_project` decides this, even though the object is empty.
  EXPECT_EQ((*info)["is_fork"], true);
  // The reply names no language, so the record holds null and not an empty string.
  EXPECT_TRUE((*info)["language"].is_null());
  EXPECT_EQ(gitlab_.requests().back().target, "/api/v4/projects/group%2Fproject");
}

// Bitbucket wraps its lists in an object with a `values` array and nests branches, avatars and
// links, so each of these has to be taken out of its inner object. Issues are the exception among
// the commands: they are refused without asking the provider.
TEST_F(HostedFakes, BitbucketPullRequestsAndNoIssues) {
  HostedProject project("git@bitbucket.org:team/tool.git", ProviderKind::bitbucket);
  ASSERT_TRUE(project.init().has_value());
  const std::string prs = "/2.0/repositories/team/tool/pullrequests";
  bitbucket_.answer("GET", prs, CannedResponse{.body = R"({"pagelen": 50, "size": 1, "page": 1, "values": [{
    "type": "pullrequest", "id": 5, "title": "Fix", "description": "d", "state": "SUPERSEDED",
    "author": {"type": "user", "uuid": "{a-1}", "username": "ann", "display_name": "Ann",
               "links": {"avatar": {"href": "https://bitbucket.org/ann.png"}}},
    "source": {"branch": {"name": "fix"}, "commit": {"hash": "abc"}}, "destination": {"branch": {"name": "main"}},
    "comment_count": 3, "created_on": "2024-03-01T12:00:00.123456+00:00", "updated_on": "2024-03-01T12:00:00+00:00",
    "links": {"html": {"href": "https://bitbucket.org/team/tool/pull-requests/5"}}}]})"});
  const auto listed = project.call("get_pull_requests", {{"stateFilter", "all"}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["state"], "open");
  EXPECT_EQ((*listed)[0]["author"]["avatar_url"], "https://bitbucket.org/ann.png");
  // The six digits of the fraction are kept, and the "+00:00" offset is written as "Z".
  EXPECT_EQ((*listed)[0]["created_at"], "2024-03-01T12:00:00.123456Z");
  EXPECT_EQ((*listed)[0]["url"], "https://bitbucket.org/team/tool/pull-requests/5");
  // Bitbucket has no word for all states, so the filter "all" is written out as a list of three.
  // The page size also has another name here, `pagelen`.
  EXPECT_EQ(bitbucket_.requests().back().target, prs + "?state=OPEN,DECLINED,MERGED&pagelen=50");

  // The reply holds just two fields. The creation must still succeed, so missing fields have to be
  // read as defaults and not as a parse error.
  bitbucket_.answer("POST", prs, CannedResponse{.status = 201, .body = R"({"id": 6, "state": "OPEN"})"});
  const auto created = project.call("create_pull_request", {{"title", "T"}, {"body", ""}, {"head", "fix"}, {"base", "main"}});
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(bitbucket_.requests().back().body,
            R"({"title":"T","description":"","source":{"branch":{"name":"fix"}},"destination":{"branch":{"name":"main"}}})");
  EXPECT_EQ(bitbucket_.requests().back().header("content-type"), "application/json");

  // A merged pull request names the commit the merge made in merge_commit.
  bitbucket_.answer("POST", prs + "/6/merge", CannedResponse{.body = R"({"type": "pullrequest", "id": 6,
    "state": "MERGED", "title": "Done", "merge_commit": {"type": "commit", "hash": "9f8e7d6c5b4a"},
    "close_source_branch": false})"});
  // The commit is taken from the nested `merge_commit.hash`, and the message is the pull request's
  // title, "Done", where an empty title would give the fallback seen in the GitLab merge.
  const auto merged = project.call("merge_pull_request", {{"number", 6}, {"method", "squash"}});
  ASSERT_TRUE(merged.has_value()) << merged.error();
  EXPECT_EQ(merged->dump(), R"({"sha":"9f8e7d6c5b4a","merged":true,"message":"Done"})");
  EXPECT_EQ(bitbucket_.requests().back().body, R"({"type":"squash","message":null,"merge_strategy":"squash"})");

  // Taken before the two issue commands, so the equal count at the end shows that neither of them
  // sent a request.
  const auto sent = bitbucket_.requests().size();
  EXPECT_EQ(project.call("get_issues", {{"stateFilter", "open"}}).error(),
            "API error: Bitbucket Cloud removed its native issue tracker API. Use Jira or another issue tracker for "
            "this repository.");
  EXPECT_EQ(project.call("create_issue", {{"title", "x"}, {"body", ""}, {"labels", Json::array()}}).error(),
            "API error: Bitbucket Cloud removed its native issue tracker API. Use Jira or another issue tracker for "
            "this repository.");
  EXPECT_EQ(bitbucket_.requests().size(), sent);
}

// Set-up follows the sign-in alone and does not look at the remote, so init() succeeds here. The
// mismatch is found only when a command is about to send, and GitLab's fake must then have
// received nothing.
TEST_F(HostedFakes, AGithubTokenNeverReachesGitlab) {
  HostedProject project("https://gitlab.com/group/project.git", ProviderKind::github);
  ASSERT_TRUE(project.init().has_value());
  EXPECT_EQ(project.call("get_pull_requests", {{"stateFilter", "open"}}).error(),
            "This repository is on GitLab; you are signed in to GitHub");
  EXPECT_EQ(project.call("get_repo_info").error(), "This repository is on GitLab; you are signed in to GitHub");
  EXPECT_TRUE(gitlab_.requests().empty());
}

// Each provider has its own parameter names and order: the assignee is `assignee` for GitHub and
// `assignee_username` for GitLab, which also says "opened" for "open". Values are percent-encoded,
// so "a&b c" becomes "a%26b%20c" and its "&" cannot start a new parameter.
TEST(HostedQueries, ValuesAreEncodedAndGitlabSaysOpened) {
  ListFilter filter;
  filter.state = "open";
  filter.labels = "a&b c";
  filter.assignee = "ann smith";
  filter.per_page = 50;
  filter.page = 1;
  EXPECT_EQ(issue_query(ProviderKind::github, filter), "state=open&assignee=ann%20smith&labels=a%26b%20c&per_page=50&page=1");
  EXPECT_EQ(issue_query(ProviderKind::gitlab, filter),
            "state=opened&labels=a%26b%20c&assignee_username=ann%20smith&per_page=50&page=1");
  // Without encoding, this state would add a parameter `x` of its own to the query. The labels and
  // the assignee are still set in the filter, but the query for pull requests leaves them out.
  filter.state = "closed&x=1";
  EXPECT_EQ(pull_request_query(ProviderKind::github, filter), "state=closed%26x%3D1&per_page=50&page=1");
  EXPECT_EQ(pull_request_query(ProviderKind::gitlab, {.state = "closed"}), "state=closed&per_page=30&page=1");
  // An empty filter still gives a complete query: open ones, 30 to a page, first page.
  EXPECT_EQ(pull_request_query(ProviderKind::github, {}), "state=open&per_page=30&page=1");
}

// Checks the conversions at their edges, with records that are empty except for the fields that
// decide the result.
TEST(HostedConversions, StatesAndFlags) {
  GithubPr pr;
  pr.state = "closed";
  // The presence of a merge date makes the pull request "merged", whether or not the date can be
  // read. The unreadable date itself is left out of the result and does not make the conversion
  // fail.
  pr.merged_at = "not a date";
  EXPECT_EQ(github_pr_to_pull_request(pr).state, "merged");
  EXPECT_FALSE(github_pr_to_pull_request(pr).merged_at.has_value());
  pr.merged_at.reset();
  EXPECT_EQ(github_pr_to_pull_request(pr).state, "closed");
  GitlabMr mr;
  // "locked" is not a state of the application's own, and the conversion gives "open" for it. The
  // merge status is read separately and turns into a plain true or false.
  mr.state = "locked";
  mr.merge_status = "cannot_be_merged";
  EXPECT_EQ(gitlab_mr_to_pull_request(mr).state, "open");
  EXPECT_EQ(gitlab_mr_to_pull_request(mr).mergeable, false);
  // With nothing filled in, the visibility is the cautious "private" and the branch falls back to
  // "main".
  BitbucketRepo repo;
  EXPECT_EQ(convert_bitbucket_repo(repo).visibility, "private");
  EXPECT_EQ(convert_bitbucket_repo(repo).default_branch, "main");
  // A branch that is present but has an empty name is taken as given, so the fallback to "main"
  // applies only when the whole object is missing. For the language, by contrast, an empty string
  // counts as none.
  repo.mainbranch = BitbucketBranch{};
  repo.language = "";
  EXPECT_EQ(convert_bitbucket_repo(repo).default_branch, "");
  EXPECT_FALSE(convert_bitbucket_repo(repo).language.has_value());
  GithubIssue issue;
  // The comparison is case-sensitive: "OPEN" is not "open" and so counts as closed. GitHub lists
  // pull requests among the issues and marks them with a `pull_request` object, whose presence
  // alone sets the flag, even when it is empty.
  issue.state = "OPEN";
  issue.pull_request = Json::object();
  EXPECT_EQ(convert_github_issue(issue).state, "closed");
  EXPECT_TRUE(convert_github_issue(issue).is_pull_request);
}

// GitHub's side of every command, validated against GitHub's own description: the peer, api.github.com routed to it,
// and a project whose remote is on GitHub, signed in and with its client set up.
class GithubOpenApiCommands : public ::testing::Test {
 protected:
  // This work is in SetUp and not in a constructor because a skip or a fatal failure here also
  // keeps the test body from running, so the tests can use `project_` without checking it. The
  // routes must be active before the project is created, so that no command can reach the real
  // host.
  void SetUp() override {
    if (!peer_.skip_reason().empty()) GTEST_SKIP() << peer_.skip_reason();
    ASSERT_EQ(peer_.error(), "");
    routes_.emplace(peer_.routes_to_github());
    project_.emplace("https://github.com/acme/app.git", ProviderKind::github);
    ASSERT_TRUE(project_->init().has_value());
  }

  // The peer comes first and so is destroyed last, after the project that sends to it and the
  // routes that lead there. The other two are optional because they exist only when the peer is
  // running.
  testing::GithubOpenApiPeer peer_;
  std::optional<testing::ScopedHttpTestSettings> routes_;
  std::optional<HostedProject> project_;
};

// The client keeps its connection: the second request after the cache expired needs no new TCP and TLS set-up.
TEST_F(GithubOpenApiCommands, RequestsOfOneClientShareAConnection) {
  HostedProject& project = *project_;
  project.manager().cache_ttl = std::chrono::steady_clock::duration(-1);  // every entry already expired
  // Both calls ask for the same thing. Only the expired cache makes the second one go out at all;
  // otherwise there would be a single exchange and nothing to compare.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(project.call("get_repo_info").has_value());
  const auto exchanges = peer_.exchanges();
  ASSERT_EQ(exchanges.size(), 2u);
  // Rules out zero, so two exchanges without a recorded connection cannot pass as sharing one.
  EXPECT_GT(exchanges[0].connection, 0);
  EXPECT_EQ(exchanges[1].connection, exchanges[0].connection) << "one handshake for both";
}

// Runs each of the six commands once against the mock, so a request that GitHub's description does
// not allow fails its command here. The replies are the description's examples, which is why they
// speak of octocat/Hello-World while the requests go to acme/app.
TEST_F(GithubOpenApiCommands, EveryOperationIsARequestGithubTakes) {
  HostedProject& project = *project_;
  const auto pulls = project.call("get_pull_requests", {{"stateFilter", "open"}});
  ASSERT_TRUE(pulls.has_value()) << pulls.error();
  ASSERT_FALSE(pulls->empty());
  EXPECT_EQ((*pulls)[0]["number"], 1347);
  EXPECT_EQ((*pulls)[0]["title"], "Amazing new feature");
  EXPECT_EQ((*pulls)[0]["author"]["username"], "octocat");
  EXPECT_EQ((*pulls)[0]["created_at"], "2011-01-26T19:01:12Z");
  // The example lists requested reviewers, and a requested review has no verdict yet, so it is
  // "pending".
  EXPECT_EQ((*pulls)[0]["reviewers"][0]["state"], "pending");

  const auto created = project.call("create_pull_request",
                                    {{"title", "Amazing new feature"}, {"body", ""}, {"head", "octocat:new-feature"},
                                     {"base", "master"}});
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ((*created)["number"], 1347);
  const auto merged = project.call("merge_pull_request", {{"number", 1347}, {"method", "squash"}});
  ASSERT_TRUE(merged.has_value()) << merged.error();
  EXPECT_EQ((*merged)["merged"], true);
  const auto info = project.call("get_repo_info");
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ((*info)["full_name"], "octocat/Hello-World");
  const auto issues = project.call("get_issues", {{"stateFilter", "open"}});
  ASSERT_TRUE(issues.has_value()) << issues.error();
  const auto issue = project.call("create_issue", {{"title", "Found a bug"}, {"body", "It broke"}, {"labels", {"bug"}}});
  ASSERT_TRUE(issue.has_value()) << issue.error();
  EXPECT_EQ((*issue)["title"], "Found a bug");

  const auto exchanges = peer_.exchanges();
  // One exchange for each command, in the order of the calls, so the indexes below follow that
  // order: list, create, merge, repository, issues, new issue. No command is repeated, so the
  // cache takes none of them away.
  ASSERT_EQ(exchanges.size(), 6u);
  EXPECT_EQ(exchanges[0].target, "/repos/acme/app/pulls?state=open&per_page=50&page=1");
  EXPECT_EQ(exchanges[1].body,
            R"({"title":"Amazing new feature","body":"","head":"octocat:new-feature","base":"master","draft":false,"maintainer_can_modify":true})");
  EXPECT_EQ(exchanges[2].method, "PUT");
  EXPECT_EQ(exchanges[2].target, "/repos/acme/app/pulls/1347/merge");
  // Only the chosen method is sent. Unlike GitLab's merge body, this one carries no null entries
  // for options that were not given.
  EXPECT_EQ(exchanges[2].body, R"({"merge_method":"squash"})");
  EXPECT_EQ(exchanges[4].target, "/repos/acme/app/issues?state=open&per_page=50&page=1");
  // Here the empty assignee list and the null milestone are sent, and the mock's validation
  // accepts both.
  EXPECT_EQ(exchanges[5].body, R"({"title":"Found a bug","body":"It broke","labels":["bug"],"assignees":[],"milestone":null})");
  // A last check over all exchanges; the method and the target are printed to show which request
  // was refused.
  for (const auto& exchange : exchanges) EXPECT_LT(exchange.status, 300) << exchange.method << " " << exchange.target;
}

}  // namespace
}  // namespace ruvo::hosting
