/*
 * Wraps OpenSSL so that its contexts and keys are owned by smart pointers and freed on every
 * return path. Hexadecimal conversion and signature checks are stateless functions, while Sha256
 * keeps one running context from its constructor through the update calls to the closing finish.
 * Failures come back as an error Result, false or an empty optional, except that a hash which
 * cannot be started throws.
 */
#include "updates/update_crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace ruvo::updates {

// Outside the unnamed namespace: Sha256::State holds one.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

}  // namespace

Result<Bytes> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(std::string(kInvalidHex));
  Bytes bytes;
  bytes.reserve(text.size() / 2);
  // The even length checked above keeps text[i + 1] in range. The pair "1f" gives 1 and 15, so the
  // byte is 1 * 16 + 15 = 31.
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::unexpected(std::string(kInvalidHex));
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

std::string encode_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 0x0F]);
  }
  return text;
}

bool ed25519_signature_holds(const Bytes& public_key, const Bytes& signature, std::string_view message) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so no digest is named here and the message goes whole to the
  // one-shot call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // EVP_DigestVerify can return a negative value on an error, so only exactly 1 counts as a match.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<Bytes> secure_random_bytes(std::size_t size) {
  Bytes bytes(size);
  if (size > 0 && RAND_bytes(bytes.data(), static_cast<int>(size)) != 1) return std::nullopt;
  return bytes;
}

struct Sha256::State {
  MdCtxPtr ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // Only an allocation failure can stop SHA-256 from starting; that is fatal like any other.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 could not be started");
  }
}

// Defined here because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view piece) {
  if (!piece.empty()) (void)EVP_DigestUpdate(state_->ctx.get(), piece.data(), piece.size());
}

// Closes the context: call it once, after the last update.
Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  (void)EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &length);
  return digest;
}

}  // namespace ruvo::updates
