#pragma once
// The signed release check against a configured distributor: a request bound to a fresh nonce, an answer believed
// only when its Ed25519 signature holds over the payload's exact bytes (checked before the payload is parsed), when
// it echoes the request, is fresh, and describes an upgrade for this platform with a safe download path.
#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "updates/distributor_config.hpp"
#include "updates/update_records.hpp"

namespace ruvo::updates {

inline constexpr std::size_t kMaxCheckAnswerBytes = 131072;
inline constexpr std::size_t kMaxSignedPayloadBytes = 65536;
inline constexpr std::uint64_t kMaxArtifactBytes = 536870912;

// The check: channel, nonce, POST, then verify_distributor_answer with the clock's current second.
Result<Payload> check_signed_release(const DistributorConfig& config, const std::string& install_id);

// Everything the check believes about an answer, given the request that was sent and the current second.
Result<Payload> verify_distributor_answer(const Envelope& envelope, const Bytes& release_key, const CheckRequest& sent,
                                          std::uint64_t now);

// The answer of check_release_update: {"update_available", "latest_version"}, from the distributor when one is
// configured, else from the public catalog.
Result<Json> check_release_update();

}  // namespace ruvo::updates
