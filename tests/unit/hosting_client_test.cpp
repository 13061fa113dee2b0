// The provider client against loopback fakes that stand in for the three APIs: the headers each provider gets, the
// refusals made before anything is sent, the rate-limit guard, the status mapping and the client's set-up.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "auth/auth_manager.hpp"
#include "commands/dispatcher.hpp"
#include "hosting/api_client.hpp"
#include "hosting/repo_manager.hpp"
#include "open_project_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/github_openapi_peer.hpp"
#include "support/http_test_routes.hpp"
#include "support/loopback_port.hpp"
#include "support/memory_keychain.hpp"
#include "support/test_pki.hpp"

namespace ruvo::hosting {
namespace {

using git::ProviderKind;
using testing::CannedResponse;
using testing::FakeHttpServer;
using testing::FakeHttpServerOptions;

// Makes the client through init_repo_manager, as the application does, with a new manager each
// time. The shared pointer keeps the client alive after the local manager is gone, and each call
// starts with no rate-limit values recorded, which the rate-limit test depends on.
std::shared_ptr<const ApiClient> client_for(ProviderKind provider, std::string token = "tok-1") {
  RepoManager manager;
  init_repo_manager(manager, {provider, std::move(token)});
  return manager.api_client;
}

// One TLS fake per API host, each recording what it receives.
class HostingClient : public ::testing::Test {
 protected:
  // Sends each API's public host and port to the matching fake, so the client under test keeps its
  // real URLs. The certificate authority of the test certificates has to be given as well, or the
  // TLS handshake with the fakes would fail.
  HostingClient() {
    platform::HttpTestSettings settings;
    settings.routes = {{"api.github.com", 443, github_.port()},
                       {"gitlab.com", 443, gitlab_.port()},
                       {"api.bitbucket.org", 443, bitbucket_.port()}};
    settings.ca_file = testing::test_pki().ca_file.string();
    routes_.emplace(std::move(settings));
  }

  // Builds the request even for a repository that has to be refused; the tests then show that
  // send_provider_request stops it. The repository is passed along with the request so that it can
  // be checked against the client's provider.
  Result<platform::HttpResponse, ApiError> get(const ApiClient& client, const RemoteRepo& repo) {
    return send_provider_request(client, repo, build_provider_request(client, "GET", repo_api_url(repo)));
  }

  // Adds up all three fakes, so a zero proves that a refused request went nowhere, not merely that
  // it missed the expected host.
  std::size_t requests_everywhere() const {
    return github_.requests().size() + gitlab_.requests().size() + bitbucket_.requests().size();
  }

  // Static because the member initialisers below call it while the fixture is still being
  // constructed.
  static FakeHttpServerOptions tls() { return {.tls = testing::test_pki().server}; }
  FakeHttpServer github_{tls()};
  FakeHttpServer gitlab_{tls()};
  FakeHttpServer bitbucket_{tls()};
  // Filled in the constructor body, once the fakes have their ports. As the last member it is
  // destroyed first, so the routes end before the servers they point to.
  std::optional<testing::ScopedHttpTestSettings> routes_;
};

// The GitLab answer is registered under a path with plain slashes although the request arrives
// with "%2F": the fake finds answers by the decoded path and records the target as it was sent.
TEST_F(HostingClient, EachProviderGetsItsHeadersAndPath) {
  github_.answer("GET", "/repos/acme/app", CannedResponse{.body = "{}"});
  gitlab_.answer("GET", "/api/v4/projects/group/sub/project", CannedResponse{.body = "{}"});
  bitbucket_.answer("GET", "/2.0/repositories/team/app", CannedResponse{.body = "{}"});

  // The temporary shared pointer lives until the end of the full expression, so the client behind
  // the reference stays valid for the whole call.
  ASSERT_TRUE(get(*client_for(ProviderKind::github, "gh-token"), {"acme", ProviderKind::github, "app"}).has_value());
  ASSERT_TRUE(get(*client_for(ProviderKind::gitlab, "gl-token"), {"group/sub/project", ProviderKind::gitlab, ""}));
  ASSERT_TRUE(get(*client_for(ProviderKind::bitbucket, "bb-token"), {"team", ProviderKind::bitbucket, "app"}));

  ASSERT_EQ(github_.requests().size(), 1u);
  const auto gh = github_.requests()[0];
  EXPECT_EQ(gh.method, "GET");
  EXPECT_EQ(gh.target, "/repos/acme/app");
  EXPECT_EQ(gh.header("authorization"), "Bearer gh-token");
  EXPECT_EQ(gh.header("user-agent"), "Ruvo-Agent/1.0.4");
  EXPECT_EQ(gh.header("accept"), "application/vnd.github+json");
  EXPECT_EQ(gh.header("x-github-api-version"), "2022-11-28");
  EXPECT_EQ(gh.body, "");

  ASSERT_EQ(gitlab_.requests().size(), 1u);
  const auto gl = gitlab_.requests()[0];
  // GitLab takes the full project path as one path segment, so the slashes between the groups must
  // be encoded; plain ones would address a different route.
  EXPECT_EQ(gl.target, "/api/v4/projects/group%2Fsub%2Fproject");
  EXPECT_EQ(gl.header("authorization"), "Bearer gl-token");
  EXPECT_EQ(gl.header("user-agent"), "Ruvo-Agent/1.0.4");
  EXPECT_EQ(gl.header("accept"), "application/json");
  // The version header belongs to GitHub's API and must be absent for the other providers, not
  // sent empty.
  EXPECT_EQ(gl.header("x-github-api-version"), std::nullopt);

  ASSERT_EQ(bitbucket_.requests().size(), 1u);
  const auto bb = bitbucket_.requests()[0];
  EXPECT_EQ(bb.target, "/2.0/repositories/team/app");
  EXPECT_EQ(bb.header("authorization"), "Bearer bb-token");
  EXPECT_EQ(bb.header("accept"), "application/json");
  EXPECT_EQ(bb.header("x-github-api-version"), std::nullopt);
}

// The URL comes from the repository and the token from the client, so a mismatch would carry one
// provider's token to another's host. The provider of each is compared before sending, and the
// error names both sides so that the user knows which sign-in is needed.
TEST_F(HostingClient, ATokenNeverGoesToAnotherProvidersHost) {
  const auto github = client_for(ProviderKind::github, "gh-secret");
  const auto to_gitlab = get(*github, {"group/project", ProviderKind::gitlab, ""});
  ASSERT_FALSE(to_gitlab.has_value());
  EXPECT_EQ(to_gitlab.error().display(), "This repository is on GitLab; you are signed in to GitHub");
  const auto to_bitbucket = get(*github, {"team", ProviderKind::bitbucket, "app"});
  ASSERT_FALSE(to_bitbucket.has_value());
  EXPECT_EQ(to_bitbucket.error().display(), "This repository is on Bitbucket; you are signed in to GitHub");
  const auto to_github = get(*client_for(ProviderKind::bitbucket), {"acme", ProviderKind::github, "app"});
  EXPECT_EQ(to_github.error().display(), "This repository is on GitHub; you are signed in to Bitbucket");
  EXPECT_EQ(requests_everywhere(), 0u);
}

// The URL has already been built when send_provider_request refuses it. In such a URL "?" would
// start a query, "#" would cut off the rest as a fragment, and "%2F" could be decoded to a slash
// and so leave the repository's path.
TEST_F(HostingClient, HostileSegmentsAreRefusedBeforeSending) {
  const auto github = client_for(ProviderKind::github);
  for (const auto& repo : {RemoteRepo{"..", ProviderKind::github, ".."}, RemoteRepo{"acme", ProviderKind::github, "a?b"},
                           RemoteRepo{"acme", ProviderKind::github, "a%2F..%2Fb"},
                           RemoteRepo{"acme", ProviderKind::github, "a#b"}}) {
    const auto sent = get(*github, repo);
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(sent.error().display().starts_with("The remote's repository path")) << sent.error().display();
  }
  const auto gitlab = get(*client_for(ProviderKind::gitlab), {"group/../x", ProviderKind::gitlab, ""});
  EXPECT_FALSE(gitlab.has_value());
  EXPECT_EQ(requests_everywhere(), 0u);
}

// The client keeps the remaining count and the reset time from its latest reply, and each send
// checks them first. The cases below follow that state through a future reset, no reset, odd
// counts and a reset in the past.
TEST_F(HostingClient, RateLimitGuard) {
  const auto client = client_for(ProviderKind::github);
  const RemoteRepo repo{"acme", ProviderKind::github, "app"};
  // Rounded down to a whole second because the header carries Unix time in seconds; a fraction
  // would be lost on the way and the comparison below would be off.
  const auto reset = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::seconds(90);
  github_.answer("GET", "/repos/acme/app",
                 CannedResponse{.headers = {{"x-ratelimit-remaining", "0"},
                                            {"x-ratelimit-reset", std::to_string(reset.time_since_epoch().count())}},
                                .body = "{}"});
  // The reply that reports zero remaining is still a success. It only sets the guard for the next
  // request.
  ASSERT_TRUE(get(*client, repo).has_value());
  // The wait is the whole seconds left at the moment of the check, somewhere between these two readings (a loaded
  // machine may pass a second boundary after the reset time was chosen).
  const auto whole_seconds_left = [&](std::chrono::system_clock::time_point at) {
    // The cast cuts off the fraction, as the guard does. If the clock stands 0.3 s past the second
    // chosen above, 89.7 s are left and this gives 89.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(reset - at).count());
  };
  const auto before = std::chrono::system_clock::now();
  const auto blocked = get(*client, repo);
  const auto after = std::chrono::system_clock::now();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, ApiErrorKind::rate_limit);
  // The time left only shrinks, so the reading taken before the call gives the upper bound and the
  // one taken after it the lower bound.
  EXPECT_LE(blocked.error().retry_after_seconds, whole_seconds_left(before));
  EXPECT_GE(blocked.error().retry_after_seconds, whole_seconds_left(after));
  EXPECT_LE(blocked.error().retry_after_seconds, 90u);
  // Still only the first request: the blocked one was stopped inside the client.
  EXPECT_EQ(github_.requests().size(), 1u);
  // Once the reset time is reached, requests go out again.
  EXPECT_TRUE(check_rate_limit(*client, reset).has_value());
  // 1500 ms before the reset, the 1.5 s left are shown as 1, cut down and not rounded up.
  EXPECT_EQ(check_rate_limit(*client, reset - std::chrono::milliseconds(1500)).error().display(),
            "Rate limit exceeded. Retry after: 1 seconds");

  // No reset time: 60 seconds.
  const auto no_reset = client_for(ProviderKind::github);
  // A new client is needed because the first one is still blocked. Registering the same method and
  // path again replaces the earlier answer.
  github_.answer("GET", "/repos/acme/app", CannedResponse{.headers = {{"x-ratelimit-remaining", "0"}}, .body = "{}"});
  ASSERT_TRUE(get(*no_reset, repo).has_value());
  EXPECT_EQ(get(*no_reset, repo).error().display(), "Rate limit exceeded. Retry after: 60 seconds");

  // Counts that are not plain unsigned decimal numbers do not block; a leading "+" is read.
  const auto lenient = client_for(ProviderKind::github);
  // One client serves the whole loop, which works only because the first four counts leave it
  // unblocked. "+0" is read as zero and blocks it, so it has to stay last: any value after it
  // would be refused before being sent.
  for (const char* odd : {"zero", "-0", "0x0", "0 0", "+0"}) {
    github_.answer("GET", "/repos/acme/app", CannedResponse{.headers = {{"x-ratelimit-remaining", odd}}, .body = "{}"});
    ASSERT_TRUE(get(*lenient, repo).has_value()) << odd;
    EXPECT_EQ(check_rate_limit(*lenient).has_value(), std::string(odd) != "+0") << odd;
  }

  // A reset time already reached lets the request out; its reply, without the headers, clears both values.
  const auto past = client_for(ProviderKind::github);
  // Five seconds in the past, so the count of zero no longer blocks anything when the next request
  // is checked.
  const auto gone = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::seconds(5);
  github_.answer("GET", "/repos/acme/app",
                 CannedResponse{.headers = {{"x-ratelimit-remaining", "0"},
                                            {"x-ratelimit-reset", std::to_string(gone.time_since_epoch().count())}},
                                .body = "{}"});
  ASSERT_TRUE(get(*past, repo).has_value());
  github_.answer("GET", "/repos/acme/app", CannedResponse{.body = "{}"});
  ASSERT_TRUE(get(*past, repo).has_value());
  // A reply without the headers must empty both values. If the old zero stayed without its reset
  // time, the 60-second fallback would block the next request.
  EXPECT_FALSE(past->rate_limit_remaining->value.has_value());
  EXPECT_FALSE(past->rate_limit_reset->value.has_value());
}

// A 403 counts as a rate limit when the remaining count is zero or a retry-after header is
// present, even one that cannot be read as a number; otherwise it is a permission error that
// quotes the body. The wait comes from a readable retry-after, else from the reset time, else it
// is 60 seconds. With the clock fixed at 1700000000, a reset at 1700000045 gives 45.
TEST(HostingStatus, ForbiddenIsARateLimitOnlyWhenTheProviderSaysSo) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {{}, "Permission denied: Resource not accessible by integration"},
      {{{"x-ratelimit-remaining", "12"}}, "Permission denied: Resource not accessible by integration"},
      {{{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1700000045"}},
       "Rate limit exceeded. Retry after: 45 seconds"},
      {{{"x-ratelimit-remaining", "0"}}, "Rate limit exceeded. Retry after: 60 seconds"},
      {{{"retry-after", "30"}}, "Rate limit exceeded. Retry after: 30 seconds"},
      {{{"retry-after", "soon"}, {"x-ratelimit-reset", "1700000010"}}, "Rate limit exceeded. Retry after: 10 seconds"},
      {{{"retry-after", "soon"}}, "Rate limit exceeded. Retry after: 60 seconds"},
  };
  for (const auto& c : cases) {
    // The clock is passed in, so the expected waits are exact and need no bounds as in the guard
    // test.
    platform::HttpResponse reply{.status = 403, .headers = c.headers, .body = "Resource not accessible by integration"};
    EXPECT_EQ(status_error(reply, now).display(), c.expected);
  }
}

// Four statuses have a sentence of their own; the others share the "API error" form with the code
// and its standard reason phrase. A code without a known phrase, such as 599, gets a placeholder,
// and an empty body leaves the sentence ending after its colon and space.
TEST(HostingStatus, OtherStatuses) {
  const std::vector<std::pair<platform::HttpResponse, const char*>> cases = {
      {{.status = 401, .body = "Bad credentials"}, "Authentication failed: Bad credentials"},
      {{.status = 404, .body = ""}, "Repository not found: "},
      {{.status = 409, .body = "conflict"}, "Merge conflict: conflict"},
      {{.status = 422, .body = "invalid"}, "Validation failed: invalid"},
      {{.status = 500, .body = "oops"}, "API error: HTTP 500 Internal Server Error: oops"},
      {{.status = 429, .body = "slow"}, "API error: HTTP 429 Too Many Requests: slow"},
      {{.status = 599, .body = "x"}, "API error: HTTP 599 <unknown status code>: x"},
  };
  for (const auto& [reply, expected] : cases) EXPECT_EQ(status_error(reply).display(), expected);
  // A success status does not make a reply usable: a body that is not JSON becomes an API error.
  // Only the start of the sentence is fixed here, not the parser detail that follows it.
  const auto unreadable = decode_reply<GithubPr>(platform::HttpResponse{.status = 200, .body = "not json"});
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().display().starts_with("API error: Failed to parse response: ")) << unreadable.error().display();
}

// Routes the API host to a local port where nothing listens, so the connection is refused at once
// without leaving the machine. A failed connection has to be told apart from an error status sent
// by the provider.
TEST(HostingTransport, NoConnectionIsANetworkError) {
  platform::HttpTestSettings settings;
  settings.routes = {{"api.github.com", 443, testing::closed_loopback_port()}};
  settings.ca_file = testing::test_pki().ca_file.string();
  testing::ScopedHttpTestSettings routes(std::move(settings));
  const auto client = client_for(ProviderKind::github);
  const RemoteRepo repo{"acme", ProviderKind::github, "app"};
  const auto sent = send_provider_request(*client, repo, build_provider_request(*client, "GET", repo_api_url(repo)));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().display(), "Network error: Connection failed");
}

TEST(HostingCacheKeys, KeysAndPrefixes) {
  const RemoteRepo gitlab{"group/sub/project", ProviderKind::gitlab, ""};
  const RemoteRepo github{"acme", ProviderKind::github, "app"};
  // A GitLab project has an empty `repo`, which leaves two slashes in the key:
  // "group/sub/project", a slash, nothing, a slash, and then the state. A filter without a state
  // is written as None, so it cannot share an entry with a state that is given.
  EXPECT_EQ(pull_requests_cache_key(gitlab, {.state = "open"}), "prs:gitlab:group/sub/project//Some(\"open\")");
  EXPECT_EQ(issues_cache_key(github, {}), "issues:github:acme/app/None");
  EXPECT_EQ(repo_info_cache_key(github), "repo:github:acme/app");
  // Quotes, backslashes and control characters are escaped, so the state's text cannot end its
  // quoted part early and look like another key.
  EXPECT_EQ(filter_state_key(std::string("a\"b\\c\n\x01")), "Some(\"a\\\"b\\\\c\\n\\u{1}\")");
  EXPECT_TRUE(pull_requests_cache_key(github, {.state = "closed"}).starts_with(pull_requests_key_prefix(github)));

  std::unordered_map<std::string, CacheEntry<std::vector<PullRequest>>> map;
  const auto now = std::chrono::steady_clock::now();
  // The time stored with an entry is the last instant at which it may be served: a read at `now`
  // finds it, and a read one nanosecond later does not.
  map["prs:github:acme/app/None"] = {{PullRequest{}}, now};
  map["prs:github:acme/app/Some(\"open\")"] = {{}, now};
  map["prs:github:acme/application/None"] = {{}, now};
  EXPECT_TRUE(cached(map, "prs:github:acme/app/None", now).has_value());  // served at the instant itself
  EXPECT_FALSE(cached(map, "prs:github:acme/app/None", now + std::chrono::nanoseconds(1)).has_value());
  // The slash added to the prefix marks the end of the repository name. Without it, clearing
  // "acme/app" would also drop the lists of "acme/application", the one entry that must remain
  // here.
  erase_prefixed(map, pull_requests_key_prefix(github) + "/");
  EXPECT_EQ(map.size(), 1u);
}

// The page sets the manager up again and again, so calling it with the same provider and token
// must cost nothing: the client object, its rate-limit state and the cached replies all stay. A
// change in either value replaces the client and empties the cache, so data read under one sign-in
// is not shown under another.
TEST(HostingManager, SameTokenKeepsTheCachesANewOneClearsThem) {
  RepoManager manager;
  init_repo_manager(manager, {ProviderKind::github, "one"});
  const auto first = manager.api_client;
  ASSERT_TRUE(first);
  {
    // The rate-limit value has its own mutex, since it changes even though the client is shared as
    // const. A zero here would block the old client for 60 seconds, so the later check on the new
    // client shows that this state is not carried over.
    std::unique_lock lock(first->rate_limit_remaining->mutex);
    first->rate_limit_remaining->value = 0;
  }
  manager.cache->value.repo_info["repo:github:acme/app"] = {RepoInfo{}, std::chrono::steady_clock::now()};
  init_repo_manager(manager, {ProviderKind::github, "one"});
  // Compares the pointers: it must be the same object, not an equal copy.
  EXPECT_EQ(manager.api_client, first);
  EXPECT_EQ(manager.cache->value.repo_info.size(), 1u);

  init_repo_manager(manager, {ProviderKind::github, "two"});  // a renewed token
  EXPECT_NE(manager.api_client, first);
  EXPECT_EQ(manager.api_client->access_token, "two");
  EXPECT_TRUE(check_rate_limit(*manager.api_client).has_value());
  EXPECT_TRUE(manager.cache->value.repo_info.empty());

  manager.cache->value.repo_info["repo:github:acme/app"] = {RepoInfo{}, std::chrono::steady_clock::now()};
  // Only the provider differs, so comparing the token's text alone would wrongly keep the old
  // client and its cache.
  init_repo_manager(manager, {ProviderKind::gitlab, "two"});  // the same text for another provider
  EXPECT_EQ(manager.api_client->provider, ProviderKind::gitlab);
  EXPECT_TRUE(manager.cache->value.repo_info.empty());

  clear_repo_manager(manager);
  EXPECT_FALSE(manager.api_client);
}

// The command takes provider and token from the current session. Without a session it fails and
// leaves the manager without a client.
TEST(HostingCommands, InitRepoManagerFollowsTheSignIn) {
  auto state = testing::repository_only_state();
  state->auth_manager = std::make_shared<auth::AuthManager>(std::make_shared<testing::MemoryKeychain>());
  state->repo_manager = std::make_shared<runtime::RwLocked<RepoManager>>();
  commands::Dispatcher dispatcher(state);
  EXPECT_EQ(dispatcher.invoke("init_repo_manager", Json::object()).error(), "Not authenticated");
  EXPECT_FALSE(state->repo_manager->value.api_client);

  // The session is set directly, with no sign-in flow, so the command has only this token to pick
  // up.
  state->auth_manager->set_current_session(auth::AuthToken{ProviderKind::github, "gh-test", std::nullopt,
                                                           std::nullopt, std::nullopt});
  const auto answer = dispatcher.invoke("init_repo_manager", Json::object());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, Json(true));
  ASSERT_TRUE(state->repo_manager->value.api_client);
  EXPECT_EQ(state->repo_manager->value.api_client->access_token, "gh-test");

  // Signing out drops the client.
  EXPECT_TRUE(dispatcher.invoke("logout", Json::object()).has_value());
  EXPECT_FALSE(state->repo_manager->value.api_client);
}

}  // namespace
}  // namespace ruvo::hosting

namespace ruvo::hosting {
namespace {

// GitHub's own API description, served by Prism with request validation: what the client sends must be a request
// GitHub would take, and the description's example replies must read.
TEST(GithubOpenApi, ClientRequestsPassTheDescriptionAndItsExamplesRead) {
  // A peer that cannot run on this machine skips the test, while one that should run but fails to
  // start is an error. The two must stay separate, or a broken set-up would pass as a skip.
  testing::GithubOpenApiPeer peer;
  if (!peer.skip_reason().empty()) GTEST_SKIP() << peer.skip_reason();
  ASSERT_EQ(peer.error(), "");
  testing::ScopedHttpTestSettings routes(peer.routes_to_github());

  const auto client = client_for(ProviderKind::github, "gh-token");
  const RemoteRepo repo{"acme", ProviderKind::github, "app"};
  const auto info = send_provider_request(*client, repo, build_provider_request(*client, "GET", repo_api_url(repo)));
  ASSERT_TRUE(info.has_value()) << info.error().display();

  const auto list = send_provider_request(
      *client, repo,
      build_provider_request(*client, "GET", repo_api_url(repo) + "/pulls?state=open&per_page=50&page=1"));
  ASSERT_TRUE(list.has_value()) << list.error().display();
  const auto pulls = decode_reply_list<GithubPr>(*list);
  ASSERT_TRUE(pulls.has_value()) << pulls.error().display();
  ASSERT_FALSE(pulls->empty());
  // These values come from the description's own example reply, which is the same whatever
  // repository the request names.
  EXPECT_EQ(pulls->front().number, 1347u);
  EXPECT_EQ(pulls->front().title, "Amazing new feature");
  EXPECT_EQ(pulls->front().user->login, "octocat");
  EXPECT_EQ(pulls->front().head.ref, "new-topic");
  EXPECT_EQ(pulls->front().base.ref, "master");

  // The mock does refuse what GitHub would refuse: an unknown path, a body the description does not allow.
  const auto unknown = send_provider_request(*client, repo, build_provider_request(*client, "GET", repo_api_url(repo) + "/nothing"));
  EXPECT_FALSE(unknown.has_value());
  // The builder is given no body, so the test adds one together with its content type. "titlex" is
  // not a field that the description accepts, and the mock's refusal must arrive as a validation
  // error.
  auto bad = build_provider_request(*client, "POST", repo_api_url(repo) + "/pulls");
  bad.body = R"({"titlex": 1})";
  bad.headers.emplace_back("Content-Type", "application/json");
  const auto refused = send_provider_request(*client, repo, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ApiErrorKind::validation);

  const auto exchanges = peer.exchanges();
  // The two refused requests are counted as well, which shows that they reached the mock and were
  // refused there, not by the client's own checks.
  ASSERT_EQ(exchanges.size(), 4u);
  EXPECT_EQ(exchanges[0].target, "/repos/acme/app");
  EXPECT_EQ(exchanges[0].status, 200);
  EXPECT_EQ(exchanges[1].target, "/repos/acme/app/pulls?state=open&per_page=50&page=1");
  EXPECT_EQ(exchanges[1].headers.value("authorization", ""), "Bearer gh-token");
  EXPECT_EQ(exchanges[1].headers.value("x-github-api-version", ""), "2022-11-28");
}

}  // namespace
}  // namespace ruvo::hosting
