/*
 * Fetches the signed catalog and narrows it to at most one release worth offering.
 * fetch_public_catalog turns the HTTP answer into an envelope and passes it, with the current
 * time, to verify_public_catalog, which checks in order the signature, the validity period, the
 * single matching release, its path and artifact, and last its version. An empty result means
 * there is nothing newer; a rule that is broken gives an error instead. The verification key comes
 * from catalog_key, which prefers the mutex-guarded override over the built-in constant.
 */
#include "updates/public_catalog.hpp"

#include <algorithm>
#include <mutex>

#include "platform/http_test_settings.hpp"
#include "updates/distributor_config.hpp"
#include "updates/semantic_version.hpp"
#include "updates/update_http.hpp"

namespace ruvo::updates {
namespace {

// The public half of the maker's catalog-signing key.
constexpr std::string_view kCatalogPublicKeyHex = "34fa195848a5dc039c548ef66fa5df8c5334e1549c8dfe6ace6acde1bde1e384";
constexpr std::string_view kReleasesPrefix = "/releases/";
// 512 MiB, inclusive.
constexpr std::uint64_t kMaxPublicArtifactBytes = 536870912;

// An empty key means that the built-in one applies. Both the reader and the setter take the mutex.
struct KeyOverride {
  std::mutex mutex;
  std::optional<Bytes> key;
};

KeyOverride& key_override() {
  static auto* instance = new KeyOverride();
  return *instance;
}

// The override is copied out while the lock is held, so a later change can't touch the key a
// running verification uses. The lock is released before the built-in key is decoded.
Result<Bytes> catalog_key() {
  {
    std::lock_guard lock(key_override().mutex);
    if (key_override().key) return *key_override().key;
  }
  return decode_signature_hex(kCatalogPublicKeyHex);
}

// Returns -1 for anything but a hexadecimal digit, which callers must test before doing arithmetic
// with it.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool safe_file_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
         });
}

// Uppercase digits are refused, so a digest has just one accepted spelling. 64 digits stand for 32
// bytes.
bool lowercase_sha256(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The first release at or after `from` for this application, platform and channel.
std::vector<Release>::const_iterator find_catalog_release(std::vector<Release>::const_iterator from,
                                                          std::vector<Release>::const_iterator end) {
  return std::find_if(from, end, [](const Release& release) {
    return release.app == kUpdateAppId && release.platform == kBuildPlatform && release.channel == kPublicChannel;
  });
}

}  // namespace

void use_catalog_key_for_tests(std::optional<Bytes> key) {
  std::lock_guard lock(key_override().mutex);
  key_override().key = std::move(key);
}

// The even length is settled first because the loop reads text[i + 1] without a bounds check. "3f"
// gives 3 * 16 + 15 = 63, and empty text gives empty bytes without an error.
Result<Bytes> decode_signature_hex(std::string_view text) {
  if (text.size() % 2 != 0 || std::any_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x80;
      })) {
    return std::unexpected(std::string("Invalid signature encoding"));
  }
  Bytes bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return std::unexpected(std::string("Invalid signature"));
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

Result<platform::HttpClient> build_public_update_client() { return make_update_client(); }

Result<CatalogRelease> verify_public_catalog(const Envelope& envelope, std::uint64_t now) {
  // The size limit comes before the key, the signature and the parser, so an oversized payload
  // costs no further work.
  if (envelope.payload.size() > kMaxSignedCatalogBytes) return std::unexpected(std::string("Oversized signed catalog"));
  RUVO_ASSIGN_OR_RETURN(key, catalog_key());
  RUVO_ASSIGN_OR_RETURN(signature, decode_signature_hex(envelope.signature));
  // Nothing reads the catalog before its signature holds.
  if (!ed25519_signature_holds(*key, *signature, envelope.payload)) {
    return std::unexpected(std::string("Invalid public update signature"));
  }
  auto catalog = read_catalog(envelope.payload);
  if (!catalog) return std::unexpected(std::string("Invalid public update catalog"));

  // Allows the issuer's clock to run 60 seconds ahead: at now = 1000 an issue time of 1060 passes
  // and 1061 fails. Expiry is exclusive, so a catalog expiring at 1000 is already stale. The order
  // matters for the last term: issued_at < expires_at must hold first, or the unsigned subtraction
  // would wrap.
  const bool valid = catalog->protocol == "ruvo-public-updates-v1" && catalog->issued_at <= saturating_add(now, 60) &&
                     now < catalog->expires_at && catalog->issued_at < catalog->expires_at &&
                     catalog->expires_at - catalog->issued_at <= kMaxCatalogValiditySeconds;
  if (!valid) {
    return std::unexpected(std::string("Public update catalog expired or invalid; contact ") +
                           std::string(kUpdateSupportEmail));
  }

  const auto& releases = catalog->releases;
  auto found = find_catalog_release(releases.begin(), releases.end());
  // A catalog without an entry for this build is a normal answer, not an error.
  if (found == releases.end()) return CatalogRelease();
  // The search resumes just past the first match. A second match is refused rather than ranked by
  // version, even if both are older than the running one.
  if (find_catalog_release(std::next(found), releases.end()) != releases.end()) {
    return std::unexpected(std::string("Ambiguous update catalog"));
  }
  const Release& release = *found;
  if (release.path.size() < kReleasesPrefix.size() ||
      release.path.compare(0, kReleasesPrefix.size(), kReleasesPrefix) != 0) {
    return std::unexpected(std::string("Unsafe update path"));
  }
  // The prefix check above guarantees that substr starts inside the path or at its end. A bare
  // "/releases/" leaves an empty name, which fails here.
  if (!safe_file_name(std::string_view(release.path).substr(kReleasesPrefix.size())) ||
      !lowercase_sha256(release.sha256) || release.size < 1 || release.size > kMaxPublicArtifactBytes) {
    return std::unexpected(std::string("Unsafe public release artifact"));
  }
  auto version = parse_semantic_version(release.version);
  if (!version) return std::unexpected(std::string("Invalid update version"));
  RUVO_ASSIGN_OR_RETURN(running, parse_semantic_version(running_version()));
  // Equal and older versions both yield an empty result. This comes last, so a malformed entry is
  // reported as an error even when it would not have been an upgrade.
  if (compare_versions(*version, *running) != std::strong_ordering::greater) return CatalogRelease();
  return CatalogRelease(release);
}

Result<CatalogRelease> fetch_public_catalog() {
  RUVO_ASSIGN_OR_RETURN(client, build_public_update_client());
  platform::HttpRequest request;
  request.url = std::string(kPublicUpdateOrigin) + std::string(kPublicCatalogPath);
  request.timeout = platform::http_limits<UpdateHttpLimits>().request;
  // The request is moved away here and must not be used afterwards.
  auto answer = send_for_small_answer(*client, std::move(request), kMaxCatalogAnswerBytes);
  if (!answer) {
    // A body that breaks off after a 200 is the client's own failure; no answer at all is the service's.
    if (answer.error().status == 200) return std::unexpected(std::move(answer.error().message));
    return std::unexpected(std::string("Public update service unavailable"));
  }
  if (answer->status != 200) return std::unexpected(std::string("Public update catalog unavailable"));
  if (answer->oversized) return std::unexpected(std::string("Oversized public update response"));
  auto envelope = read_envelope(answer->body);
  if (!envelope) return std::unexpected(std::string("Invalid public update response"));
  // The clock is read after the answer has arrived, so time spent on the transfer counts against
  // the catalog's expiry.
  RUVO_ASSIGN_OR_RETURN(now, unix_time_seconds());
  return verify_public_catalog(*envelope, *now);
}

}  // namespace ruvo::updates
