/*
 * Plays the servers that the update commands talk to, with answers a test can bend at each stage.
 * Artifact bytes are computed from a size and a seed, so any part can be served or hashed without
 * storing the whole. The distributor builds and signs a fresh answer for each check, while the
 * catalog site hands out an envelope that was signed when it was published. Setters and request
 * handlers share each peer's state under its mutex, so a test may change an answer between
 * requests.
 */
#include "support/update_peers.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "support/test_pki.hpp"
#include "updates/public_catalog.hpp"
#include "updates/update_crypto.hpp"
#include "updates/update_records.hpp"

namespace ruvo::testing {
namespace {

// The period of artifact content: byte 65540 equals byte 4.
constexpr std::size_t kBlockSize = 65536;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Returns the block for a seed, filled by an xorshift generator on first use. The reference stays
// valid after the lock is released, because map nodes do not move when others are added and a
// filled block is never written again.
const std::string& block_for(std::uint32_t seed) {
  static std::mutex mutex;
  static std::map<std::uint32_t, std::string> blocks;
  std::lock_guard lock(mutex);
  auto [it, inserted] = blocks.try_emplace(seed);
  if (inserted) {
    // A 32-bit seed cannot clear the upper half of the constant, so the state never starts at
    // zero, where xorshift would yield nothing but zeros.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL ^ seed;
    it->second.resize(kBlockSize);
    for (char& c : it->second) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      c = static_cast<char>(state & 0xFF);
    }
  }
  return it->second;
}

}  // namespace

// EVP_PKEY_free accepts null, so this also cleans up when key generation fails and the constructor
// throws.
struct TestSigningKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

TestSigningKey::TestSigningKey() : key_(std::make_unique<Key>()) {
  key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key_->pkey) throw std::runtime_error("OpenSSL could not make an Ed25519 key");
}

// Defined here because unique_ptr needs the complete Key type to delete it, and the header only
// declares it.
TestSigningKey::~TestSigningKey() = default;

// An Ed25519 public key is 32 raw bytes. `length` goes in as the room available and comes back as
// the bytes written.
std::vector<std::uint8_t> TestSigningKey::public_key() const {
  std::vector<std::uint8_t> raw(32);
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key_->pkey, raw.data(), &length) != 1) throw std::runtime_error("no public key");
  raw.resize(length);
  return raw;
}

std::string TestSigningKey::public_key_hex() const { return updates::encode_hex(public_key()); }

// Signs in one call, giving 64 bytes or 128 hex digits. The digest argument is null because
// Ed25519 does its own hashing. The context is freed before the failure check so that a throw does
// not leak it; freeing null is allowed.
std::string TestSigningKey::sign_hex(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<std::uint8_t> signature(64);
  std::size_t length = signature.size();
  const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
                  EVP_DigestSign(ctx, signature.data(), &length,
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("OpenSSL could not sign");
  signature.resize(length);
  return updates::encode_hex(signature);
}

char TestArtifact::byte_at(std::uint64_t index) const { return block_for(seed)[index % kBlockSize]; }

// Copies runs up to the end of the block, then wraps. Offset 65530 with length 10 takes 6 bytes
// from 65530 and then 4 from 0. The range is not clamped to `size`; callers do that.
std::string TestArtifact::piece(std::uint64_t offset, std::size_t length) const {
  const std::string& block = block_for(seed);
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    const std::size_t at = (offset + out.size()) % kBlockSize;
    out.append(block, at, std::min(kBlockSize - at, length - out.size()));
  }
  return out;
}

std::string TestArtifact::bytes() const { return piece(0, static_cast<std::size_t>(size)); }

std::string TestArtifact::sha256_hex() const {
  // Remembered per artifact: a peer answering many checks for a large one hashes it once.
  static std::mutex mutex;
  // Size and seed fully determine the content, so together they identify its digest.
  static std::map<std::pair<std::uint64_t, std::uint32_t>, std::string> known;
  {
    std::lock_guard lock(mutex);
    if (auto it = known.find({size, seed}); it != known.end()) return it->second;
  }
  // Hashing runs without the lock, so a large artifact does not hold up lookups of others. Two
  // threads may both compute the same digest, and then they store the same value. Feeding it 1 MiB
  // at a time bounds memory; a size of 0 skips the loop and gives the digest of empty input.
  updates::Sha256 hash;
  constexpr std::size_t kStep = 1 << 20;
  for (std::uint64_t offset = 0; offset < size; offset += kStep) {
    hash.update(piece(offset, static_cast<std::size_t>(std::min<std::uint64_t>(kStep, size - offset))));
  }
  const auto digest = hash.finish();
  std::string hex = updates::encode_hex(digest.data(), digest.size());
  std::lock_guard lock(mutex);
  known[{size, seed}] = hex;
  return hex;
}

void serve_artifact(const ServedArtifact& served, httplib::Response& response) {
  response.status = served.status;
  for (const auto& [name, value] : served.headers) response.set_header(name, value);
  if (served.status != 200) {
    response.set_content("not served", "text/plain");
    return;
  }
  // For a 4096-byte artifact, 10 extra bytes give 4106 and 96 missing ones give 4000. The
  // arithmetic is unsigned, so missing_bytes must not exceed size plus extra_bytes.
  const std::uint64_t total = served.artifact.size + served.extra_bytes - served.missing_bytes;
  // The content providers run after this function has returned, so they capture a copy and not the
  // caller's reference.
  const ServedArtifact copy = served;
  // The full artifact size is announced as the length, and returning false once `total` is reached
  // breaks the transfer. This takes effect only when missing_bytes exceeds extra_bytes, and
  // flip_at is not applied on this path.
  if (served.drop_connection) {
    response.set_content_provider(
        static_cast<std::size_t>(served.artifact.size), "application/octet-stream",
        [copy, total](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (offset >= total) return false;  // drops the connection mid-body
          const std::string piece =
              copy.artifact.piece(offset, static_cast<std::size_t>(std::min<std::uint64_t>(length, total - offset)));
          return sink.write(piece.data(), piece.size());
        });
    return;
  }
  // Chunked transfer announces no length, so a shortened or lengthened body still ends as a
  // well-formed response and only its content or size gives it away.
  response.set_chunked_content_provider(
      "application/octet-stream", [copy, total](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= total) {
          sink.done();
          return true;
        }
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(256 * 1024, total - offset));
        std::string piece;
        if (offset >= copy.artifact.size) {
          piece.assign(length, 'z');
        } else {
          // A piece may straddle the artifact's end. With size 4096 and 10 extra bytes, the first
          // piece has length 4106: 4096 artifact bytes followed by 10 of `z`.
          const std::size_t inside =
              static_cast<std::size_t>(std::min<std::uint64_t>(length, copy.artifact.size - offset));
          piece = copy.artifact.piece(offset, inside);
          piece.append(length - inside, 'z');
        }
        // flip_at counts from the start of the whole body, so it is turned into a position within
        // this piece. XOR with 1 always changes the byte; a position at or past `total` is never
        // reached.
        if (copy.flip_at && *copy.flip_at >= offset && *copy.flip_at < offset + length) {
          piece[static_cast<std::size_t>(*copy.flip_at - offset)] ^= 0x01;
        }
        return sink.write(piece.data(), piece.size());
      });
}

// The paths depend on distribution_base_, which is set before any route is registered. The closing
// set_answer call registers the default download path, so the peer can be used without further
// setup.
LoopbackDistributor::LoopbackDistributor(bool distribution_base) : distribution_base_(distribution_base) {
  served_.artifact = TestArtifact{4096, 7};
  server_.route("POST", check_path(),
                [this](const httplib::Request& request, httplib::Response& response) { answer_check(request, response); });
  server_.route("POST", heartbeat_path(), [this](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    response.status = heartbeat_status_;
  });
  set_answer(DistributorAnswer{});
}

std::string LoopbackDistributor::base_url() const {
  return server_.url() + (distribution_base_ ? "/v1/distribution" : "");
}

std::string LoopbackDistributor::check_path() const {
  return distribution_base_ ? "/v1/distribution/check" : "/v1/updates/check-signed";
}

std::string LoopbackDistributor::heartbeat_path() const {
  return distribution_base_ ? "/v1/distribution/heartbeat" : "/v1/telemetry/heartbeat";
}

// Replaces the leading `/v1`: `/v1/download/42` becomes `/v1/distribution/download/42`. The min
// keeps substr from throwing on a path shorter than three characters.
std::string LoopbackDistributor::served_download_path(std::string_view download_path) const {
  if (!distribution_base_) return std::string(download_path);
  return "/v1/distribution" + std::string(download_path.substr(std::min<std::size_t>(3, download_path.size())));
}

// The path is copied out before the answer is moved away, and the route is added after the lock is
// released. The handler reads the artifact at request time, so set_artifact needs no new route.
void LoopbackDistributor::set_answer(DistributorAnswer answer) {
  std::optional<std::string> path = answer.download_path;
  {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  if (path) {
    server_.route("GET", served_download_path(*path), [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      ServedArtifact served = served_;
      if (replacement_) served.artifact = *replacement_;
      serve_artifact(served, response);
    });
  }
}

void LoopbackDistributor::set_artifact(ServedArtifact served) {
  std::lock_guard lock(mutex_);
  served_ = std::move(served);
}

// Only downloads look at the replacement; answer_check keeps describing served_. It swaps the
// artifact alone, leaving status, headers and byte changes as set, and stays in force after a
// later set_artifact.
void LoopbackDistributor::change_artifact_after_check(TestArtifact replacement) {
  std::lock_guard lock(mutex_);
  replacement_ = replacement;
}

void LoopbackDistributor::set_heartbeat_status(int status) {
  std::lock_guard lock(mutex_);
  heartbeat_status_ = status;
}

// A body that is not JSON becomes a discarded value instead of an exception, so the list still has
// one entry per request.
std::vector<Json> LoopbackDistributor::checks() const {
  std::vector<Json> bodies;
  for (const auto& request : server_.requests_to("POST", check_path())) {
    bodies.push_back(Json::parse(request.body, nullptr, false));
  }
  return bodies;
}

std::optional<std::int64_t> LoopbackDistributor::last_expires_at() const {
  std::lock_guard lock(mutex_);
  return last_expires_at_;
}

// Works on a snapshot taken under the lock, so hashing and the test's callbacks run unlocked and a
// callback may call the setters. The hooks run in order: edit_payload on the object, payload_text
// on its text, then signing, then tamper, then body on the finished envelope. Those before signing
// yield a validly signed odd answer, those after it a damaged one.
void LoopbackDistributor::answer_check(const httplib::Request& request, httplib::Response& response) {
  DistributorAnswer answer;
  TestArtifact artifact;
  {
    std::lock_guard lock(mutex_);
    answer = answer_;
    artifact = served_.artifact;
  }
  if (answer.status != 200) {
    response.status = answer.status;
    response.set_content("refused", "text/plain");
    return;
  }
  const Json sent = Json::parse(request.body, nullptr, false);
  // An issued_offset of -300 with a lifetime of 120 gives an answer that expired 180 seconds ago.
  const std::int64_t issued = now_seconds() + answer.issued_offset;
  Json payload = Json::object();
  payload["protocol"] = "ruvo-update-v1";
  payload["request"] = sent;
  payload["issued_at"] = issued;
  payload["expires_at"] = issued + answer.lifetime;
  {
    std::lock_guard lock(mutex_);
    // Recorded before edit_payload runs, so a change that hook makes to expires_at does not show
    // here.
    last_expires_at_ = issued + answer.lifetime;
  }
  payload["download_path"] = json_or_null(answer.download_path);
  Json result = Json::object();
  result["update_available"] = answer.update_available;
  result["latest_version"] = json_or_null(answer.latest_version);
  if (answer.with_artifact) {
    Json facts = Json::object();
    facts["platform"] = answer.artifact_platform ? *answer.artifact_platform
                                                 : sent.value("platform", std::string("unknown"));
    facts["size_bytes"] = answer.signed_size.value_or(artifact.size);
    facts["sha256"] = answer.signed_sha256 ? *answer.signed_sha256 : artifact.sha256_hex();
    result["artifact"] = std::move(facts);
  } else {
    result["artifact"] = nullptr;
  }
  payload["result"] = std::move(result);
  if (answer.edit_payload) answer.edit_payload(payload);
  std::string text = payload.dump();
  if (answer.payload_text) text = answer.payload_text(text);
  // The signature covers these exact bytes. The payload travels as a string inside the envelope,
  // so a verifier can check it without writing the JSON again.
  std::string signature = key_.sign_hex(text);
  if (answer.tamper) answer.tamper(text, signature);
  Json envelope = Json::object();
  envelope["payload"] = text;
  envelope["signature"] = signature;
  // payload_text or tamper may leave invalid UTF-8, on which a strict dump throws; `replace`
  // writes the replacement character instead.
  std::string body = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (answer.body) body = answer.body(body);
  response.set_content(body, "application/json");
}

// The public key is this distributor's own, so answers signed by another instance do not verify
// under this configuration.
std::vector<std::pair<std::string, std::optional<std::string>>> distributor_environment(
    const LoopbackDistributor& distributor) {
  return {{"RUVO_DISTRIBUTOR_URL", distributor.base_url()},
          {"RUVO_RELEASE_PUBLIC_KEY", distributor.key().public_key_hex()},
          {"RUVO_GATEWAY_TOKEN", std::nullopt},
          {"RUVO_UPDATE_CHANNEL", std::nullopt}};
}

// Digest and size come from the artifact, so the entry matches what is served unless the caller
// edits the result. An empty platform means the one this build is for.
Json catalog_release(std::string_view version, std::string_view path, const TestArtifact& artifact,
                     std::string_view platform, std::string_view channel, std::string_view app) {
  Json release = Json::object();
  release["app"] = std::string(app);
  release["platform"] = std::string(platform.empty() ? updates::kBuildPlatform : platform);
  release["channel"] = std::string(channel);
  release["version"] = std::string(version);
  release["path"] = std::string(path);
  release["sha256"] = artifact.sha256_hex();
  release["size"] = artifact.size;
  return release;
}

// The server presents the test authority's certificate, so the routed settings must also name that
// authority's file or the TLS handshake would fail. The catalog key is set outside this object,
// and the destructor withdraws it; two sites alive at once would therefore disturb each other.
PublicCatalogSite::PublicCatalogSite() : server_(FakeHttpServerOptions{.tls = test_pki().server}) {
  auto settings = routes_to(server_, {std::string("updates.ruvo.example")});
  settings.ca_file = test_pki().ca_file.string();
  routes_ = std::make_unique<ScopedHttpTestSettings>(std::move(settings));
  updates::use_catalog_key_for_tests(key_.public_key());
  server_.route("GET", std::string(updates::kPublicCatalogPath),
                [this](const httplib::Request&, httplib::Response& response) {
                  std::string body;
                  {
                    std::lock_guard lock(mutex_);
                    // Counted before the comparison, so the current request is included. After 3
                    // requests, republish_after(1, ...) sets the threshold to 4: request 4 still
                    // gets body_, and request 5 is the first to get the new releases.
                    ++catalog_requests_;
                    if (later_ && catalog_requests_ > later_->first) {
                      // Signed anew for each request, with times taken from that moment.
                      // catalog_body takes no lock, so calling it while mutex_ is held cannot
                      // deadlock.
                      body = catalog_body(later_->second, 0, 3600, "ruvo-public-updates-v1");
                    } else {
                      body = body_;
                    }
                  }
                  response.set_content(body, "application/json");
                });
}

PublicCatalogSite::~PublicCatalogSite() { updates::use_catalog_key_for_tests(std::nullopt); }

std::string PublicCatalogSite::signed_envelope(const std::string& payload_text) const {
  Json envelope = Json::object();
  envelope["payload"] = payload_text;
  envelope["signature"] = key_.sign_hex(payload_text);
  return envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string PublicCatalogSite::catalog_body(const std::vector<Json>& releases, std::int64_t issued_offset,
                                            std::int64_t lifetime, const std::string& protocol) const {
  const std::int64_t issued = now_seconds() + issued_offset;
  Json catalog = Json::object();
  catalog["protocol"] = protocol;
  catalog["issued_at"] = issued;
  catalog["expires_at"] = issued + lifetime;
  catalog["releases"] = releases;
  return signed_envelope(catalog.dump());
}

// The times are fixed at this call, not at the request, so a published catalog ages while the test
// runs.
void PublicCatalogSite::publish(std::vector<Json> releases, std::int64_t issued_offset, std::int64_t lifetime,
                                std::string protocol) {
  publish_body(catalog_body(releases, issued_offset, lifetime, protocol));
}

// Until something is published, body_ is empty and the catalog request gets an empty body.
void PublicCatalogSite::publish_body(std::string body) {
  std::lock_guard lock(mutex_);
  body_ = std::move(body);
}

// The handler keeps its own copy of `served`, so later changes need another call. The `testing::`
// prefix is needed because this member hides the free function of the same name.
void PublicCatalogSite::serve_artifact(const std::string& path, ServedArtifact served) {
  server_.route("GET", path, [served](const httplib::Request&, httplib::Response& response) {
    testing::serve_artifact(served, response);
  });
}

// Counts from the requests already received, so 0 switches from the very next one. A second call
// replaces the first.
void PublicCatalogSite::republish_after(std::size_t after, std::vector<Json> releases) {
  std::lock_guard lock(mutex_);
  later_ = std::make_pair(catalog_requests_ + after, std::move(releases));
}

}  // namespace ruvo::testing
