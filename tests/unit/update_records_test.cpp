// The update subsystem's building blocks: the signed records, hexadecimal text, semantic
// versions, the distributor's configuration and the install identity.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <thread>

#include "support/test_env.hpp"
#include "support/update_peers.hpp"
#include "updates/distributor_config.hpp"
#include "updates/install_identity.hpp"
#include "updates/semantic_version.hpp"
#include "updates/update_crypto.hpp"
#include "updates/update_records.hpp"

namespace ruvo::updates {
namespace {

struct ReadCase {
  const char* name;
  std::string text;
  std::string expected_error;  // empty: reads
};

std::string payload_text(const std::string& result, const std::string& extra = "") {
  return R"({"protocol":"ruvo-update-v1","request":{"app":"a","platform":"p","current_version":"1.0.4",)"
         R"("channel":"stable","install_id":"i","nonce":"n"},"issued_at":10,"expires_at":20)" +
         extra + R"(,"result":)" + result + "}";
}

TEST(UpdateRecords, ReadsAPayloadWithAndWithoutOptionalMembers) {
  auto without = read_payload(payload_text(R"({"update_available":false})"));
  ASSERT_TRUE(without) << without.error();
  EXPECT_FALSE(without->download_path);
  EXPECT_FALSE(without->result.update_available);
  EXPECT_FALSE(without->result.latest_version);
  EXPECT_FALSE(without->result.artifact);

  auto null_path = read_payload(payload_text(R"({"update_available":false})", R"(,"download_path":null)"));
  ASSERT_TRUE(null_path) << null_path.error();
  EXPECT_FALSE(null_path->download_path);

  auto full = read_payload(payload_text(
      R"({"update_available":true,"latest_version":"1.0.5","artifact":{"platform":"p","size_bytes":5,"sha256":"ab","x":[1]}})",
      R"(,"download_path":"/v1/download/3","unknown":{"deep":[null]})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full->download_path, "/v1/download/3");
  EXPECT_EQ(full->request.nonce, "n");
  ASSERT_TRUE(full->result.artifact);
  EXPECT_EQ(full->result.artifact->size_bytes, 5u);
}

TEST(UpdateRecords, AcceptsARecordAsAnArrayOfItsMembers) {
  auto envelope = read_envelope(R"(["text", "00ff"])");
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_EQ(envelope->payload, "text");
  EXPECT_EQ(envelope->signature, "00ff");
}

class BadPayloads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(BadPayloads, FailTheWholeRead) {
  auto read = read_payload(GetParam().text);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), GetParam().expected_error);
}

const std::string kNoUpdate = R"({"update_available":false})";
INSTANTIATE_TEST_SUITE_P(
    Cases, BadPayloads,
    ::testing::Values(
        ReadCase{"NegativeSize",
                 payload_text(R"({"update_available":true,"artifact":{"platform":"p","size_bytes":-1,"sha256":""}})"),
                 "invalid type: integer `-1`, expected u64"},
        ReadCase{"FractionalSize",
                 payload_text(R"({"update_available":true,"artifact":{"platform":"p","size_bytes":1.5,"sha256":""}})"),
                 "invalid type: floating point `1.5`, expected u64"},
        ReadCase{"StringTime",
                 R"({"protocol":"x","request":["a","p","1","s","i","n"],"issued_at":"10","expires_at":2,"result":[false,null,null]})",
                 "invalid type: string \"10\", expected u64"},
        ReadCase{"RepeatedTime", payload_text(kNoUpdate, R"(,"issued_at":10)"),
                 "duplicate field `issued_at` at line 1 column 182"},
        ReadCase{"MissingResult", R"({"protocol":"x","request":[],"issued_at":1,"expires_at":2})",
                 "invalid length 0, expected struct CheckRequest with 6 elements"},
        ReadCase{"MissingRequest", R"({"protocol":"x","issued_at":1,"expires_at":2,"result":{"update_available":false}})",
                 "missing field `request`"},
        ReadCase{"AvailableAsNumber", payload_text(R"({"update_available":1})"),
                 "invalid type: integer `1`, expected a boolean"},
        ReadCase{"NotAnObject", "\"text\"", "invalid type: string \"text\", expected struct Payload"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateRecords, RefusesAnEnvelopeNamingThePayloadTwice) {
  auto read = read_envelope(R"({"payload":"a","signature":"00","payload":"b"})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "duplicate field `payload` at line 1 column 41");
  auto extra = read_envelope(R"({"payload":"a","signature":"00","comment":{"any":[1,2]}})");
  ASSERT_TRUE(extra) << extra.error();
}

TEST(UpdateRecords, WritesTheCheckRequestInItsDeclaredOrder) {
  const CheckRequest request{"ruvo-studio", "linux-x86_64", "1.0.4", "beta", "id", "00"};
  EXPECT_EQ(write_check_request(request),
            R"({"app":"ruvo-studio","platform":"linux-x86_64","current_version":"1.0.4","channel":"beta",)"
            R"("install_id":"id","nonce":"00"})");
}

TEST(UpdateCrypto, DecodesAndEncodesHexadecimalText) {
  auto bytes = decode_hex("0aFF");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (Bytes{0x0A, 0xFF}));
  EXPECT_EQ(encode_hex(*bytes), "0aff");
  EXPECT_TRUE(decode_hex("")->empty());
  for (const char* bad : {"0g", "abc", "+1", "\xc3\xa9", " 1"}) {
    auto refused = decode_hex(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "Invalid hexadecimal data");
  }
}

TEST(UpdateCrypto, Sha256MatchesTheStandardVectorPieceByPiece) {
  Sha256 hash;
  hash.update("a");
  hash.update("");
  hash.update("bc");
  const auto digest = hash.finish();
  EXPECT_EQ(encode_hex(digest.data(), digest.size()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(UpdateCrypto, Ed25519HoldsOnlyForTheSignedBytesAndKey) {
  testing::TestSigningKey key;
  testing::TestSigningKey other;
  const std::string message = "{\"signed\":true}";
  auto signature = decode_hex(key.sign_hex(message));
  ASSERT_TRUE(signature);
  EXPECT_TRUE(ed25519_signature_holds(key.public_key(), *signature, message));
  EXPECT_FALSE(ed25519_signature_holds(other.public_key(), *signature, message));
  EXPECT_FALSE(ed25519_signature_holds(key.public_key(), *signature, message + " "));
  Bytes short_signature(signature->begin(), signature->end() - 1);
  EXPECT_FALSE(ed25519_signature_holds(key.public_key(), short_signature, message));
}

struct OrderCase {
  const char* lower;
  const char* higher;
};

class VersionOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(VersionOrder, RanksTheHigherAbove) {
  auto lower = parse_semantic_version(GetParam().lower);
  auto higher = parse_semantic_version(GetParam().higher);
  ASSERT_TRUE(lower) << lower.error();
  ASSERT_TRUE(higher) << higher.error();
  EXPECT_EQ(compare_versions(*lower, *higher), std::strong_ordering::less);
  EXPECT_EQ(compare_versions(*higher, *lower), std::strong_ordering::greater);
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionOrder,
                         ::testing::Values(OrderCase{"1.0.4", "1.0.5"}, OrderCase{"1.0.4", "1.0.5-beta.1"},
                                           OrderCase{"1.0.4-rc.1", "1.0.4"}, OrderCase{"1.0.4", "1.0.4+build.7"},
                                           OrderCase{"1.0.0-alpha", "1.0.0-alpha.1"},
                                           OrderCase{"1.0.0-alpha.1", "1.0.0-alpha.beta"},
                                           OrderCase{"1.0.0-2", "1.0.0-11"}, OrderCase{"1.9.0", "1.10.0"},
                                           OrderCase{"1.0.0+7", "1.0.0+07"}, OrderCase{"1.0.0+2", "1.0.0+10"}));

TEST(SemanticVersions, ParsingIsStrict) {
  for (const char* bad : {"v1.0.5", "1.0", "01.0.0", "1.0.0-", "1.0.0-01", " 1.0.0", "1.0.0 ", "1.0.0+", "1..0"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
  EXPECT_EQ(parse_semantic_version("v1.0.5").error(), "unexpected character 'v' while parsing major version number");
  EXPECT_TRUE(parse_semantic_version("1.0.0-0.3.7+exp.sha.5114f85"));
}

// The distributor's address, key and channel, read from the environment.
struct AddressCase {
  const char* name;
  std::string address;
  std::string expected;  // "" accepted; else the error
  bool distribution_path = false;
  std::string base_url = "";
};

class DistributorAddresses : public ::testing::TestWithParam<AddressCase> {};

constexpr const char* kKey = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr const char* kAddressRule = "Use an HTTPS gateway /v1/distribution URL or a loopback distributor";

TEST_P(DistributorAddresses, AreCheckedBeforeUse) {
  testing::ScopedEnvironment env({{"RUVO_DISTRIBUTOR_URL", GetParam().address}, {"RUVO_RELEASE_PUBLIC_KEY", kKey}});
  auto config = load_distributor_config();
  if (!GetParam().expected.empty()) {
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), GetParam().expected);
    return;
  }
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->has_distribution_path, GetParam().distribution_path);
  EXPECT_EQ(config->base_url, GetParam().base_url);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DistributorAddresses,
    ::testing::Values(
        AddressCase{"GatewayTrailingSlash", "https://updates.example.com/v1/distribution/", "", true,
                    "https://updates.example.com/v1/distribution"},
        AddressCase{"LoopbackName", "http://localhost:8080", "", false, "http://localhost:8080"},
        AddressCase{"LoopbackDistribution", "http://127.0.0.1:9/v1/distribution", "", true,
                    "http://127.0.0.1:9/v1/distribution"},
        AddressCase{"HttpsIpv6Loopback", "https://[::1]", "", false, "https://[::1]"},
        AddressCase{"TrimmedOnce", "  http://127.0.0.1:9/ \n", "", false, "http://127.0.0.1:9"},
        AddressCase{"HttpsRemoteRoot", "https://updates.example.com", kAddressRule},
        AddressCase{"HttpRemote", "http://updates.example.com/v1/distribution", kAddressRule},
        AddressCase{"EmptyQuery", "http://127.0.0.1:9?", kAddressRule},
        AddressCase{"EmptyFragment", "https://x.example/v1/distribution#", kAddressRule},
        AddressCase{"UserName", "http://me@127.0.0.1:9", kAddressRule},
        AddressCase{"OtherScheme", "ftp://127.0.0.1", kAddressRule},
        AddressCase{"FurtherSegment", "https://x.example/v1/distribution/more", kAddressRule},
        AddressCase{"CapitalD", "https://x.example/v1/Distribution", kAddressRule},
        AddressCase{"OtherLoopbackForm", "http://127.0.0.2:9", kAddressRule},
        AddressCase{"ReadOtherwiseByTheSender", "http:\\\\127.0.0.1:9", kAddressRule},
        AddressCase{"Words", "just some words", "Distributor URL is not configured"},
        AddressCase{"Blanks", "   ", "Distributor URL is not configured"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DistributorConfiguration, TheAddressIsJudgedBeforeTheKey) {
  testing::ScopedEnvironment env({{"RUVO_DISTRIBUTOR_URL", "https://x.example"}, {"RUVO_RELEASE_PUBLIC_KEY", "1"}});
  EXPECT_EQ(load_distributor_config().error(), kAddressRule);
}

TEST(DistributorConfiguration, RequiresA32ByteKey) {
  const std::string pin = "A separately provisioned 32-byte Ed25519 public-key pin is required";
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::string(63, 'a'), "Invalid hexadecimal data"},
      {std::string(62, 'a'), pin},
      {std::nullopt, pin},
      {std::string(66, 'a'), pin}};
  for (const auto& [key, expected] : cases) {
    testing::ScopedEnvironment env({{"RUVO_DISTRIBUTOR_URL", "http://127.0.0.1:9"}, {"RUVO_RELEASE_PUBLIC_KEY", key}});
    auto config = load_distributor_config();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), expected);
  }
}

TEST(DistributorConfiguration, DerivesItsAddressesFromTheBase) {
  for (const bool gateway : {false, true}) {
    const std::string base = gateway ? "https://x.example/v1/distribution" : "http://127.0.0.1:9";
    testing::ScopedEnvironment env({{"RUVO_DISTRIBUTOR_URL", base + "/"}, {"RUVO_RELEASE_PUBLIC_KEY", kKey}});
    auto config = load_distributor_config();
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->check_url(), base + (gateway ? "/check" : "/v1/updates/check-signed"));
    EXPECT_EQ(config->heartbeat_url(), base + (gateway ? "/heartbeat" : "/v1/telemetry/heartbeat"));
    EXPECT_EQ(*config->artifact_url("/v1/download/7"), base + (gateway ? "/download/7" : "/v1/download/7"));
  }
}

TEST(DistributorConfiguration, ReadsTheChannelExactly) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "stable"}, {"beta", "beta"}, {"nightly", "nightly"}, {"Stable", ""}, {"", ""}, {" beta", ""}};
  for (const auto& [value, expected] : cases) {
    testing::ScopedEnvironment env({{"RUVO_UPDATE_CHANNEL", value}});
    auto channel = update_channel();
    if (expected.empty()) {
      ASSERT_FALSE(channel) << value.value_or("(absent)");
      EXPECT_EQ(channel.error(), "Invalid update channel");
    } else {
      ASSERT_TRUE(channel);
      EXPECT_EQ(*channel, expected);
    }
  }
}

TEST(DistributorConfiguration, RefusesATokenThatCouldEndItsHeaderLine) {
  testing::ScopedEnvironment env({{"RUVO_DISTRIBUTOR_URL", "http://127.0.0.1:9"},
                                  {"RUVO_RELEASE_PUBLIC_KEY", kKey},
                                  {"RUVO_GATEWAY_TOKEN", "secret\r\nX-Evil: 1"}});
  auto config = load_distributor_config();
  ASSERT_TRUE(config) << config.error();
  platform::HttpRequest request;
  auto applied = apply_gateway_token(request, *config);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().find("secret"), std::string::npos);
  EXPECT_TRUE(request.headers.empty());
}

TEST(UpdateNonce, IsFreshLowercaseHex) {
  auto first = make_check_nonce();
  auto second = make_check_nonce();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*first, *second);
}

TEST(InstallIdentity, IsCreatedOnceAsAVersion4Uuid) {
  testing::TempDir dir;
  const auto file = dir / "deeper" / "folder" / "update-install-id";
  auto first = load_or_create_install_id(file);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 36u);
  EXPECT_EQ((*first)[14], '4');
  EXPECT_NE(std::string("89ab").find((*first)[19]), std::string::npos);
  for (std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ((*first)[dash], '-');
  EXPECT_EQ(testing::read_file(file), *first);  // no line end
  EXPECT_EQ(*load_or_create_install_id(file), *first);
}

TEST(InstallIdentity, ReadsAStoredIdentityAsItIsAndRefusesADamagedOne) {
  testing::TempDir dir;
  const auto file = dir / "update-install-id";
  const std::string upper = "0A1B2C3D-0000-4000-8000-ABCDEFABCDEF";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {upper + "\n", upper},
      {"  " + upper + "\r\n", upper},
      {upper.substr(1), ""},
      {upper.substr(0, 35) + "g", ""},
      {"------------------------------------", "------------------------------------"},
      {"", ""}};
  for (const auto& [content, expected] : cases) {
    testing::write_file(file, content);
    auto read = load_or_create_install_id(file);
    if (expected.empty()) {
      ASSERT_FALSE(read) << content;
      EXPECT_EQ(read.error(), "Invalid installation identity");
      EXPECT_EQ(testing::read_file(file), content);  // never replaced
    } else {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, expected);
    }
  }
  testing::write_file(file, "\xff\xfe");
  EXPECT_EQ(load_or_create_install_id(file).error(), "stream did not contain valid UTF-8");
}

TEST(InstallIdentity, ConcurrentFirstUsesAgreeOnOneIdentity) {
  testing::TempDir dir;
  const auto file = dir / "update-install-id";
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = load_or_create_install_id(file).value_or("failed"); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0].size(), 36u);
}

TEST(InstallIdentity, LivesInTheDataFolderOrNowhere) {
  testing::TempDir dir;
  {
    testing::ScopedEnvironment env({{"XDG_DATA_HOME", dir.path().string()}});
    auto id = installation_identity();
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(testing::read_file(dir / "com.ruvo.vevudo" / "update-install-id"), *id);
  }
  {
    testing::ScopedEnvironment env({{"XDG_DATA_HOME", std::nullopt}, {"HOME", dir.path().string()}});
    auto id = installation_identity();
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(std::filesystem::exists(dir / ".local" / "share" / "com.ruvo.vevudo" / "update-install-id"));
  }
  testing::ScopedEnvironment env({{"XDG_DATA_HOME", "relative"}, {"HOME", std::nullopt}});
  EXPECT_EQ(installation_identity().error(), "unknown path");
}

TEST(InstallIdentity, NeedsAFolder) {
  EXPECT_EQ(load_or_create_install_id("update-install-id").error(), "Invalid install identity path");
}

}  // namespace
}  // namespace ruvo::updates
