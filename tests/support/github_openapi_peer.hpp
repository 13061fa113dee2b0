#pragma once
// GitHub's REST API for tests: tests/support/github_openapi_peer.mjs runs a Prism mock built from GitHub's own OpenAPI
// description (npm @octokit/openapi and @stoplight/prism-cli from the locked packages) behind a TLS front with the
// test certificate. Prism validates every request against the description (path, method, parameters, headers,
// body) and answers with its examples; a request the real API would refuse gets a 4xx. Route api.github.com to
// it with routes_to_github().
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/http_test_settings.hpp"
#include "support/node_peer.hpp"

namespace ruvo::testing {

struct GithubExchange {
  std::string method;
  std::string target;  // as sent, query included
  Json headers;        // names in lower case
  std::string body;
  int status = 0;      // Prism's answer
  int connection = 0;  // the TLS connection it came on, numbered from 1 in handshake order
};

class GithubOpenApiPeer {
 public:
  GithubOpenApiPeer();

  // Why the peer is not there (node or the npm packages missing); a test skips on it.
  const std::string& skip_reason() const { return peer_.skip_reason(); }
  // Why the installed peer did not start; a test fails on it.
  const std::string& error() const { return error_; }
  int port() const { return port_; }

  // The HTTP test settings that send api.github.com's requests here and trust the peer's certificate.
  platform::HttpTestSettings routes_to_github() const;

  // Every exchange so far, in order (read from the front's record; the test routes must be installed).
  std::vector<GithubExchange> exchanges() const;

 private:
  NodePeer peer_;
  int port_ = 0;
  std::string error_;
};

}  // namespace ruvo::testing
