// The pieces of the Git-provider sign-in that need no callback port: the stored login's text and dates, the keychain
// items (a private gnome-keyring; refusals from a keychain in memory), the profile reply's mapping, the provider
// names, the authorization URL and the configuration commands.
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/auth_manager.hpp"
#include "auth/user_profile.hpp"
#include "commands/dispatcher.hpp"
#include "platform/config.hpp"
#include "platform/keychain.hpp"
#include "support/memory_keychain.hpp"
#include "support/private_keyring.hpp"
#include "support/test_env.hpp"
#include "unit/open_project_fixture.hpp"

namespace ruvo::testing {
namespace {

using auth::AuthToken;
using auth::UserInfo;

// value() throws when the text does not parse, so a mistyped date in a table ends the test instead
// of being compared as some other time.
auth::TimePoint at(const char* text) { return auth::parse_rfc3339(text).value(); }

TEST(ProviderLoginText, WritesEveryKeyInOrderAndReadsItBack) {
  // The three members without a value are still written, as null, so the stored text has the same
  // five keys for each login.
  const AuthToken bare{git::ProviderKind::gitlab, "gl-token", {}, {}, {}};
  EXPECT_EQ(auth::auth_token_text(bare),
            R"({"provider":"GitLab","access_token":"gl-token","refresh_token":null,"expires_at":null,"user_info":null})");
  // Picks the values that are easy to lose: a quote that needs escaping, a fraction of a second, a
  // letter outside ASCII, an empty email that must stay "" and a missing avatar that must become
  // null.
  const AuthToken full{git::ProviderKind::bitbucket, "a\"b", "r", at("2025-03-01T12:00:00.250Z"),
                       UserInfo{"{u}", "bob", "", std::nullopt, "Bob ü"}};
  const auto text = auth::auth_token_text(full);
  EXPECT_EQ(text, "{\"provider\":\"Bitbucket\",\"access_token\":\"a\\\"b\",\"refresh_token\":\"r\","
                  "\"expires_at\":\"2025-03-01T12:00:00.250Z\",\"user_info\":{\"id\":\"{u}\",\"username\":\"bob\","
                  "\"email\":\"\",\"avatar_url\":null,\"name\":\"Bob ü\"}}");
  // Reading the text back must give an equal token, so a field that is written but not read, or
  // read differently, shows up here.
  EXPECT_EQ(auth::parse_auth_token(text).value(), full);
}

TEST(ProviderLoginText, ReadsLenientlyButRefusesWhatIsNotALogin) {
  struct Case {
    const char* text;
    bool readable;
  };
  // Provider and access token are enough for a login: the first row has nothing else, and null
  // counts like a missing key. Unknown keys are passed over at both levels, and so is space around
  // the object. A user without an id, a value of the wrong type, a date that does not parse or
  // text after the object refuses the whole login.
  const Case cases[] = {
      {R"(  {"access_token":"t","provider":"GitHub","extra":1}  )", true},
      {R"({"provider":"GitHub","access_token":"t","refresh_token":null,"expires_at":null,"user_info":{"id":"1","username":"u","more":true}})", true},
      {R"({"provider":"github","access_token":"t"})", false},         // the stored form is matched exactly
      {R"({"provider":"GitHub"})", false},                            // no access token
      {R"({"provider":"GitHub","access_token":"t","access_token":"u"})", false},  // a key twice
      {R"({"provider":"GitHub","access_token":5})", false},
      {R"({"provider":"GitHub","access_token":"t","user_info":{"username":"u"}})", false},
      {R"({"provider":"GitHub","access_token":"t","expires_at":"tomorrow"})", false},
      {R"({"provider":"GitHub","access_token":"t"} x)", false},
      {R"([])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::parse_auth_token(c.text).has_value(), c.readable) << c.text;
}

TEST(ProviderLoginText, DatesAreRfc3339InUtcWithTheShortestExactFraction) {
  using namespace std::chrono;
  // Noon on a whole second, so each row below adds just the fraction it is about.
  const auto base = sys_days(year(2025) / March / 1) + hours(12);
  // The fraction has no digits, or three, six or nine, whichever is the shortest that loses
  // nothing: 250 ms gives .250, 1500 microseconds need six digits and give .001500, and 7 ns need
  // all nine.
  const std::pair<auth::TimePoint, const char*> written[] = {
      {base, "2025-03-01T12:00:00Z"},
      {base + milliseconds(250), "2025-03-01T12:00:00.250Z"},
      {base + microseconds(1500), "2025-03-01T12:00:00.001500Z"},
      {base + nanoseconds(7), "2025-03-01T12:00:00.000000007Z"},
      {sys_days(year(1970) / January / 2), "1970-01-02T00:00:00Z"},
  };
  for (const auto& [when, text] : written) EXPECT_EQ(auth::format_rfc3339(when), text);
  // The offset is taken off to reach UTC: 14:00 at +02:00 is 12:00, and 11:30 at -00:30 is 12:00.
  // A single fraction digit is read as tenths and written back as .500, and lower-case t and z are
  // accepted.
  const std::pair<const char*, const char*> read[] = {
      {"2025-03-01T14:00:00+02:00", "2025-03-01T12:00:00Z"},
      {"2025-03-01T11:30:00.5-00:30", "2025-03-01T12:00:00.500Z"},
      {"2025-03-01t12:00:00z", "2025-03-01T12:00:00Z"},
  };
  for (const auto& [text, utc] : read) EXPECT_EQ(auth::format_rfc3339(at(text)), utc) << text;
  // A day the month does not have, a time without an offset, an hour past the day's end and an
  // empty text are each refused rather than adjusted.
  for (const char* bad : {"2025-02-30T00:00:00Z", "2025-03-01T12:00:00", "2025-03-01T25:00:00Z", ""}) {
    EXPECT_FALSE(auth::parse_rfc3339(bad)) << bad;
  }
}

TEST(ProviderLoginText, LifetimesBeyondTheClockNeverOverflow) {
  const auto now = at("2025-03-01T12:00:00Z");
  // An ordinary lifetime is added in seconds: 3600 takes noon to one o'clock.
  EXPECT_EQ(auth::expiry_after(now, 3600), at("2025-03-01T13:00:00Z"));
  EXPECT_EQ(auth::expiry_after(now, 0), now);
  // The largest int64 count of milliseconds is a little over 9,223,372,036,854,775 seconds, so
  // this is the first whole second beyond it. It counts as a lifetime of 0, which makes the login
  // expire at once.
  EXPECT_EQ(auth::expiry_after(now, 9'223'372'036'854'776LL), now) << "above the longest span counts as 0";
  // This lifetime still fits an int64 count of milliseconds, but added to now it lies beyond what
  // the clock can hold. The result is then no expiry at all, in contrast to the row above, which
  // gives now.
  EXPECT_EQ(auth::expiry_after(now, 9'000'000'000'000'000LL), std::nullopt) << "past the clock: no expiry";
  EXPECT_EQ(auth::expiry_after(now, INT64_MAX), now);
}

// Works on real keychain items in the private keyring. The tests share that keyring, so the items
// are cleared before and after each test; without that, a login left by one test would be loaded
// by the next.
class ProviderLoginStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& keyring = private_keyring();
    // The skip reason is asked first: a machine that cannot run the keyring skips the test, while
    // a keyring that should have started and did not is a failure. Both leave SetUp early, before
    // keychain_ is set.
    if (!keyring.skip_reason().empty()) GTEST_SKIP() << keyring.skip_reason();
    ASSERT_EQ(keyring.error(), "");
    keychain_ = auth::system_token_keychain();
    ASSERT_TRUE(auth::clear_stored_provider_tokens(*keychain_));
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a skipped or failed SetUp too, and keychain_ is then still
    // null.
    if (keychain_) (void)auth::clear_stored_provider_tokens(*keychain_);
  }
  // Writes the item directly, past store_provider_token, so that a test can plant texts and
  // combinations that storing a login would not produce, such as broken JSON or a login without an
  // active provider.
  void put(const std::string& account, const std::string& text) {
    ASSERT_TRUE(platform::keychain_store({"com.ruvo.vevudo", account}, text));
  }
  // The values go into the JSON as they are, so they must not hold quotes or backslashes. The
  // doubled braces are fmt's way to write a single one. The default expiry lies far after now_, so
  // a login is valid unless a test says otherwise.
  static std::string login(const char* provider, const char* token, const char* expires = "2099-01-01T00:00:00Z") {
    return fmt::format(R"({{"provider":"{}","access_token":"{}","expires_at":"{}"}})", provider, token, expires);
  }
  std::shared_ptr<auth::TokenKeychain> keychain_;
  // A fixed present, handed to the load, so the expiry cases do not depend on the day the tests
  // run.
  const auth::TimePoint now_ = at("2030-01-01T00:00:00Z");
};

TEST_F(ProviderLoginStore, StoresEachProviderUnderItsItemAndNamesTheLatest) {
  const AuthToken gitlab{git::ProviderKind::gitlab, "gl", {}, {}, {}};
  // One store writes two items: the login under its provider's own account and the provider's name
  // under active_provider. The name there is in lower case, while the login's own text says
  // "GitLab".
  ASSERT_TRUE(auth::store_provider_token(*keychain_, gitlab.provider, auth::auth_token_text(gitlab)));
  EXPECT_EQ(platform::keychain_read({"com.ruvo.vevudo", "token_gitlab"}).value(), auth::auth_token_text(gitlab));
  EXPECT_EQ(platform::keychain_read({"com.ruvo.vevudo", "active_provider"}).value(), "gitlab");
  const AuthToken github{git::ProviderKind::github, "gh", {}, {}, {}};
  ASSERT_TRUE(auth::store_provider_token(*keychain_, github.provider, auth::auth_token_text(github)));
  EXPECT_EQ(platform::keychain_read({"com.ruvo.vevudo", "active_provider"}).value(), "github");
  // The outer value says that the keychain could be read, the inner one that the item exists, so
  // it is the inner one that is tested here.
  EXPECT_TRUE(platform::keychain_read({"com.ruvo.vevudo", "token_gitlab"}).value()) << "the other login stays";
  // Both logins are stored by now, and the active item, rewritten by the second store, picks
  // GitHub's.
  EXPECT_EQ(auth::load_stored_provider_token(*keychain_, now_), github);
}

TEST_F(ProviderLoginStore, StartUpLoadFollowsTheActiveProviderOrTheProviderOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> items;
    std::optional<std::string> loaded;  // the access token
  };
  // An active item settles the choice: if it names an unknown word or a provider without a login,
  // nothing is loaded, even with a valid GitHub login beside it. Without the item the providers
  // are tried in order, and an unreadable login gives way to the next. An expired login is loaded
  // when it has a refresh token. In the last row 01:00:01 at +01:00 is 00:00:01 UTC, one second
  // after now_, so the login is still valid.
  const Case cases[] = {
      {"active names GitHub in any case", {{"active_provider", "GitHub"}, {"token_github", login("GitHub", "gh")}}, "gh"},
      {"active names an unknown word", {{"active_provider", "gitea"}, {"token_github", login("GitHub", "gh")}}, {}},
      {"active names a provider without a login", {{"active_provider", "gitlab"}, {"token_github", login("GitHub", "gh")}}, {}},
      {"no active item: GitLab before Bitbucket",
       {{"token_gitlab", login("GitLab", "gl")}, {"token_bitbucket", login("Bitbucket", "bb")}}, "gl"},
      {"no active item: an unreadable GitLab login is passed over",
       {{"token_gitlab", "{not json"}, {"token_bitbucket", login("Bitbucket", "bb")}}, "bb"},
      {"another provider's login under GitHub's item", {{"token_github", login("GitLab", "gl")}}, {}},
      {"expired with a refresh token: loaded for renewal",
       {{"token_github", R"({"provider":"GitHub","access_token":"old","refresh_token":"r","expires_at":"2029-12-31T23:59:59Z"})"}}, "old"},
      {"expired without a refresh token", {{"token_github", login("GitHub", "gh", "2029-12-31T23:59:59Z")}}, {}},
      {"expiring exactly now counts as expired", {{"token_github", login("GitHub", "gh", "2030-01-01T00:00:00Z")}}, {}},
      {"no expiry: loaded whatever its age", {{"token_github", R"({"provider":"GitHub","access_token":"forever"})"}}, "forever"},
      {"an offset is read as UTC", {{"token_github", login("GitHub", "gh", "2030-01-01T01:00:01+01:00")}}, "gh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty keychain, or the items of the case before would take part in the
    // choice.
    ASSERT_TRUE(auth::clear_stored_provider_tokens(*keychain_));
    for (const auto& [account, text] : c.items) put(account, text);
    const auto loaded = auth::load_stored_provider_token(*keychain_, now_);
    // A missing login becomes an empty optional, so the rows that expect nothing and those that
    // expect a token go through the same comparison.
    EXPECT_EQ(loaded ? std::optional(loaded->access_token) : std::nullopt, c.loaded);
  }
}

TEST_F(ProviderLoginStore, ClearRemovesEverythingAndReportsEachRefusal) {
  put("token_github", login("GitHub", "gh"));
  // Only one of the items exists at this point, so clearing also meets items that are not there.
  ASSERT_TRUE(auth::clear_stored_provider_tokens(*keychain_)) << "missing items are no failure";
  EXPECT_FALSE(platform::keychain_read({"com.ruvo.vevudo", "token_github"}).value());

  MemoryKeychain memory;
  for (const char* account : {"token_github", "token_gitlab", "token_bitbucket", "active_provider"}) {
    memory.items[account] = "x";
  }
  // Refusing the first and the last item shows that a refusal does not end the clearing: the two
  // between them must still go. The error then lists both refusals, joined by "; ", each with its
  // own label.
  memory.refused_removals = {"token_github", "active_provider"};
  EXPECT_EQ(auth::clear_stored_provider_tokens(memory).error(),
            "Could not clear all stored OAuth tokens: github: The keychain refused token_github; active provider: "
            "The keychain refused active_provider");
  EXPECT_EQ(memory.items.size(), 2u) << "the other items are still removed";

  MemoryKeychain refusing_active;
  // The login itself is accepted and the second write is refused. The caller gets that error, and
  // the login already written is not taken back.
  refusing_active.refused_stores = {"active_provider"};
  EXPECT_EQ(auth::store_provider_token(refusing_active, git::ProviderKind::github, "{}").error(),
            "The keychain refused active_provider");
  EXPECT_EQ(refusing_active.items.count("token_github"), 1u) << "the login is written before the active item";
}

TEST(ProviderProfile, MapsEachProvidersReply) {
  struct Case {
    git::ProviderKind provider;
    const char* body;
    UserInfo user;
  };
  // GitHub's and GitLab's ids must be JSON integers that fit an int64: 42 and -7 become text,
  // while 1.5, 1e3, the string "12" and 9223372036854775808, one above the largest, leave the id
  // empty. Bitbucket's id is its uuid string. A null or missing email or avatar stays absent, but
  // an empty email stays "". A reply without the expected members, even an array, gives an empty
  // user and no error.
  const Case cases[] = {
      {git::ProviderKind::github, R"({"id":42,"login":"octo","email":null,"name":"Octo"})", {"42", "octo", {}, {}, "Octo"}},
      {git::ProviderKind::github, R"({"id":-7,"login":"neg","email":"","avatar_url":"https://a"})", {"-7", "neg", "", "https://a", {}}},
      {git::ProviderKind::gitlab, R"({"id":1.5,"username":"gl"})", {"", "gl", {}, {}, {}}},
      {git::ProviderKind::gitlab, R"({"id":"12","username":7})", {"", "", {}, {}, {}}},
      {git::ProviderKind::gitlab, R"({"id":1e3,"username":"e"})", {"", "e", {}, {}, {}}},
      {git::ProviderKind::github, R"({"id":9223372036854775808,"login":"big"})", {"", "big", {}, {}, {}}},
      {git::ProviderKind::bitbucket,
       R"({"uuid":"{u-1}","username":"bb","display_name":"B B","links":{"avatar":{"href":"https://b"}},"email":"b@x"})",
       {"{u-1}", "bb", "b@x", "https://b", "B B"}},
      {git::ProviderKind::bitbucket, R"({"uuid":"{u}","username":"bb","links":{"avatar":{}}})", {"{u}", "bb", {}, {}, {}}},
      {git::ProviderKind::github, R"({"message":"Bad credentials"})", {"", "", {}, {}, {}}},
      {git::ProviderKind::github, R"([1,2])", {"", "", {}, {}, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(auth::map_user_info(c.provider, Json::parse(c.body))), to_json(c.user)) << c.body;
  }
}

TEST(ProviderNames, ParseInAnyLetterCaseWithoutTrimming) {
  // Letter case does not matter, but a space does: " github" is unknown, just as the empty text
  // is.
  const std::pair<const char*, std::optional<git::ProviderKind>> cases[] = {
      {"github", git::ProviderKind::github}, {"GitHub", git::ProviderKind::github}, {"GITLAB", git::ProviderKind::gitlab},
      {"bitBucket", git::ProviderKind::bitbucket}, {" github", std::nullopt}, {"", std::nullopt}, {"gitea", std::nullopt}};
  for (const auto& [text, kind] : cases) {
    const auto parsed = git::parse_provider(text);
    EXPECT_EQ(parsed ? std::optional(*parsed) : std::nullopt, kind) << text;
    if (!parsed) {
      // The message repeats the input unchanged, so for " github" two spaces follow the colon, and
      // for the empty text the message ends after "provider: ".
      EXPECT_EQ(parsed.error(), std::string("Unknown provider: ") + text);
    }
  }
}

TEST(ProviderAuthorization, UrlsCarryFreshPkceAndTheProvidersScopes) {
  // The spaces in the client id show whether the URL encodes it: they must come out as "+" below.
  const auth::OAuthConfig config{git::ProviderKind::gitlab, "id with space", std::nullopt, auth::kStartupRedirectUri};
  auto client = auth::build_oauth_client(config);
  ASSERT_TRUE(client) << client.error();
  const auto verifier = auth::random_base64url(32).value();
  // 32 bytes are 256 bits at six bits a character: 42 full characters and one for the rest, with
  // no padding. In the same way 16 bytes, or 128 bits, give 22.
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // Two draws must differ; a constant or reseeded source would give the same verifier for each
  // login.
  EXPECT_NE(auth::random_base64url(32).value(), verifier);
  EXPECT_EQ(auth::random_base64url(16).value().size(), 22u);
  // As openssl dgst -sha256 and base64url give it.
  EXPECT_EQ(auth::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFTtjXk"), "j-jdafGTc6kg5w4yIFUwsI13bETNB82zE6mhDx16r2E");
  // The whole URL is compared, so the order of the keys and their encoding both count: the
  // redirect address is percent-encoded and the scopes are joined by "+".
  EXPECT_EQ(auth::authorization_url(*client, "st", "ch"),
            "https://gitlab.com/oauth/authorize?response_type=code&client_id=id+with+space&state=st&code_challenge=ch"
            "&code_challenge_method=S256&redirect_uri=http%3A%2F%2Flocalhost%3A9845%2Fauth%2Fcallback"
            "&scope=api+read_user+read_repository");
  // The redirect address is checked when the client is built, so a bad one is reported before any
  // URL is made from it.
  EXPECT_EQ(auth::build_oauth_client({git::ProviderKind::github, "x", std::nullopt, "not a url"}).error(),
            "Invalid redirect URL");
}

// The configuration commands, with the client ids from the environment.
class ProviderConfigCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shell that runs the tests may have client ids of its own, and the first expectations
    // below need none to be set.
    for (const char* key : kKeys) unsetenv(key);
    // The path lies in the fresh temporary directory and no file is created there, so the
    // configuration of the user running the tests plays no part.
    setenv("RUVO_CONFIG_FILE", (dir_.path() / "absent.env").c_str(), 1);
    // The reset comes after the environment is changed, here and in TearDown, so that no setting
    // read earlier carries over.
    platform::config::reset_for_tests();
    state_ = std::make_shared<app::AppState>();
    // Logins go to a keychain in memory, so unlike the store tests these run without the private
    // keyring.
    state_->auth_manager = std::make_shared<auth::AuthManager>(std::make_shared<MemoryKeychain>());
  }
  void TearDown() override {
    for (const char* key : kKeys) unsetenv(key);
    unsetenv("RUVO_CONFIG_FILE");
    platform::config::reset_for_tests();
  }
  // The dispatcher is new for each call and what lasts is state_: a provider configured by one
  // call is known to the next because both use the same auth_manager.
  commands::JsonResult call(std::string_view name, Json args = Json::object()) {
    return commands::Dispatcher(state_).invoke(name, args);
  }
  // SetUp and TearDown both clear this list. A test that sets another provider variable must add
  // it here, or the value stays for later tests in the process.
  static constexpr const char* kKeys[] = {"GITHUB_CLIENT_ID", "GITLAB_CLIENT_ID", "BITBUCKET_CLIENT_ID",
                                          "GITHUB_CLIENT_SECRET"};
  TempDir dir_;
  std::shared_ptr<app::AppState> state_;
};

TEST_F(ProviderConfigCommands, ProvidersDiagnosticsAndConfigurationAgree) {
  // The list comes in a fixed order, GitHub, GitLab, Bitbucket, and the check by index further
  // down relies on it.
  EXPECT_EQ(*call("get_auth_providers"), Json::parse(R"([
      {"id":"github","name":"GitHub","configured":false,"error_message":"GITHUB_CLIENT_ID not set in environment"},
      {"id":"gitlab","name":"GitLab","configured":false,"error_message":"GITLAB_CLIENT_ID not set in environment"},
      {"id":"bitbucket","name":"Bitbucket","configured":false,"error_message":"BITBUCKET_CLIENT_ID not set in environment"}])"));
  // What diagnostics say of a provider without an id: both flags false, no preview, and an error
  // shorter than the one in the provider list.
  const auto none = [](const char* prefix) {
    return Json::parse(fmt::format(R"({{"configured":false,"client_id_set":false,"client_secret_set":false,)"
                                   R"("client_id_preview":null,"error":"{}_CLIENT_ID not set"}})", prefix));
  };
  Json expected = Json::object();
  expected["github"] = none("GITHUB");
  expected["gitlab"] = none("GITLAB");
  expected["bitbucket"] = none("BITBUCKET");
  expected["env_file_found"] = false;
  expected["env_file_path"] = nullptr;
  EXPECT_EQ(*call("get_auth_diagnostics"), expected);

  // An id in the environment counts as configured before any login started; an unknown provider is refused.
  setenv("GITLAB_CLIENT_ID", "", 1);
  // Index 1 is GitLab. The variable was set to an empty text, so it is being set that counts here,
  // not its content.
  EXPECT_EQ((*call("get_auth_providers"))[1]["configured"], true);
  // One of the two spaces belongs to the message and the other to the argument, which is not
  // trimmed.
  EXPECT_EQ(outcome(call("configure_oauth_provider", {{"provider", " github"}, {"clientId", "x"}})), "Unknown provider:  github");
  EXPECT_EQ(outcome(call("start_oauth_login", {{"provider", "gitea"}})), "Invalid provider: Unknown provider: gitea");
  // GitLab's variable is the one set above, so Bitbucket still has no id and the start is refused
  // with advice on how to set it.
  EXPECT_EQ(outcome(call("start_oauth_login", {{"provider", "bitbucket"}})),
            "Bitbucket OAuth is not configured. Please set the BITBUCKET_CLIENT_ID environment variable or place it in "
            "your Vevudo configuration .env file (see Diagnostics). Local Git and RUVO AI sign-in are available "
            "without Git-provider OAuth.");

  // Previews: eight bytes whole, longer ones cut (at a character boundary) with "...".
  struct Config {
    const char* provider;
    const char* client_id;
    std::optional<std::string> secret;
  };
  // The limit is eight bytes. "12345678" fits and is shown whole, and "123456789" is cut to eight
  // and gets "...". The third id is seven digits and a two-byte letter, nine bytes in all: a cut
  // at eight would split the letter, so the preview falls back to the seven digits.
  const Config configs[] = {{"github", "12345678", "gh-secret-value"},
                            {"gitlab", "123456789", std::nullopt},
                            {"bitbucket", "1234567\xC3\xA9", "bb-secret-value"}};
  // GitHub gets an id here and another in the loop, so the preview checked below also proves that
  // a second configuration replaces the first.
  EXPECT_EQ(outcome(call("configure_oauth_provider", {{"provider", "GitHub"}, {"clientId", "first"}})), "ok");
  for (const auto& c : configs) {
    // A provider without a secret passes null rather than leaving the key out; diagnostics must
    // then report client_secret_set as false.
    Json args = {{"provider", c.provider}, {"clientId", c.client_id}, {"clientSecret", json_or_null(c.secret)}};
    EXPECT_EQ(outcome(call("configure_oauth_provider", args)), "ok");
  }
  const auto diagnostics = *call("get_auth_diagnostics");
  EXPECT_EQ(diagnostics["github"], Json::parse(R"({"configured":true,"client_id_set":true,"client_secret_set":true,"client_id_preview":"12345678","error":null})"));
  EXPECT_EQ(diagnostics["gitlab"]["client_id_preview"], "12345678...");
  EXPECT_EQ(diagnostics["gitlab"]["client_secret_set"], false);
  EXPECT_EQ(diagnostics["bitbucket"]["client_id_preview"], "1234567...");
  // The command takes no redirect address; the configuration it stores gets the loopback one.
  EXPECT_EQ(state_->auth_manager->provider_config(git::ProviderKind::github)->redirect_uri, auth::kLoopbackRedirectUri);
  // Both secrets contain "secret-value", so one search of the whole answer covers them.
  EXPECT_EQ(diagnostics.dump().find("secret-value"), std::string::npos) << "no secret is shown";
}

}  // namespace
}  // namespace ruvo::testing
