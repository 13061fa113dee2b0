/*
 * Decides whether a newer release is available and reports it as a small JSON object.
 * check_release_update picks the source: the public catalog when no distributor is configured,
 * otherwise a signed exchange with the distributor. In that exchange check_signed_release builds a
 * request, sends it, and keeps it, so that verify_distributor_answer can compare it with the copy
 * inside the signed payload. Verification goes from the signature to freshness and then to the
 * artifact, and the artifact rules apply only when the payload announces an update.
 */
#include "updates/release_check.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "platform/http_test_settings.hpp"
#include "updates/install_identity.hpp"
#include "updates/public_catalog.hpp"
#include "updates/semantic_version.hpp"
#include "updates/update_http.hpp"

namespace ruvo::updates {
namespace {

constexpr const char* kStaleOrForeign = "Release metadata is expired or belongs to another request";
constexpr const char* kNotAnUpgrade = "Invalid artifact or non-upgrade release";
constexpr std::string_view kDownloadPrefix = "/v1/download/";

// Accepts "42" but not "", "0", "007" or "+5". The number of digits isn't limited, so converting
// the text later needs its own overflow check.
bool positive_decimal(std::string_view text) {
  return !text.empty() && text.front() != '0' &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<Payload> verify_distributor_answer(const Envelope& envelope, const Bytes& release_key, const CheckRequest& sent,
                                          std::uint64_t now) {
  if (envelope.payload.size() > kMaxSignedPayloadBytes) {
    return std::unexpected(std::string("Oversized signed metadata"));
  }
  RUVO_ASSIGN_OR_RETURN(signature, decode_hex(envelope.signature));
  // The signature is checked over the payload's bytes before anything reads them.
  if (!ed25519_signature_holds(release_key, *signature, envelope.payload)) {
    return std::unexpected(std::string("Release metadata signature verification failed"));
  }
  RUVO_ASSIGN_OR_RETURN(payload, read_payload(envelope.payload));

  // Stops at 0, since the unsigned subtraction would wrap for a clock below 300 and make every
  // answer look too old.
  const std::uint64_t oldest = now < 300 ? 0 : now - 300;
  // Equality with the sent request, nonce included, ties the answer to this one check, so a
  // correctly signed answer to an earlier request fails. For the times, take now = 1000 and an
  // answer issued at 900: it must expire from 1001 to 1200. An issue time above 1030 is refused.
  const bool fresh = payload->protocol == "ruvo-update-v1" && payload->request == sent &&
                     payload->issued_at >= oldest && payload->issued_at <= saturating_add(now, 30) &&
                     payload->expires_at > now && payload->expires_at <= saturating_add(payload->issued_at, 300);
  if (!fresh) return std::unexpected(std::string(kStaleOrForeign));
  // A payload returned here has passed only the signature and freshness checks. Its artifact, path
  // and version may be absent, so callers must look at update_available before using them.
  if (!payload->result.update_available) return payload;

  if (!payload->result.artifact) return std::unexpected(std::string("Missing artifact metadata"));
  if (!payload->download_path) return std::unexpected(std::string("Missing download path"));
  const std::string& path = *payload->download_path;
  if (path.size() < kDownloadPrefix.size() || path.compare(0, kDownloadPrefix.size(), kDownloadPrefix) != 0) {
    return std::unexpected(std::string("Invalid download path"));
  }
  if (!payload->result.latest_version) return std::unexpected(std::string("Missing version"));
  RUVO_ASSIGN_OR_RETURN(latest, parse_semantic_version(*payload->result.latest_version));
  // The current version is taken from the echoed request, which by now is known to equal the one
  // sent.
  RUVO_ASSIGN_OR_RETURN(current, parse_semantic_version(payload->request.current_version));

  const Artifact& artifact = *payload->result.artifact;
  const bool right_platform = artifact.platform == payload->request.platform;
  const bool size_ok = artifact.size_bytes >= 1 && artifact.size_bytes <= kMaxArtifactBytes;
  // Text that decode_hex refuses returns its own error here; a decodable digest of the wrong
  // length gets the shared message below.
  RUVO_ASSIGN_OR_RETURN(digest, decode_hex(artifact.sha256));
  // A SHA-256 digest is 32 bytes.
  const bool digest_ok = digest->size() == 32;
  const bool path_ok = positive_decimal(std::string_view(path).substr(kDownloadPrefix.size()));
  const bool upgrade = compare_versions(*latest, *current) == std::strong_ordering::greater;
  // Five conditions share one message, so the error doesn't tell which of them failed.
  if (!(right_platform && size_ok && digest_ok && path_ok && upgrade)) {
    return std::unexpected(std::string(kNotAnUpgrade));
  }
  return payload;
}

Result<Payload> check_signed_release(const DistributorConfig& config, const std::string& install_id) {
  RUVO_ASSIGN_OR_RETURN(channel, update_channel());
  RUVO_ASSIGN_OR_RETURN(nonce, make_check_nonce());
  // Filled by position, so this order must match the fields of CheckRequest. channel and nonce are
  // moved from and are spent after this line.
  const CheckRequest sent{std::string(kUpdateAppId), std::string(kBuildPlatform), std::string(running_version()),
                          std::move(*channel),        install_id,                  std::move(*nonce)};

  auto request = platform::HttpRequest::post_json(config.check_url(), write_check_request(sent));
  request.timeout = platform::http_limits<UpdateHttpLimits>().request;
  RUVO_RETURN_IF_ERROR(apply_gateway_token(request, config));
  auto answer = send_for_small_answer(config.client, std::move(request), kMaxCheckAnswerBytes);
  if (!answer) return std::unexpected(std::move(answer.error().message));
  if (answer->status != 200) {
    return std::unexpected(fmt::format("Distributor returned HTTP {}", platform::status_text(answer->status)));
  }
  if (answer->oversized) return std::unexpected(std::string("Oversized distributor response"));

  RUVO_ASSIGN_OR_RETURN(envelope, read_envelope(answer->body));
  // Read after the answer is in, so the age of the payload is judged at arrival, not at sending.
  RUVO_ASSIGN_OR_RETURN(now, unix_time_seconds());
  return verify_distributor_answer(*envelope, config.release_key, sent, *now);
}

Result<Json> check_release_update() {
  Json answer = Json::object();
  if (!distributor_configured()) {
    // Two layers are at work: the Result has succeeded at this point, and the optional inside it
    // says whether a newer release exists.
    RUVO_ASSIGN_OR_RETURN(release, fetch_public_catalog());
    answer["update_available"] = release->has_value();
    answer["latest_version"] = json_or_null(*release, &Release::version);
    return answer;
  }
  RUVO_ASSIGN_OR_RETURN(config, load_distributor_config());
  RUVO_ASSIGN_OR_RETURN(install_id, installation_identity());
  RUVO_ASSIGN_OR_RETURN(payload, check_signed_release(*config, *install_id));
  // latest_version is passed on even without an update; in that case it has not been parsed as a
  // version.
  answer["update_available"] = payload->result.update_available;
  answer["latest_version"] =
      json_or_null(payload->result.latest_version);
  return answer;
}

}  // namespace ruvo::updates
