#pragma once
// The maker's public signed catalog, asked when no distributor is configured: one signed document listing the
// published releases. It is believed only when its Ed25519 signature holds under the built-in catalog key, it is
// fresh, and exactly one release names this application, platform and channel, with a safe path and artifact.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"
#include "base/result.hpp"
#include "updates/update_crypto.hpp"
#include "updates/update_records.hpp"

namespace ruvo::updates {

// The public site's origin (scheme and host); the catalog and the artifacts are paths below it.
inline constexpr std::string_view kPublicUpdateOrigin = "https://updates.ruvo.example";
inline constexpr std::string_view kPublicCatalogPath = "/releases/updates.json";
inline constexpr std::string_view kPublicChannel = "preview";
inline constexpr std::string_view kUpdateSupportEmail = "support@ruvo.example";
inline constexpr std::size_t kMaxCatalogAnswerBytes = 131072;
inline constexpr std::size_t kMaxSignedCatalogBytes = 65536;
inline constexpr std::uint64_t kMaxCatalogValiditySeconds = 604800;

// The release for this build when one newer than the running version is published; none when there is none.
using CatalogRelease = std::optional<Release>;

Result<platform::HttpClient> build_public_update_client();

// GET the catalog, read it (at most kMaxCatalogAnswerBytes) and verify it with the clock's current second.
Result<CatalogRelease> fetch_public_catalog();

// Checks an envelope against the catalog key and the current second.
Result<CatalogRelease> verify_public_catalog(const Envelope& envelope, std::uint64_t now);

// Hexadecimal text to bytes: odd length or non-ASCII "Invalid signature encoding", a bad pair "Invalid signature".
Result<Bytes> decode_signature_hex(std::string_view text);

// Tests only: verify catalogs with this public key instead of the built-in one (none: back to the built-in one).
// Nothing outside test code calls it; no configuration reaches it.
void use_catalog_key_for_tests(std::optional<Bytes> key);

}  // namespace ruvo::updates
