#pragma once
// Loopback peers of the update commands: a distributor that signs its answers with a test Ed25519 key (made with
// OpenSSL when the peer starts) and serves artifacts and heartbeats, and the public catalog site served over TLS
// under the built-in host name. Both build their signed documents from plain settings a test may bend (times,
// echoed request, artifact facts, tampering after signing), and serve artifacts generated in pieces, so a 100 MiB
// file is never held in memory.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_test_routes.hpp"
#include "support/scoped_environment.hpp"

namespace ruvo::testing {

// An Ed25519 key pair made with OpenSSL.
class TestSigningKey {
 public:
  TestSigningKey();
  ~TestSigningKey();
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;

  std::vector<std::uint8_t> public_key() const;
  std::string public_key_hex() const;
  std::string sign_hex(std::string_view message) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

// An artifact of `size` bytes: a fixed 64 KiB block of pseudo-random bytes (from `seed`) repeated.
struct TestArtifact {
  std::uint64_t size = 0;
  std::uint32_t seed = 1;

  char byte_at(std::uint64_t index) const;
  std::string bytes() const;     // the whole content (small artifacts only)
  std::string sha256_hex() const;  // lowercase
  // The content between offset and offset + length.
  std::string piece(std::uint64_t offset, std::size_t length) const;
};

// How an artifact is served: the bytes of `artifact`, changed on the way when asked.
struct ServedArtifact {
  TestArtifact artifact;
  std::uint64_t extra_bytes = 0;          // more bytes after the artifact
  std::uint64_t missing_bytes = 0;        // fewer bytes (the body simply ends early)
  // With missing_bytes: announce the whole length, then drop the connection where the bytes run out.
  bool drop_connection = false;
  std::optional<std::uint64_t> flip_at;   // one byte changed
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Location for a 302
};

// What the distributor signs in answer to a check. Times are relative to the moment of the check.
struct DistributorAnswer {
  bool update_available = true;
  std::optional<std::string> latest_version = "1.0.5";
  bool with_artifact = true;
  std::optional<std::string> artifact_platform;  // default: the platform the request named
  std::optional<std::uint64_t> signed_size;      // default: the served artifact's size
  std::optional<std::string> signed_sha256;      // default: the served artifact's digest
  std::optional<std::string> download_path = "/v1/download/42";
  std::int64_t issued_offset = 0;  // issued_at = now + offset
  std::int64_t lifetime = 120;     // expires_at = issued_at + lifetime
  // Edits the payload object (the echoed request included) before it is written and signed.
  std::function<void(Json& payload)> edit_payload;
  // Replaces the payload text after it was made, before signing (a payload of any bytes).
  std::function<std::string(const std::string& payload_text)> payload_text;
  // Bends the envelope after signing: the signature text, the payload text, or the whole body.
  std::function<void(std::string& payload_text, std::string& signature_hex)> tamper;
  std::function<std::string(const std::string& body)> body;
  int status = 200;
};

class LoopbackDistributor {
 public:
  // `distribution_base`: serve under /v1/distribution (a gateway's form) instead of at the root.
  explicit LoopbackDistributor(bool distribution_base = false);

  // "http://127.0.0.1:PORT" or "http://127.0.0.1:PORT/v1/distribution".
  std::string base_url() const;
  const TestSigningKey& key() const { return key_; }
  FakeHttpServer& server() { return server_; }

  void set_answer(DistributorAnswer answer);
  // The artifact served at the download path (the answer's default facts follow it).
  void set_artifact(ServedArtifact served);
  // Serves another artifact from the next download on, while the signed facts stay those of the first.
  void change_artifact_after_check(TestArtifact replacement);
  void set_heartbeat_status(int status);

  // The decoded JSON bodies of the checks received, in order.
  std::vector<Json> checks() const;
  // The "expires_at" of the last answer signed (Unix seconds), none before the first.
  std::optional<std::int64_t> last_expires_at() const;
  std::string check_path() const;
  std::string heartbeat_path() const;
  // Where the download path /v1/download/N is served.
  std::string served_download_path(std::string_view download_path) const;

 private:
  void answer_check(const httplib::Request& request, httplib::Response& response);

  bool distribution_base_;
  TestSigningKey key_;
  FakeHttpServer server_;
  mutable std::mutex mutex_;
  DistributorAnswer answer_;
  std::optional<std::int64_t> last_expires_at_;
  ServedArtifact served_;
  std::optional<TestArtifact> replacement_;
  int heartbeat_status_ = 200;
};

// The configuration that points the update commands at `distributor` (no token, default channel).
std::vector<std::pair<std::string, std::optional<std::string>>> distributor_environment(
    const LoopbackDistributor& distributor);

// One release entry of a catalog.
Json catalog_release(std::string_view version, std::string_view path, const TestArtifact& artifact,
                     std::string_view platform = {}, std::string_view channel = "preview",
                     std::string_view app = "ruvo-studio");

// The public site over TLS under its built-in host name, with the catalog key installed for verification while it
// lives (and the HTTP layer's route and test CA).
class PublicCatalogSite {
 public:
  PublicCatalogSite();
  ~PublicCatalogSite();

  // The signed catalog: issued now (plus offset), valid for `lifetime` seconds, with these releases.
  void publish(std::vector<Json> releases, std::int64_t issued_offset = 0, std::int64_t lifetime = 3600,
               std::string protocol = "ruvo-public-updates-v1");
  // Serves the envelope text as it is.
  void publish_body(std::string body);
  // A signed envelope over `payload_text` (any text).
  std::string signed_envelope(const std::string& payload_text) const;
  void serve_artifact(const std::string& path, ServedArtifact served);
  // The next catalog requests get these releases instead (after the first `after` requests).
  void republish_after(std::size_t after, std::vector<Json> releases);

  FakeHttpServer& server() { return server_; }
  const TestSigningKey& key() const { return key_; }

 private:
  std::string catalog_body(const std::vector<Json>& releases, std::int64_t issued_offset, std::int64_t lifetime,
                           const std::string& protocol) const;

  TestSigningKey key_;
  FakeHttpServer server_;
  std::unique_ptr<ScopedHttpTestSettings> routes_;
  mutable std::mutex mutex_;
  std::string body_;
  std::size_t catalog_requests_ = 0;
  std::optional<std::pair<std::size_t, std::vector<Json>>> later_;
};

// Serves `served` through `response` in pieces.
void serve_artifact(const ServedArtifact& served, httplib::Response& response);

}  // namespace ruvo::testing
