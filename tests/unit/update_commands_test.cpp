// The update commands end to end through the dispatcher, against a loopback distributor that signs with a test key
// and the public catalog site served over TLS under its built-in name.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ai/python_bridge.hpp"
#include "app/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "platform/save_panel.hpp"
#include "runtime/shutdown_signal.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/peak_memory.hpp"
#include "support/test_env.hpp"
#include "support/update_peers.hpp"
#include "updates/public_catalog.hpp"
#include "updates/release_check.hpp"
#include "updates/update_records.hpp"
#include "updates/verified_download.hpp"

namespace ruvo::commands {
namespace {

namespace fs = std::filesystem;
using testing::DistributorAnswer;
using testing::LoopbackDistributor;
using testing::ServedArtifact;
using testing::TestArtifact;

// Compared as a whole sentence, like the three below, so rewording the message in the program
// means changing it here. The check and the download both expect it, because a download begins
// with the same signed check.
constexpr const char* kSignatureFailed = "Release metadata signature verification failed";
// One sentence covers an expired answer, one issued too far ahead, one that lives too long,
// another nonce, another channel and another protocol. A case that expects it cannot tell which
// rule refused the answer, so each case bends one thing only.
constexpr const char* kStale = "Release metadata is expired or belongs to another request";
// Shared by the rules on the signed contents: another platform, a version not above the running
// one, a malformed download number, a size of 0 or above 536870912, and a digest of the wrong
// length.
constexpr const char* kNotAnUpgrade = "Invalid artifact or non-upgrade release";
// Covers too few bytes as well as changed bytes. A transfer with too many bytes has a sentence of
// its own, because it is refused on passing the signed size.
constexpr const char* kMismatch = "Artifact hash/size does not match signed metadata";

// The save panel: answers a fixed path (or a cancel) and counts how often it was shown; `while_open` runs before it
// answers.
class FixedSavePanel final : public platform::SavePanel {
 public:
  // An empty `answer` plays the user cancelling the panel. An empty `while_open` is allowed and is
  // tested before it is called.
  explicit FixedSavePanel(std::optional<std::string> answer, std::function<void()> while_open = {})
      : answer_(std::move(answer)), while_open_(std::move(while_open)) {}
  std::optional<std::string> choose_save_path(std::string_view title) override {
    {
      // The lock is held only while the title is recorded. `while_open_` runs after it is
      // released, so a callback may wait for seconds or call titles() without blocking on a mutex
      // that cannot be locked twice by one thread.
      std::lock_guard lock(mutex_);
      // Stored as a string of its own, because the caller's view need not outlive the call.
      titles_.emplace_back(title);
    }
    if (while_open_) while_open_();
    return answer_;
  }
  std::vector<std::string> titles() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so a test can inspect it while a command may still be
    // adding titles.
    return titles_;
  }

 private:
  std::optional<std::string> answer_;
  std::function<void()> while_open_;
  // Mutable so that the const titles() can lock it. It guards `titles_` only; the other two
  // members are set in the constructor and not replaced afterwards.
  mutable std::mutex mutex_;
  std::vector<std::string> titles_;
};

// Lists one level of the folder, hidden names included, so a forgotten temporary file shows up
// next to the saved one.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // The directory iterator gives no fixed order, and the callers compare the result with an exact
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// The update commands use no slot of the state; Help → About reads the AI backend's.
std::shared_ptr<app::AppState> state_with_ai_slot() {
  auto state = std::make_shared<app::AppState>();
  // The slot has to exist for Help → About to look into it, but no bridge is put in it here.
  state->ai_bridge = std::make_shared<runtime::Locked<std::shared_ptr<ai::PythonBridge>>>();
  return state;
}

// Gives each test its own data folder, and with it its own installation identity, plus a
// dispatcher that runs commands as the page would call them. The save panel is not a member: it is
// installed for the whole process and has to be taken out again.
class UpdateCommands : public ::testing::Test {
 protected:
  // Without this, the panel of one test would still answer in the next one. It also runs after a
  // failed ASSERT, which only leaves the test body.
  void TearDown() override { platform::install_save_panel(nullptr); }

  // The commands tested through this take no arguments, so an empty object is passed. What comes
  // back is the command's JSON answer or its error sentence.
  JsonResult call(const std::string& name) { return dispatcher_.invoke(name, Json::object()); }

  // Installs the panel before returning it, so it must be called before the download command.
  // Tests that drop the returned pointer rely on the installation to keep the panel alive; the
  // others use it to read the titles.
  std::shared_ptr<FixedSavePanel> panel_for(const fs::path& file, std::function<void()> while_open = {}) {
    auto panel = std::make_shared<FixedSavePanel>(file.string(), std::move(while_open));
    platform::install_save_panel(panel);
    return panel;
  }

  // The order of these members matters: the folder is created first, then the variable that points
  // to it, then the dispatcher. Destruction runs backwards, so the variable is restored before the
  // folder goes away.
  testing::TempDir data_;
  testing::ScopedEnvironment data_home_{{{"XDG_DATA_HOME", data_.path().string()}}};
  Dispatcher dispatcher_{state_with_ai_slot()};
};

// The check ------------------------------------------------------------------------------------------------------

struct CheckCase {
  // Becomes part of the test's name through the lambda at the end of the instantiation, so it must
  // be unique there and hold only letters, digits and underscores.
  const char* name;
  // Changes the otherwise valid answer before it is served. Null leaves it as it is.
  std::function<void(DistributorAnswer&)> bend;
  std::string expected_error;  // empty: {"update_available": true, "latest_version": "1.0.5"}
};

class DistributorCheck : public UpdateCommands, public ::testing::WithParamInterface<CheckCase> {};

// Always changes the character, a '0' into '1' and anything else into '0', and always leaves a hex
// digit. The signature therefore still decodes, and the refusal comes from verification, not from
// the hex reader.
void flip_signature_byte(std::string&, std::string& signature) { signature[10] = signature[10] == '0' ? '1' : '0'; }

// Serves one bent answer and runs the real command against it. Each case starts from a default
// answer that would be accepted, so the expected sentence is caused by the bend alone.
TEST_P(DistributorCheck, BelievesOnlyASignedFreshAnswerToItsOwnRequest) {
  LoopbackDistributor distributor;
  DistributorAnswer answer;
  // Calling an empty std::function throws, and the "Valid" case has one.
  if (GetParam().bend) GetParam().bend(answer);
  distributor.set_answer(answer);
  testing::ScopedEnvironment env(testing::distributor_environment(distributor));

  auto result = call("check_release_update");
  if (GetParam().expected_error.empty()) {
    ASSERT_TRUE(result) << result.error();
    // Compares the whole object, so it also shows that the artifact, the download path and the
    // signature facts are not passed on to the page.
    EXPECT_EQ(*result, Json::parse(R"({"update_available":true,"latest_version":"1.0.5"})"));
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), GetParam().expected_error);
  }
  // Holds for refused answers too: the request did go out, and a refusal did not lead to a second
  // try. For the redirect case it shows as well that the check was not repeated at this address.
  EXPECT_EQ(distributor.checks().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DistributorCheck,
    ::testing::Values(
        CheckCase{"Valid", nullptr, ""},
        CheckCase{"FlippedSignatureByte", [](DistributorAnswer& a) { a.tamper = flip_signature_byte; },
                  kSignatureFailed},
        CheckCase{"PayloadChangedAfterSigning",
                  [](DistributorAnswer& a) {
                    // Both versions are five characters long, so the payload stays well-formed and
                    // only its meaning changes. The signature was made over the bytes with 1.0.5
                    // and cannot hold for those with 9.0.0.
                    a.tamper = [](std::string& payload, std::string&) { payload.replace(payload.find("1.0.5"), 5, "9.0.0"); };
                  },
                  kSignatureFailed},
        // Never parsed before the signature holds: not JSON, and a bad signature, gives the signature sentence.
        CheckCase{"NotJsonBadSignature",
                  [](DistributorAnswer& a) {
                    // This text is put in before signing, whereas `tamper` acts on the finished
                    // pair. The "NotJsonSigned" case below uses the same text with a good
                    // signature and does get the JSON error, which proves that the order of the
                    // two checks is what decides.
                    a.payload_text = [](const std::string&) { return std::string("{not json"); };
                    a.tamper = flip_signature_byte;
                  },
                  kSignatureFailed},
        CheckCase{"NotJsonSigned",
                  [](DistributorAnswer& a) { a.payload_text = [](const std::string&) { return std::string("{not json"); }; },
                  "key must be a string at line 1 column 2"},
        CheckCase{"SignatureOf63Bytes",
                  [](DistributorAnswer& a) { a.tamper = [](std::string&, std::string& s) { s.resize(126); }; },
                  kSignatureFailed},
        CheckCase{"SignatureOfOddLength",
                  [](DistributorAnswer& a) { a.tamper = [](std::string&, std::string& s) { s.pop_back(); }; },
                  "Invalid hexadecimal data"},
        CheckCase{"UpperCaseSignature",
                  [](DistributorAnswer& a) {
                    // The digits keep their value, so the signature must still hold. The cast to
                    // unsigned char is needed because toupper is undefined for a negative char.
                    a.tamper = [](std::string&, std::string& s) {
                      for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                    };
                  },
                  ""},
        // The signature covers the payload's bytes after the envelope's escapes are resolved.
        CheckCase{"EscapedPayloadBytes",
                  [](DistributorAnswer& a) {
                    // The accent and the quotes make the payload text differ from its form inside
                    // the envelope, where it is a JSON string and the quotes have to be escaped.
                    a.edit_payload = [](Json& p) { p["note"] = "caf\u00e9 \"quoted\""; };
                    a.body = [](const std::string& body) {
                      std::string escaped = body;
                      // Replaces the two UTF-8 bytes of the accented letter with the six
                      // characters of its JSON escape. The envelope looks different but decodes to
                      // the same payload, so a verifier that took the raw envelope bytes would
                      // fail here.
                      escaped.replace(escaped.find("\u00e9"), 2, "\\u00e9");
                      return escaped;
                    };
                  },
                  ""},
        CheckCase{"Expired", [](DistributorAnswer& a) { a.issued_offset = -200; a.lifetime = 100; }, kStale},
        CheckCase{"IssuedTooFarAhead", [](DistributorAnswer& a) { a.issued_offset = 120; }, kStale},
        CheckCase{"LivesTooLong", [](DistributorAnswer& a) { a.lifetime = 400; }, kStale},
        CheckCase{"OtherNonce",
                  [](DistributorAnswer& a) {
                    a.edit_payload = [](Json& p) {
                      std::string nonce = p["request"]["nonce"];
                      // Swaps the first character for another one and keeps the length, so the
                      // nonce is refused for not being the one sent and not for its shape.
                      nonce[0] = nonce[0] == 'a' ? 'b' : 'a';
                      p["request"]["nonce"] = nonce;
                    };
                  },
                  kStale},
        CheckCase{"OtherChannel", [](DistributorAnswer& a) { a.edit_payload = [](Json& p) { p["request"]["channel"] = "beta"; }; },
                  kStale},
        CheckCase{"OtherProtocol", [](DistributorAnswer& a) { a.edit_payload = [](Json& p) { p["protocol"] = "ruvo-update-v2"; }; },
                  kStale},
        CheckCase{"OtherPlatform", [](DistributorAnswer& a) { a.artifact_platform = "macos-aarch64"; }, kNotAnUpgrade},
        CheckCase{"SameVersion", [](DistributorAnswer& a) { a.latest_version = "1.0.4"; }, kNotAnUpgrade},
        CheckCase{"PreReleaseOfRunning", [](DistributorAnswer& a) { a.latest_version = "1.0.4-rc.1"; }, kNotAnUpgrade},
        CheckCase{"VersionWithV", [](DistributorAnswer& a) { a.latest_version = "v1.0.5"; },
                  "unexpected character 'v' while parsing major version number"},
        CheckCase{"NoVersion", [](DistributorAnswer& a) { a.latest_version.reset(); }, "Missing version"},
        CheckCase{"NoArtifact", [](DistributorAnswer& a) { a.with_artifact = false; }, "Missing artifact metadata"},
        CheckCase{"NoDownloadPath", [](DistributorAnswer& a) { a.download_path.reset(); }, "Missing download path"},
        CheckCase{"OtherDownloadRoot", [](DistributorAnswer& a) { a.download_path = "/v1/dl/42"; }, "Invalid download path"},
        CheckCase{"DownloadPathAlone", [](DistributorAnswer& a) { a.download_path = "/v1/download/"; }, kNotAnUpgrade},
        CheckCase{"DownloadLeadingZero", [](DistributorAnswer& a) { a.download_path = "/v1/download/042"; }, kNotAnUpgrade},
        CheckCase{"DownloadNotDecimal", [](DistributorAnswer& a) { a.download_path = "/v1/download/4a"; }, kNotAnUpgrade},
        CheckCase{"DownloadDeeper", [](DistributorAnswer& a) { a.download_path = "/v1/download/4/x"; }, kNotAnUpgrade},
        CheckCase{"EmptySize", [](DistributorAnswer& a) { a.signed_size = 0; }, kNotAnUpgrade},
        CheckCase{"SizeOverLimit", [](DistributorAnswer& a) { a.signed_size = 536870913; }, kNotAnUpgrade},
        CheckCase{"SizeAtLimit", [](DistributorAnswer& a) { a.signed_size = 536870912; }, ""},
        CheckCase{"ShortDigest", [](DistributorAnswer& a) { a.signed_sha256 = std::string(62, 'a'); }, kNotAnUpgrade},
        CheckCase{"DigestNotHex", [](DistributorAnswer& a) { a.signed_sha256 = std::string(63, 'a') + "g"; },
                  "Invalid hexadecimal data"},
        CheckCase{"Redirect", [](DistributorAnswer& a) { a.status = 302; }, "Distributor returned HTTP 302 Found"},
        CheckCase{"ServerError", [](DistributorAnswer& a) { a.status = 503; },
                  "Distributor returned HTTP 503 Service Unavailable"},
        CheckCase{"BodyOverLimit",
                  [](DistributorAnswer& a) { a.body = [](const std::string& b) { return b + std::string(131073 - b.size(), ' '); }; },
                  "Oversized distributor response"},
        CheckCase{"BodyAtLimit",
                  [](DistributorAnswer& a) { a.body = [](const std::string& b) { return b + std::string(131072 - b.size(), ' '); }; },
                  ""},
        CheckCase{"BodyNotAnEnvelope", [](DistributorAnswer& a) { a.body = [](const std::string&) { return std::string("[]"); }; },
                  "invalid length 0, expected struct Envelope with 2 elements"},
        CheckCase{"PayloadOverLimit",
                  [](DistributorAnswer& a) {
                    // Spaces after a JSON value are legal, so the length alone can be the reason
                    // for the refusal: 65537 is one more than the 65536 accepted in the next case.
                    // The subtraction is unsigned and needs a payload shorter than the target, or
                    // it wraps to a huge count.
                    a.payload_text = [](const std::string& p) { return p + std::string(65537 - p.size(), ' '); };
                  },
                  "Oversized signed metadata"},
        CheckCase{"PayloadAtLimit",
                  [](DistributorAnswer& a) {
                    // Exactly the limit, and the padded text still verifies and parses. Together
                    // with the case above this pins the comparison to "more than 65536", not
                    // "65536 or more".
                    a.payload_text = [](const std::string& p) { return p + std::string(65536 - p.size(), ' '); };
                  },
                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateCommands, AppInfoNamesTheVersionTheChecksSendAndTheBuild) {
  auto info = call("get_app_info");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["name"], "Ruvo");
  // Ties the version that is displayed to the function the update code uses, so that Help → About
  // and a release check cannot name different versions.
  EXPECT_EQ((*info)["version"], std::string(updates::running_version()));
  const auto build = (*info)["build"].get<std::string>();
  // Either ending is accepted, because the same test runs in both kinds of build. The platform
  // part must match exactly.
  EXPECT_TRUE(build == std::string(updates::kBuildPlatform) + " release" ||
              build == std::string(updates::kBuildPlatform) + " debug")
      << build;
}

// The page's AI status line names what answers from this: the configured address decides, not the account session.
TEST_F(UpdateCommands, AppInfoNamesTheAiBackendChatGoesTo) {
  // A loopback address counts as local and an HTTPS one as the account. An address of another
  // scheme gives null, even though this one also points to the loopback host.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"http://127.0.0.1:1", "local"},
      {"https://gateway.ruvo.example", "account"},
      {"ftp://127.0.0.1/", nullptr},
  };
  for (const auto& [address, expected] : cases) {
    // The variable is set before the dispatcher and its state are created, and both are new for
    // each address, so nothing kept from the previous round can answer for this one.
    testing::ScopedEnvironment ai_url("RUVO_AI_URL", address);
    Dispatcher fresh{state_with_ai_slot()};
    auto info = fresh.invoke("get_app_info", Json::object());
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ((*info)["ai_backend"], expected) << address;
  }
}

// Neither an artifact nor a download path is required when there is no update; the same gaps in a
// positive answer are errors, as the "NoArtifact" and "NoDownloadPath" cases show. The version
// named by the distributor is still passed on, whereas the public catalog answers null here.
TEST_F(UpdateCommands, ANegativeAnswerIsPassedOnWithoutItsArtifact) {
  LoopbackDistributor distributor;
  DistributorAnswer answer;
  answer.update_available = false;
  answer.latest_version = "1.0.4";
  answer.with_artifact = false;
  answer.download_path.reset();
  distributor.set_answer(answer);
  testing::ScopedEnvironment env(testing::distributor_environment(distributor));
  auto result = call("check_release_update");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, Json::parse(R"({"update_available":false,"latest_version":"1.0.4"})"));
}

// Runs the same check against a plain loopback distributor and one behind a gateway path. The
// address differs, but the request must not.
TEST_F(UpdateCommands, TheCheckSendsItsRequestOnBothBaseForms) {
  for (const bool gateway : {false, true}) {
    LoopbackDistributor distributor(gateway);
    testing::ScopedEnvironment env(testing::distributor_environment(distributor));
    testing::ScopedEnvironment channel("RUVO_UPDATE_CHANNEL", "nightly");
    ASSERT_TRUE(call("check_release_update"));
    // The second check is there for comparison: it shows which members stay the same between
    // checks and which change.
    ASSERT_TRUE(call("check_release_update"));
    const auto checks = distributor.checks();
    ASSERT_EQ(checks.size(), 2u);
    const auto requests = distributor.server().requests_to("POST", distributor.check_path());
    EXPECT_EQ(requests[0].header("content-type").value_or(""), "application/json");
    EXPECT_FALSE(requests[0].header("authorization"));
    const Json& first = checks[0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : first.items()) keys.push_back(key);
    // Compares the names in the order they were written, not as a set. Any added, missing or moved
    // member fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"app", "platform", "current_version", "channel", "install_id", "nonce"}));
    EXPECT_EQ(first["app"], "ruvo-studio");
    EXPECT_EQ(first["platform"], std::string(updates::kBuildPlatform));
    // Written out instead of taken from running_version(), so the text that goes over the wire is
    // pinned. The heartbeat body below holds the same literal.
    EXPECT_EQ(first["current_version"], "1.0.4");
    EXPECT_EQ(first["channel"], "nightly");
    // One identity across checks, a new nonce for each.
    EXPECT_EQ(first["install_id"], checks[1]["install_id"]);
    // An answer must repeat the nonce of its own request. With a repeated nonce, a signed answer
    // to an earlier check could pass for a new one while it is still fresh.
    EXPECT_NE(first["nonce"], checks[1]["nonce"]);
    EXPECT_EQ(first["nonce"].get<std::string>().size(), 32u);
  }
}

// A distributor that is configured wrongly is reported. Quietly asking the public catalog instead
// would hide the mistake and could offer a release from another source.
TEST_F(UpdateCommands, ConfigurationFailuresNeverFallBackToTheCatalog) {
  // HTTPS but without the gateway path, and not a loopback address, so it fits neither accepted
  // form.
  testing::ScopedEnvironment env("RUVO_DISTRIBUTOR_URL", "https://updates.example.com");
  EXPECT_EQ(call("check_release_update").error(),
            "Use an HTTPS gateway /v1/distribution URL or a loopback distributor");
  LoopbackDistributor distributor;
  testing::ScopedEnvironment configured(testing::distributor_environment(distributor));
  // Only the capital letter is wrong. Channel names are not folded to lower case, so this is
  // refused and not sent as "stable".
  testing::ScopedEnvironment channel("RUVO_UPDATE_CHANNEL", "Stable");
  EXPECT_EQ(call("check_release_update").error(), "Invalid update channel");
  // The channel is judged before anything is sent, so the distributor must have seen no check.
  EXPECT_TRUE(distributor.checks().empty());
}

// A damaged identity file is an error for every command that talks to the distributor. It is not
// replaced by a new identity, which would make one installation count as two.
TEST_F(UpdateCommands, ADamagedIdentityStopsEveryDistributorCommand) {
  LoopbackDistributor distributor;
  testing::ScopedEnvironment env(testing::distributor_environment(distributor));
  // The folder is made by hand because no command has run yet that could have created it.
  fs::create_directories(data_ / "com.ruvo.vevudo");
  testing::write_file(data_ / "com.ruvo.vevudo" / "update-install-id", "not an identity");
  for (const char* command : {"check_release_update", "send_update_heartbeat", "download_release_update"}) {
    auto result = call(command);
    ASSERT_FALSE(result) << command;
    EXPECT_EQ(result.error(), "Invalid installation identity") << command;
  }
  // Looks at all requests, not just checks, so a heartbeat or a download sent with a bad identity
  // would be caught as well.
  EXPECT_TRUE(distributor.server().requests().empty());
}

// Freshness edges, with the clock fixed.
struct FreshnessCase {
  const char* name;
  std::int64_t issued;   // relative to now
  std::int64_t expires;  // relative to now
  bool accepted;
};

// Calls the verifier directly with a fixed clock, without a server or the command fixture, so that
// edges of one second can be tested without depending on how fast the test runs.
class AnswerFreshness : public ::testing::TestWithParam<FreshnessCase> {};

// Builds an answer that is right in everything but its two times, so a refusal can only come from
// the window.
TEST_P(AnswerFreshness, HoldsOnlyInsideItsWindow) {
  testing::TestSigningKey key;
  const std::uint64_t now = 1'800'000'000;
  const updates::CheckRequest sent{"ruvo-studio", std::string(updates::kBuildPlatform), "1.0.4", "stable",
                                   "11111111-1111-4111-8111-111111111111", std::string(32, 'a')};
  Json payload = Json::object();
  payload["protocol"] = "ruvo-update-v1";
  // Written by the same function that writes the real request, so the echoed request matches
  // `sent` member by member.
  payload["request"] = Json::parse(updates::write_check_request(sent));
  payload["issued_at"] = now + GetParam().issued;
  payload["expires_at"] = now + GetParam().expires;
  payload["result"] = Json{{"update_available", false}};
  // Serialised once and used for both the envelope and the signature. The signature covers these
  // exact bytes, so a second serialisation with other spacing or order would break it.
  const std::string text = payload.dump();
  const updates::Envelope envelope{text, key.sign_hex(text)};
  auto verified = updates::verify_distributor_answer(envelope, key.public_key(), sent, now);
  if (GetParam().accepted) {
    EXPECT_TRUE(verified) << verified.error();
  } else {
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), kStale);
  }
}

// Three rules meet here: the lifetime is at most 300 seconds, the issue time at most 30 seconds
// ahead, and the expiry later than now. Issued at -299 and expiring at 1 makes exactly 300 and
// passes; -300 and 1 makes 301 and fails. Expiring at 0 fails, because the last second is not
// included.
INSTANTIATE_TEST_SUITE_P(Cases, AnswerFreshness,
                         ::testing::Values(FreshnessCase{"OldestLivesPastItsLimit", -300, 1, false},
                                           FreshnessCase{"IssuedAtLimitLivesFull", -299, 1, true},
                                           FreshnessCase{"OneSecondTooOld", -301, 1, false},
                                           FreshnessCase{"LivesOneSecondTooLong", -10, 291, false},
                                           FreshnessCase{"LivesExactly300", -10, 290, true},
                                           FreshnessCase{"AheadBy30", 30, 60, true},
                                           FreshnessCase{"AheadBy31", 31, 60, false},
                                           FreshnessCase{"ExpiresNow", -10, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The download -----------------------------------------------------------------------------------------------------

struct DownloadCase {
  const char* name;
  // Gets the distributor as well as the answer, because a case may bend either the bytes that are
  // served or the facts that are signed.
  std::function<void(LoopbackDistributor&, DistributorAnswer&)> bend;
  std::string expected_error;  // empty: saved
};

class DistributorDownload : public UpdateCommands, public ::testing::WithParamInterface<DownloadCase> {};

// Runs the whole command: check, save panel, transfer, comparison and saving. A success must leave
// exactly the chosen file, and a failure must leave the folder empty.
TEST_P(DistributorDownload, KeepsTheFileOnlyWhenItMatchesTheSignedFacts) {
  LoopbackDistributor distributor;
  DistributorAnswer answer;
  // The two numbers are the length and a seed for the content, so the expected bytes can be made
  // again below without keeping a copy.
  distributor.set_artifact(ServedArtifact{TestArtifact{300000, 3}});
  // Runs after the default artifact is set, so a case can replace it, and before the answer is
  // handed over, so its changes to the answer still count.
  if (GetParam().bend) GetParam().bend(distributor, answer);
  distributor.set_answer(answer);
  testing::ScopedEnvironment env(testing::distributor_environment(distributor));
  testing::TempDir folder;
  const fs::path chosen = folder / "ruvo-update.bin";
  panel_for(chosen);

  auto result = call("download_release_update");
  if (GetParam().expected_error.empty()) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, Json("Verified download saved to " + chosen.string()));
    // Read back from the disk and compared byte for byte, so the test does not rest on the
    // program's own digest check.
    EXPECT_EQ(testing::read_file(chosen), (TestArtifact{300000, 3}.bytes()));
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"ruvo-update.bin"});
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), GetParam().expected_error);
    EXPECT_TRUE(folder_entries(folder.path()).empty());  // neither the chosen name nor a temporary file
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DistributorDownload,
    ::testing::Values(
        DownloadCase{"Exact", nullptr, ""},
        DownloadCase{"UpperCaseSignedDigest",
                     [](LoopbackDistributor&, DistributorAnswer& a) {
                       // The distributor's digest may be in either case, as long as its value is
                       // right. The public catalog is stricter and refuses a capital letter.
                       std::string digest = TestArtifact{300000, 3}.sha256_hex();
                       for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                       a.signed_sha256 = digest;
                     },
                     ""},
        DownloadCase{"OneByteMore",
                     [](LoopbackDistributor& d, DistributorAnswer&) {
                       // The signed size stays 300000 while 300001 bytes are sent, so the smallest
                       // possible excess must already stop the transfer.
                       d.set_artifact(ServedArtifact{.artifact = TestArtifact{300000, 3}, .extra_bytes = 1});
                     },
                     "Artifact exceeds signed size"},
        DownloadCase{"ManyBytesMore",
                     [](LoopbackDistributor& d, DistributorAnswer&) {
                       // Gives the same sentence as a single extra byte. The excess is far larger
                       // than the artifact, so a limit that was applied only after receiving
                       // everything would have taken in 50 million bytes for nothing.
                       d.set_artifact(ServedArtifact{.artifact = TestArtifact{300000, 3}, .extra_bytes = 50'000'000});
                     },
                     "Artifact exceeds signed size"},
        DownloadCase{"OneByteLess",
                     [](LoopbackDistributor& d, DistributorAnswer&) {
                       // Nothing goes wrong in the transfer itself, so only the comparison with
                       // the signed facts can notice that a byte is missing.
                       d.set_artifact(ServedArtifact{.artifact = TestArtifact{300000, 3}, .missing_bytes = 1});
                     },
                     kMismatch},
        DownloadCase{"ConnectionDropped",
                     [](LoopbackDistributor& d, DistributorAnswer&) {
                       // Here the connection itself breaks, and the sentence comes from libcurl:
                       // it counts the bytes still owed, hence the 1000. The transfer error is
                       // reported ahead of any comparison with the signed facts.
                       d.set_artifact(ServedArtifact{.artifact = TestArtifact{300000, 3}, .missing_bytes = 1000,
                                                     .drop_connection = true});
                     },
                     "transfer closed with 1000 bytes remaining to read"},
        DownloadCase{"OneByteChanged",
                     [](LoopbackDistributor& d, DistributorAnswer&) {
                       // The last byte of 300000, counted from zero. The size is right, so this
                       // passes only if the digest covers the content to its very end.
                       d.set_artifact(ServedArtifact{.artifact = TestArtifact{300000, 3}, .flip_at = 299999});
                     },
                     kMismatch},
        DownloadCase{"ChangedAfterTheCheck",
                     [](LoopbackDistributor& d, DistributorAnswer&) { d.change_artifact_after_check(TestArtifact{300000, 4}); },
                     kMismatch},
        DownloadCase{"Redirected",
                     [](LoopbackDistributor& d, DistributorAnswer&) {
                       // If the redirect were followed, the command would fail to connect to this
                       // address or save something else. Getting the 302 sentence shows that it
                       // was not.
                       d.set_artifact(ServedArtifact{.artifact = TestArtifact{300000, 3}, .status = 302,
                                                     .headers = {{"Location", "http://127.0.0.1:1/elsewhere"}}});
                     },
                     "Artifact returned HTTP 302 Found"},
        DownloadCase{"BadSignature",
                     [](LoopbackDistributor&, DistributorAnswer& a) { a.tamper = flip_signature_byte; }, kSignatureFailed}),
    [](const auto& info) { return std::string(info.param.name); });

// The panel's answer counts as the user's consent to replace the file, so an existing file at that
// path is no error.
TEST_F(UpdateCommands, DownloadReplacesAFileTheUserChoseToReplace) {
  LoopbackDistributor distributor;
  testing::ScopedEnvironment env(testing::distributor_environment(distributor));
  testing::TempDir folder;
  const fs::path chosen = folder / "existing.bin";
  testing::write_file(chosen, "old content");
  auto panel = panel_for(chosen);
  auto result = call("download_release_update");
  ASSERT_TRUE(result) << result.error();
  // No artifact was set in this test, so these are the bytes that the distributor serves by
  // default.
  EXPECT_EQ(testing::read_file(chosen), (TestArtifact{4096, 7}.bytes()));
  EXPECT_EQ(panel->titles(), std::vector<std::string>{"Save verified RUVO update"});
  // The new file takes over the old name, with no backup and no temporary file left beside it.
  EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"existing.bin"});
}

// "Show in folder" opens only the folder of the file the download itself saved, and only while that file is still
// there as a regular file (not a link put in its place).
TEST_F(UpdateCommands, OnlyTheSavedDownloadsOwnFolderMayBeShown) {
  LoopbackDistributor distributor;
  testing::ScopedEnvironment env(testing::distributor_environment(distributor));
  testing::TempDir folder;
  const fs::path chosen = folder / "saved.bin";
  panel_for(chosen);
  // The saved path is remembered by the download command, so one has to succeed before there is a
  // folder to ask for.
  ASSERT_TRUE(call("download_release_update"));
  auto shown = updates::saved_download_folder();
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, folder.path());

  const std::string gone = "The saved update is no longer at " + chosen.string();
  fs::remove(chosen);
  // Removing the file is enough for the refusal, although the folder still exists. The check is
  // made at each call and not just once when saving.
  EXPECT_EQ(updates::saved_download_folder().error(), gone);
  // The link leads to a regular file that exists, so a check that follows links would accept it.
  // Only looking at the entry itself tells the link from the saved file.
  fs::create_symlink("/etc/passwd", chosen);
  EXPECT_EQ(updates::saved_download_folder().error(), gone);
}

// The bytes must be received apart from the chosen file and moved there only once they are
// verified. Writing straight into it would have destroyed the old content before the excess was
// noticed.
TEST_F(UpdateCommands, AFailedDownloadLeavesAnExistingFileAsItWas) {
  LoopbackDistributor distributor;
  distributor.set_artifact(ServedArtifact{.artifact = TestArtifact{4096, 7}, .extra_bytes = 10});
  testing::ScopedEnvironment env(testing::distributor_environment(distributor));
  testing::TempDir folder;
  const fs::path chosen = folder / "existing.bin";
  testing::write_file(chosen, "old content");
  panel_for(chosen);
  EXPECT_EQ(call("download_release_update").error(), "Artifact exceeds signed size");
  EXPECT_EQ(testing::read_file(chosen), "old content");
  EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"existing.bin"});
}

// The check comes before the panel, so a user is not asked for a file name when there is nothing
// to save.
TEST_F(UpdateCommands, DownloadAsksForTheFileOnlyForANewerRelease) {
  LoopbackDistributor distributor;
  DistributorAnswer none;
  none.update_available = false;
  distributor.set_answer(none);
  testing::ScopedEnvironment env(testing::distributor_environment(distributor));
  testing::TempDir folder;
  auto panel = panel_for(folder / "x.bin");
  EXPECT_EQ(call("download_release_update").error(), "No update available");
  EXPECT_TRUE(panel->titles().empty());
}

TEST_F(UpdateCommands, CancellingThePanelFetchesNothing) {
  LoopbackDistributor distributor;
  testing::ScopedEnvironment env(testing::distributor_environment(distributor));
  // Installed by hand, because panel_for() always answers with a path.
  auto panel = std::make_shared<FixedSavePanel>(std::nullopt);
  platform::install_save_panel(panel);
  EXPECT_EQ(call("download_release_update").error(), "Download cancelled");
  // Shown exactly once: the command did reach the panel, and the cancel was not followed by asking
  // again.
  EXPECT_EQ(panel->titles().size(), 1u);
  // The artifact may be requested only after a file is chosen. The check itself has already taken
  // place at this point.
  EXPECT_TRUE(distributor.server().requests_to("GET", "/v1/download/42").empty());
}

// The time the user spends in the panel counts against the answer's lifetime, so freshness has to
// be judged again after the panel closes.
TEST_F(UpdateCommands, AnAnswerThatExpiresWhileThePanelIsOpenIsNotUsed) {
  LoopbackDistributor distributor;
  DistributorAnswer answer;
  answer.issued_offset = -250;
  // Issued at -250 with a lifetime of 255 gives an expiry at +5. The lifetime is within 300 and
  // the issue time is in the past, so the first check accepts it and only the passing of time can
  // spoil it.
  answer.lifetime = 255;  // expires five seconds after the answer was signed: fresh for the check
  distributor.set_answer(answer);
  testing::ScopedEnvironment env(testing::distributor_environment(distributor));
  testing::TempDir folder;
  // The panel stays open until the signed answer has expired.
  panel_for(folder / "x.bin", [&distributor] {
    const auto expires = distributor.last_expires_at();
    // Inside the callback this leaves only the callback, not the test. The command then goes on
    // with the panel's answer.
    ASSERT_TRUE(expires);
    // The wait allowed by eventually() must be longer than the five seconds the answer has left,
    // or the panel would close while the answer is still good.
    EXPECT_TRUE(testing::eventually([&] {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      // Equality is enough, because an answer that expires at this very second is already refused.
      return std::chrono::duration_cast<std::chrono::seconds>(now).count() >= *expires;
    }));
  });
  EXPECT_EQ(call("download_release_update").error(), "Update unavailable or check expired");
  EXPECT_TRUE(distributor.server().requests_to("GET", "/v1/download/42").empty());
  EXPECT_TRUE(folder_entries(folder.path()).empty());
}

TEST_F(UpdateCommands, QuittingTheApplicationAbandonsATransfer) {
  LoopbackDistributor distributor;
  // 64 MiB, 67108864 bytes, so the transfer is large enough that it cannot plausibly be over
  // before the shutdown is noticed.
  distributor.set_artifact(ServedArtifact{.artifact = TestArtifact{64ull << 20, 2}});
  testing::ScopedEnvironment env(testing::distributor_environment(distributor));
  testing::TempDir folder;
  // The request is made while the panel is open: the check is done by then and the transfer has
  // not started. The path is still answered, so the command goes on to the transfer and has to
  // notice the shutdown there.
  panel_for(folder / "x.bin", [] { runtime::request_shutdown(); });
  auto result = call("download_release_update");
  // Has to come before the first ASSERT. A failing ASSERT leaves the test at once, and the
  // shutdown state belongs to the process, so later tests would find their downloads stopped.
  runtime::rearm_shutdown();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Download stopped because the application is shutting down");
  EXPECT_TRUE(folder_entries(folder.path()).empty());
}

// The signed path is /v1/download/42 and the gateway's base already ends in /v1/distribution.
// Joining them as they stand would repeat the version part, so the path loses its /v1 first.
TEST_F(UpdateCommands, AGatewayBaseServesTheArtifactWithoutItsV1) {
  LoopbackDistributor distributor(true);
  testing::ScopedEnvironment env(testing::distributor_environment(distributor));
  testing::TempDir folder;
  panel_for(folder / "x.bin");
  ASSERT_TRUE(call("download_release_update"));
  EXPECT_EQ(distributor.server().requests_to("GET", "/v1/distribution/download/42").size(), 1u);
}

TEST_F(UpdateCommands, ALargeArtifactStreamsThroughBoundedMemory) {
  LoopbackDistributor distributor;
  // 100 MiB, 104857600 bytes, about three times the growth allowed below. Keeping the artifact in
  // memory as a whole cannot fit under that limit.
  const TestArtifact artifact{100ull << 20, 9};
  distributor.set_artifact(ServedArtifact{artifact});
  testing::ScopedEnvironment env(testing::distributor_environment(distributor));
  testing::TempDir folder;
  const fs::path chosen = folder / "large.bin";
  panel_for(chosen);
  (void)artifact.sha256_hex();  // the peer's digest is made before the measurement starts
  // Created just before the command, so that the setup of the server and the artifact is not
  // counted as growth.
  testing::PeakMemoryGrowth growth;
  auto result = call("download_release_update");
  ASSERT_TRUE(result) << result.error();
  // Where the figure means nothing, the limit is skipped, but the download and its size are still
  // checked.
  if (testing::kPeakMemoryIsMeaningful) {
    EXPECT_LT(growth.bytes(), 32ull << 20);
  }
  // Guards against a low memory figure that was reached only because little was saved.
  EXPECT_EQ(fs::file_size(chosen), artifact.size);
}

TEST_F(UpdateCommands, NoDialogInThisModeIsASentence) {
  LoopbackDistributor distributor;
  testing::ScopedEnvironment env(testing::distributor_environment(distributor));
  // Takes out any panel, so the command has nothing to ask. It must end with an error sentence and
  // not wait for an answer that cannot come.
  platform::install_save_panel(nullptr);
  EXPECT_EQ(call("download_release_update").error(), "No save dialog is available in this mode");
}

// The heartbeat ---------------------------------------------------------------------------------------------------

TEST_F(UpdateCommands, HeartbeatPostsTheSameBodyToTheBasesPath) {
  for (const bool gateway : {false, true}) {
    LoopbackDistributor distributor(gateway);
    testing::ScopedEnvironment env(testing::distributor_environment(distributor));
    testing::ScopedEnvironment empty_token("RUVO_GATEWAY_TOKEN", "");
    auto first = call("send_update_heartbeat");
    ASSERT_TRUE(first) << first.error();
    // A heartbeat has nothing to tell the page, so its success is a JSON null.
    EXPECT_EQ(*first, Json(nullptr));
    ASSERT_TRUE(call("send_update_heartbeat"));
    const auto sent = distributor.server().requests_to("POST", distributor.heartbeat_path());
    ASSERT_EQ(sent.size(), 2u);
    // Unlike a check, a heartbeat carries no nonce and no time, so two in a row are identical to
    // the byte.
    EXPECT_EQ(sent[0].body, sent[1].body);
    EXPECT_EQ(sent[0].header("content-type").value_or(""), "application/json");
    EXPECT_FALSE(sent[0].header("authorization"));
    // Read from the file that the command itself created in this test's data folder. It goes into
    // the expected body unchanged, so the file must hold the identity alone, without a line end.
    const std::string id = testing::read_file(data_ / "com.ruvo.vevudo" / "update-install-id");
    EXPECT_EQ(sent[0].body, R"({"app":"ruvo-studio","install_id":")" + id + R"(","platform":")" +
                                std::string(updates::kBuildPlatform) + R"(","version":"1.0.4"})");
  }
}

// Even a 204, a success in HTTP terms, is reported as a failure, and a 301 is reported and not
// followed.
TEST_F(UpdateCommands, HeartbeatCountsOnlyA200) {
  LoopbackDistributor distributor;
  testing::ScopedEnvironment env(testing::distributor_environment(distributor));
  for (const auto& [status, expected] : std::vector<std::pair<int, std::string>>{
           {204, "Heartbeat returned HTTP 204 No Content"},
           {503, "Heartbeat returned HTTP 503 Service Unavailable"},
           {301, "Heartbeat returned HTTP 301 Moved Permanently"}}) {
    // The same distributor serves all three rounds, so the status is replaced before each call.
    distributor.set_heartbeat_status(status);
    EXPECT_EQ(call("send_update_heartbeat").error(), expected);
  }
}

// There is no public counterpart to fall back on here: the check goes to the catalog when no
// distributor is set, but a heartbeat is simply refused.
TEST_F(UpdateCommands, HeartbeatNeedsADistributor) {
  testing::ScopedEnvironment env("RUVO_DISTRIBUTOR_URL", std::nullopt);
  EXPECT_EQ(call("send_update_heartbeat").error(), "Distributor URL is not configured");
  // The address is looked at before the identity is made, so a refused heartbeat leaves nothing on
  // the disk.
  EXPECT_FALSE(fs::exists(data_ / "com.ruvo.vevudo" / "update-install-id"));
}

TEST_F(UpdateCommands, TheGatewayTokenTravelsOnlyInItsHeader) {
  const std::string token = "tok-5ecret-value";
  // Started before the first request and at the most detailed level, because that is where headers
  // and addresses would be most likely to be written.
  testing::LogCapture log("trace");
  LoopbackDistributor distributor;
  // Makes the heartbeat fail on purpose, so that there is an error sentence to search for the
  // token.
  distributor.set_heartbeat_status(503);
  testing::ScopedEnvironment env(testing::distributor_environment(distributor));
  testing::ScopedEnvironment with_token("RUVO_GATEWAY_TOKEN", token);
  testing::TempDir folder;
  panel_for(folder / "x.bin");
  ASSERT_TRUE(call("check_release_update"));
  ASSERT_TRUE(call("download_release_update"));
  auto failed = call("send_update_heartbeat");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().find(token), std::string::npos);
  for (const auto& request : distributor.server().requests()) {
    EXPECT_EQ(request.header("authorization").value_or(""), "Bearer " + token) << request.path;
  }
  // One for the check, two for the download (its own check and the artifact) and one for the
  // heartbeat. The count also keeps the loop above from passing on an empty list.
  EXPECT_EQ(distributor.server().requests().size(), 4u);
  EXPECT_EQ(log.text().find(token), std::string::npos);
  // Without this, a capture that recorded nothing would satisfy the search above.
  EXPECT_NE(log.text().find("ruvo_vevudo::http"), std::string::npos);  // the requests were logged, without it
}

// The public catalog ------------------------------------------------------------------------------------------------

const TestArtifact kPublicArtifact{20000, 5};

// The path stays the same whatever version is asked for, so the served artifact fits every
// variant.
Json newer_release(std::string_view version = "1.1.0") {
  return testing::catalog_release(version, "/releases/ruvo-1.1.0.bin", kPublicArtifact);
}

struct CatalogCase {
  const char* name;
  std::function<void(testing::PublicCatalogSite&)> publish;
  // The first character decides: an opening brace means that a JSON answer is expected, and
  // anything else is an error sentence. It must not be empty, since front() needs a character.
  std::string expected;  // a JSON answer, or an error sentence
};

class PublicCatalogCheck : public UpdateCommands, public ::testing::WithParamInterface<CatalogCase> {};

// The counterpart of DistributorCheck for the public catalog: each case signs and publishes its
// own catalog, and the same command has to answer from it.
TEST_P(PublicCatalogCheck, AnswersFromTheSignedCatalog) {
  testing::PublicCatalogSite site;
  GetParam().publish(site);
  testing::ScopedEnvironment env("RUVO_DISTRIBUTOR_URL", "");
  auto result = call("check_release_update");
  if (GetParam().expected.front() == '{') {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, Json::parse(GetParam().expected));
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), GetParam().expected);
  }
  const auto requests = site.server().requests_to("GET", "/releases/updates.json");
  // One fetch for each check, for refused catalogs too: a bad signature or an expired catalog is
  // not tried again.
  ASSERT_EQ(requests.size(), 1u);
  // The catalog is public, so a request for it must carry no credentials.
  EXPECT_FALSE(requests[0].header("authorization"));
}

// Takes the release by value and returns the changed copy, so a case can bend one member and leave
// the rest valid.
Json with(Json release, const std::string& key, Json value) {
  release[key] = std::move(value);
  return release;
}

// Returned for another protocol, for an expired catalog, for one issued too far ahead and for one
// that lives too long. The freshness test below expects it as well.
const std::string kExpiredCatalog = "Public update catalog expired or invalid; contact support@ruvo.example";
INSTANTIATE_TEST_SUITE_P(
    Cases, PublicCatalogCheck,
    ::testing::Values(
        CatalogCase{"Newer", [](auto& s) { s.publish({newer_release()}); },
                    R"({"update_available":true,"latest_version":"1.1.0"})"},
        CatalogCase{"NewerPreRelease", [](auto& s) { s.publish({newer_release("1.0.5-beta.1")}); },
                    R"({"update_available":true,"latest_version":"1.0.5-beta.1"})"},
        CatalogCase{"Running", [](auto& s) { s.publish({newer_release("1.0.4")}); },
                    R"({"update_available":false,"latest_version":null})"},
        CatalogCase{"OnlyOtherPlatformsAndChannels",
                    [](auto& s) {
                      // All three are 2.0.0 and so newer than the running version. They can be
                      // passed over only because the platform, the channel or the application is
                      // another one. The answer is then "no update", not an error.
                      s.publish({testing::catalog_release("2.0.0", "/releases/a", kPublicArtifact, "macos-aarch64"),
                                 testing::catalog_release("2.0.0", "/releases/b", kPublicArtifact, "", "stable"),
                                 testing::catalog_release("2.0.0", "/releases/c", kPublicArtifact, "", "preview", "other")});
                    },
                    R"({"update_available":false,"latest_version":null})"},
        CatalogCase{"TwoIdenticalMatches", [](auto& s) { s.publish({newer_release(), newer_release()}); },
                    "Ambiguous update catalog"},
        CatalogCase{"PathOutsideReleases", [](auto& s) { s.publish({with(newer_release(), "path", "/downloads/x")}); },
                    "Unsafe update path"},
        CatalogCase{"PathIsThePrefix", [](auto& s) { s.publish({with(newer_release(), "path", "/releases/")}); },
                    "Unsafe public release artifact"},
        CatalogCase{"PathDeeper", [](auto& s) { s.publish({with(newer_release(), "path", "/releases/a/b")}); },
                    "Unsafe public release artifact"},
        CatalogCase{"UpperCaseDigest",
                    [](auto& s) {
                      std::string digest = kPublicArtifact.sha256_hex();
                      // A capital letter is refused whatever the digest's value, already at the
                      // check and before any artifact is fetched.
                      digest[0] = 'A';
                      s.publish({with(newer_release(), "sha256", digest)});
                    },
                    "Unsafe public release artifact"},
        CatalogCase{"EmptyArtifact", [](auto& s) { s.publish({with(newer_release(), "size", 0)}); },
                    "Unsafe public release artifact"},
        CatalogCase{"BadVersion", [](auto& s) { s.publish({with(newer_release(), "version", "v2")}); },
                    "Invalid update version"},
        CatalogCase{"MissingMember",
                    [](auto& s) {
                      Json release = newer_release();
                      // The signature is made over the incomplete release and therefore holds, so
                      // it is the missing member that is refused.
                      release.erase("size");
                      s.publish({release});
                    },
                    "Invalid public update catalog"},
        CatalogCase{"NegativeSize", [](auto& s) { s.publish({with(newer_release(), "size", -1)}); },
                    "Invalid public update catalog"},
        CatalogCase{"OtherProtocol", [](auto& s) { s.publish({newer_release()}, 0, 3600, "ruvo-update-v1"); },
                    kExpiredCatalog},
        CatalogCase{"Expired", [](auto& s) { s.publish({newer_release()}, -7200, 3600); }, kExpiredCatalog},
        CatalogCase{"LivesTooLong", [](auto& s) { s.publish({newer_release()}, 0, 604801); }, kExpiredCatalog},
        CatalogCase{"ChangedAfterSigning",
                    [](auto& s) {
                      // The payload has neither times nor releases and would be refused for that
                      // too. Getting the signature sentence shows that the signature is judged
                      // first.
                      std::string body = s.signed_envelope(R"({"protocol":"ruvo-public-updates-v1"})");
                      // Changes one letter of the protocol name inside the envelope after signing.
                      // The length stays the same and the envelope still parses.
                      body.replace(body.find("public"), 6, "Public");
                      s.publish_body(body);
                    },
                    "Invalid public update signature"},
        CatalogCase{"SignatureNotHex",
                    [](auto& s) { s.publish_body(R"({"payload":"{}","signature":"zz"})"); }, "Invalid signature"},
        CatalogCase{"SignatureOddLength",
                    [](auto& s) { s.publish_body(R"({"payload":"{}","signature":"abc"})"); },
                    "Invalid signature encoding"},
        CatalogCase{"NotAnEnvelope", [](auto& s) { s.publish_body("<html></html>"); }, "Invalid public update response"},
        CatalogCase{"OversizedBody",
                    [](auto& s) { s.publish_body(std::string(131073, ' ')); }, "Oversized public update response"},
        CatalogCase{"OversizedPayload",
                    [](auto& s) { s.publish_body(s.signed_envelope(std::string(65537, ' '))); }, "Oversized signed catalog"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateCommands, ACatalogThatIsNotServedIsASentence) {
  testing::PublicCatalogSite site;
  // Takes the place of a published catalog: the site answers, but with an error status, and the
  // user gets one plain sentence without the number.
  site.server().answer("GET", "/releases/updates.json", testing::CannedResponse{.status = 500});
  testing::ScopedEnvironment env("RUVO_DISTRIBUTOR_URL", std::nullopt);
  EXPECT_EQ(call("check_release_update").error(), "Public update catalog unavailable");
}

struct CatalogTimeCase {
  const char* name;
  // Both times are seconds relative to the fixed clock of the test, as in FreshnessCase.
  std::int64_t issued;
  std::int64_t expires;
  bool accepted;
};

class CatalogFreshness : public ::testing::TestWithParam<CatalogTimeCase> {};

TEST_P(CatalogFreshness, HoldsOnlyInsideItsWindow) {
  testing::TestSigningKey key;
  // Replaces the built-in key for the whole process, so it has to be undone before the test ends.
  updates::use_catalog_key_for_tests(key.public_key());
  const std::uint64_t now = 1'800'000'000;
  Json catalog = Json::object();
  catalog["protocol"] = "ruvo-public-updates-v1";
  catalog["issued_at"] = now + GetParam().issued;
  catalog["expires_at"] = now + GetParam().expires;
  // A catalog without releases is valid, so nothing but the two times can be refused here.
  catalog["releases"] = Json::array();
  const std::string text = catalog.dump();
  std::string signature = key.sign_hex(text);
  // Puts every case through an upper-case signature as well: its hex digits may be in either case,
  // unlike those of an artifact's digest.
  for (char& c : signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto verified = updates::verify_public_catalog(updates::Envelope{text, signature}, now);
  // Restored before the checks below, because a failing ASSERT returns at once and would leave the
  // test key in place for later tests.
  updates::use_catalog_key_for_tests(std::nullopt);
  if (GetParam().accepted) {
    EXPECT_TRUE(verified) << verified.error();
  } else {
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), kExpiredCatalog);
  }
}

// The catalog has wider limits than a distributor's answer: up to 60 seconds ahead and up to
// 604800 seconds, seven days, of life. Issued at -100 and expiring at 604700 is exactly that and
// passes; one second more fails. Expiring now is too late here too.
INSTANTIATE_TEST_SUITE_P(Cases, CatalogFreshness,
                         ::testing::Values(CatalogTimeCase{"Ahead60", 60, 3600, true},
                                           CatalogTimeCase{"Ahead61", 61, 3600, false},
                                           CatalogTimeCase{"ExpiresNow", -10, 0, false},
                                           CatalogTimeCase{"SevenDays", -100, 604800 - 100, true},
                                           CatalogTimeCase{"SevenDaysAndASecond", -100, 604801 - 100, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateCommands, TheBuiltInCatalogKeyRefusesATestSignedCatalog) {
  testing::PublicCatalogSite site;
  site.publish({newer_release()});
  // Must come after the site is set up and has signed its catalog: it removes the test key, so the
  // program goes back to the built-in one and the signature made with the test key no longer
  // holds.
  updates::use_catalog_key_for_tests(std::nullopt);
  testing::ScopedEnvironment env("RUVO_DISTRIBUTOR_URL", std::nullopt);
  EXPECT_EQ(call("check_release_update").error(), "Invalid public update signature");
}

struct CatalogDownloadCase {
  const char* name;
  std::function<void(testing::PublicCatalogSite&)> bend;
  std::string expected_error;
};

class PublicCatalogDownload : public UpdateCommands, public ::testing::WithParamInterface<CatalogDownloadCase> {};

// The catalog is read twice around the panel, and the bytes are then compared with what was
// signed. Each case breaks one of these steps; a failure must leave nothing in the folder.
TEST_P(PublicCatalogDownload, SavesOnlyWhatTheCatalogSigned) {
  testing::PublicCatalogSite site;
  site.publish({newer_release()});
  site.serve_artifact("/releases/ruvo-1.1.0.bin", ServedArtifact{kPublicArtifact});
  // Runs after the valid setup, so a case only replaces what it wants to differ. It is called
  // without a test for null, which is why "Verified" passes an empty lambda.
  GetParam().bend(site);
  testing::ScopedEnvironment env("RUVO_DISTRIBUTOR_URL", std::nullopt);
  testing::TempDir folder;
  const fs::path chosen = folder / "public.bin";
  panel_for(chosen);
  auto result = call("download_release_update");
  if (GetParam().expected_error.empty()) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(testing::read_file(chosen), kPublicArtifact.bytes());
    // Once before the panel opens and once after it closes, so that a release changed or withdrawn
    // in the meantime is noticed.
    EXPECT_EQ(site.server().requests_to("GET", "/releases/updates.json").size(), 2u);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), GetParam().expected_error);
    EXPECT_TRUE(folder_entries(folder.path()).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublicCatalogDownload,
    ::testing::Values(
        CatalogDownloadCase{"Verified", [](auto&) {}, ""},
        CatalogDownloadCase{"DigestChangedWhilePanelOpen",
                            [](auto& s) {
                              // Another seed with the same length, so the new catalog differs in
                              // the digest alone.
                              std::string other = TestArtifact{20000, 6}.sha256_hex();
                              // The first request still gets the old catalog and the one after it
                              // gets this one, which is the moment when the panel has closed. The
                              // new entry is validly signed too, but it is not the release the
                              // user agreed to. The next case withdraws the release in the same
                              // way.
                              s.republish_after(1, {with(newer_release(), "sha256", other)});
                            },
                            "Update changed or expired; check again"},
        CatalogDownloadCase{"WithdrawnWhilePanelOpen", [](auto& s) { s.republish_after(1, {}); },
                            "Update changed or expired; check again"},
        CatalogDownloadCase{"Redirected",
                            [](auto& s) {
                              // Replaces the artifact set up by the test with a redirect. The host
                              // in it is an HTTPS one, and it is refused all the same.
                              s.serve_artifact("/releases/ruvo-1.1.0.bin",
                                               ServedArtifact{.artifact = kPublicArtifact, .status = 302,
                                                              .headers = {{"Location", "https://updates.ruvo.example/x"}}});
                            },
                            "Artifact unavailable; redirects refused"},
        CatalogDownloadCase{"OtherBytes",
                            [](auto& s) {
                              // Changes the very first byte and keeps the length, so only the
                              // digest can tell the difference.
                              s.serve_artifact("/releases/ruvo-1.1.0.bin", ServedArtifact{.artifact = kPublicArtifact, .flip_at = 0});
                            },
                            "Artifact differs from signed catalog"},
        CatalogDownloadCase{"MoreBytes",
                            [](auto& s) {
                              // The catalog still signs 20000 bytes, so the one after them ends
                              // the transfer, with the same sentence as for a distributor.
                              s.serve_artifact("/releases/ruvo-1.1.0.bin",
                                               ServedArtifact{.artifact = kPublicArtifact, .extra_bytes = 1});
                            },
                            "Artifact exceeds signed size"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ruvo::commands
