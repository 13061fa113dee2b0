/*
 * Makes throwaway certificate authorities and server certificates with OpenSSL and leaves them as
 * PEM files under the test home. Each set is built on first request by a function-local static and
 * then shared for the rest of the process. The work runs in a fixed order: keys, certificate
 * fields, extensions, signature, files. The signature covers fields and extensions, so neither may
 * change after it. A failed step throws through `require`.
 */
#include "support/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "support/test_env.hpp"

namespace ruvo::testing {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making a test certificate failed at ") + what);
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");
  return key;
}

// Turns the OpenSSL configuration text in `value` into an extension. The context names issuer and
// subject because key identifiers are taken from them; for the authority both are the same
// certificate. X509_add_ext stores a copy, so the extension is freed here whether or not adding
// worked, and only then is the result checked.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  require(extension != nullptr, "an extension");
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  require(added, "adding an extension");
}

// A certificate for `key` named `common_name`, valid from an hour ago for 30 days. A null issuer makes it
// self-signed.
CertPtr new_certificate(EVP_PKEY* key, const std::string& common_name, long serial, X509* issuer) {
  CertPtr cert(X509_new());
  require(cert != nullptr, "X509_new");
  // The stored version counts from zero: 2 means X.509 v3, the version that allows extensions.
  require(X509_set_version(cert.get(), 2) == 1, "version");
  require(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1, "serial");
  require(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "not before");
  require(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) != nullptr, "not after");
  require(X509_set_pubkey(cert.get(), key) == 1, "public key");
  // This pointer belongs to the certificate and is edited in place, so it must not be freed. The
  // subject has to be filled before the issuer is set, because a self-signed certificate takes its
  // issuer name from it.
  X509_NAME* name = X509_get_subject_name(cert.get());
  require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                     -1, -1, 0) == 1,
          "subject");
  require(X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1, "issuer");
  return cert;
}

void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "w"));
  require(file != nullptr, "opening the key file");
  require(PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "writing the key");
}

void write_certificate(const std::filesystem::path& path, X509* cert) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "w"));
  require(file != nullptr, "opening the certificate file");
  require(PEM_write_X509(file.get(), cert) == 1, "writing the certificate");
}

TestPki make_pki(const std::string& label) {
  const auto folder = test_home() / ("tls-" + label);
  std::filesystem::create_directories(folder);

  const auto ca_key = new_key();
  const auto ca = new_certificate(ca_key.get(), "Ruvo " + label + " test authority", 1, nullptr);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Hashes the authority's public key. It must be present before the server certificate asks for
  // `keyid:always`, which copies this identifier from its issuer.
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  require(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "signing the authority");

  const auto server_key = new_key();
  const auto server = new_certificate(server_key.get(), "localhost", 2, ca.get());
  std::string names = "DNS:localhost,IP:127.0.0.1";
  for (const auto& host : builtin_test_host_names()) names += ",DNS:" + host;
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), ca.get(), NID_subject_alt_name, names);
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  // Signed with the authority's key, not the server's own, so that it verifies against ca.pem.
  require(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "signing the server certificate");

  TestPki pki{folder / "ca.pem", {folder / "server.pem", folder / "server.key"}};
  write_certificate(pki.ca_file, ca.get());
  write_certificate(pki.server.certificate_file, server.get());
  write_key(pki.server.key_file, server_key.get());
  return pki;
}

}  // namespace

// A wildcard stands for one label: `*.ruvo.example` matches updates.ruvo.example but not
// ruvo.example itself, so both are listed.
const std::vector<std::string>& builtin_test_host_names() {
  static const std::vector<std::string> names = {
      "github.com", "api.github.com", "gitlab.com", "bitbucket.org", "api.bitbucket.org", "ruvo.example", "*.ruvo.example",
  };
  return names;
}

// If make_pki throws, the static stays unset and the next call tries again. The label also picks
// the folder, which keeps the two authorities' files apart.
const TestPki& test_pki() {
  static const TestPki pki = make_pki("trusted");
  return pki;
}

const TestPki& untrusted_pki() {
  static const TestPki pki = make_pki("untrusted");
  return pki;
}

}  // namespace ruvo::testing
