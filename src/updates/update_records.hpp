#pragma once
// The records exchanged with an update distributor and the public catalog, and how they are written and read.
//
// Reading is strict (parse_json): the whole text must be one value, an object naming a member twice is
// refused, required members must be present ("missing field `name`"), integers must be non-negative and fit 64 bits,
// booleans must be booleans. Members a record does not know are skipped; a record may also come as an array of its
// members in their declared order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ruvo::updates {

// This build: the application id peers know it by, its platform (the running build's own, so a check never asks
// for, or accepts, another system's binary), and the running version.
inline constexpr std::string_view kUpdateAppId = "ruvo-studio";
#if defined(__x86_64__)
inline constexpr std::string_view kBuildPlatform = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kBuildPlatform = "linux-aarch64";
#else
#error "Name this build's update platform"
#endif
std::string_view running_version();

struct CheckRequest {
  std::string app;
  std::string platform;
  std::string current_version;
  std::string channel;
  std::string install_id;
  std::string nonce;
  bool operator==(const CheckRequest&) const = default;
};

struct Envelope {
  std::string payload;    // the signed document, as text
  std::string signature;  // hexadecimal Ed25519 signature over the payload's UTF-8 bytes
};

struct Artifact {
  std::string platform;
  std::uint64_t size_bytes = 0;
  std::string sha256;
};

struct UpdateResult {
  bool update_available = false;
  std::optional<std::string> latest_version;
  std::optional<Artifact> artifact;
};

struct Payload {
  std::string protocol;
  CheckRequest request;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  std::optional<std::string> download_path;
  UpdateResult result;
};

struct Release {
  std::string app;
  std::string platform;
  std::string channel;
  std::string version;
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const Release&) const = default;
};

struct Catalog {
  std::string protocol;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  std::vector<Release> releases;
};

// The check's body: all six members, in their declared order.
std::string write_check_request(const CheckRequest& request);

// Each fails with the reader's sentence ("missing field `payload`", "duplicate field `payload` at line 1 column 30",
// "invalid type: string \"x\", expected u64", ...).
Result<Envelope> read_envelope(std::string_view text);
Result<Payload> read_payload(std::string_view text);
Result<Catalog> read_catalog(std::string_view text);

}  // namespace ruvo::updates
