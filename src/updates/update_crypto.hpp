#pragma once
// The cryptography of the update checks: hexadecimal text, Ed25519 signature checks, SHA-256 over a stream, and the
// system's secure random source (OpenSSL).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ruvo::updates {

using Bytes = std::vector<std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

inline constexpr const char* kInvalidHex = "Invalid hexadecimal data";

// Two hexadecimal digits (either case) per byte, the high half first; the empty text gives no bytes. Odd length,
// bytes outside ASCII or a pair that is not two digits: kInvalidHex.
Result<Bytes> decode_hex(std::string_view text);
// Two lowercase digits per byte.
std::string encode_hex(const std::uint8_t* data, std::size_t size);
inline std::string encode_hex(const Bytes& bytes) { return encode_hex(bytes.data(), bytes.size()); }

// True only when `signature` is 64 bytes, `public_key` 32 bytes, and the signature holds over `message`.
bool ed25519_signature_holds(const Bytes& public_key, const Bytes& signature, std::string_view message);

// `size` bytes from the system's secure random source; none when it fails.
std::optional<Bytes> secure_random_bytes(std::size_t size);

// A SHA-256 computation fed piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view piece);
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ruvo::updates
