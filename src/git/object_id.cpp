#include "git/object_id.hpp"

#include <git2.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cstring>
#include <system_error>

#include "git/binary_fields.hpp"
#include "git/libgit2_setup.hpp"

namespace ruvo::git {

std::size_t OidHash::operator()(const git_oid& id) const noexcept {
  std::size_t h;
  std::memcpy(&h, id.id, sizeof h);  // object ids are uniformly distributed already
  return h;
}

GitResult<git_oid> parse_object_id(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(GitError::plain(kNulByteSentence));
  ensure_libgit2_initialised();  // libgit2 records its parse error in per-thread state set up by the init
  git_oid id;
  // The length is the whole text: nothing after a valid prefix is ever ignored.
  if (int rc = git_oid_fromstrn(&id, text.data(), text.size()); rc < 0) return failure(rc);
  return id;
}

namespace {

// SHA-1 fetched from OpenSSL's provider once: naming EVP_sha1() at every start of a hash looks it up again.
const EVP_MD* fetched_sha1() {
  static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "SHA1", nullptr), EVP_MD_free);
  return md.get();
}

}  // namespace

struct ObjectHasher::Context {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

ObjectHasher::ObjectHasher() : context_(std::make_unique<Context>()) {}
ObjectHasher::~ObjectHasher() = default;

bool ObjectHasher::id_of(std::string_view type, std::string_view bytes, git_oid& id) {
  // The header git hashes before the bytes: "<type> <size>" and a NUL.
  std::array<char, 48> header{};
  constexpr std::size_t kLongestSize = 20;  // the digits of any size_t
  if (type.size() + kLongestSize + 2 > header.size() || context_->digest == nullptr || fetched_sha1() == nullptr) return false;
  std::memcpy(header.data(), type.data(), type.size());
  header[type.size()] = ' ';
  const auto size_end = std::to_chars(header.data() + type.size() + 1, header.data() + header.size() - 1, bytes.size());
  if (size_end.ec != std::errc()) return false;
  *size_end.ptr = '\0';
  const std::size_t header_size = static_cast<std::size_t>(size_end.ptr - header.data()) + 1;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* context = context_->digest.get();
  const bool hashed = EVP_DigestInit_ex(context, fetched_sha1(), nullptr) == 1 &&
                      EVP_DigestUpdate(context, header.data(), header_size) == 1 &&
                      EVP_DigestUpdate(context, bytes.data(), bytes.size()) == 1 &&
                      EVP_DigestFinal_ex(context, digest.data(), &length) == 1 && length == kHashSize;
  if (hashed) git_oid_fromraw(&id, digest.data());
  return hashed;
}

}  // namespace ruvo::git
