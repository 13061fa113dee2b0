#pragma once
// Certificates for TLS peers, made with the OpenSSL library when a test first asks for them: a test certificate
// authority and a server certificate it signs for the program's built-in host names (and localhost, 127.0.0.1).
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace ruvo::testing {

struct TestPki {
  std::filesystem::path ca_file;  // the authority's certificate (PEM): what clients are told to trust
  TlsIdentity server;             // certificate and key for the host names below
};

// The host names the server certificates carry: the built-in services' hosts and every host under ruvo.example.
const std::vector<std::string>& builtin_test_host_names();

// The test authority and its server certificate; made once per process.
const TestPki& test_pki();
// A second, unrelated authority with a server certificate for the same names: a peer the test authority does not
// vouch for.
const TestPki& untrusted_pki();

}  // namespace ruvo::testing
