/*
 * Runs a Node mock of GitHub behind TLS and points the HTTP client at it. The constructor takes
 * the port from the mock's start line, routes_to_github() turns it into client settings, and
 * exchanges() asks the mock for its record over the same port.
 */
#include "support/github_openapi_peer.hpp"

#include <chrono>
#include <exception>

#include "platform/http_client.hpp"
#include "support/test_pki.hpp"

namespace ruvo::testing {

namespace {

NodePeerStart github_mock_start() {
  const auto& pki = test_pki();
  return {"github_openapi_peer.mjs",
          {"--cert", pki.server.certificate_file.string(), "--key", pki.server.key_file.string()},
          {"@stoplight/prism-cli", "@octokit/openapi"},
          "the GitHub mock"};
}

}  // namespace

GithubOpenApiPeer::GithubOpenApiPeer() : peer_(github_mock_start()), error_(peer_.error()) {
  // Without a start line port_ stays 0 and error_ keeps the text copied from peer_.
  if (!peer_.announced().is_object()) return;
  try {
    port_ = peer_.announced().at("port").get<int>();
  } catch (const std::exception&) {
    error_ = "the GitHub mock did not start: its start line has no port";
  }
}

std::vector<GithubExchange> GithubOpenApiPeer::exchanges() const {
  std::vector<GithubExchange> out;
  auto client = platform::HttpClient::create({.timeout = std::chrono::seconds(20)});
  if (!client) return out;
  platform::HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(port_) + "/__ruvo/requests";
  auto reply = client->send(request);
  // A failed request gives an empty list, just as a mock that was never called does.
  if (!reply || reply->status != 200) return out;
  for (const auto& entry : Json::parse(reply->body)) {
    out.push_back({entry.value("method", ""), entry.value("target", ""), entry.value("headers", Json::object()),
                   entry.value("body", ""), entry.value("status", 0), entry.value("connection", 0)});
  }
  return out;
}

platform::HttpTestSettings GithubOpenApiPeer::routes_to_github() const {
  platform::HttpTestSettings settings;
  // Requests for port 443 of api.github.com go to port_ instead.
  settings.routes = {{"api.github.com", 443, port_}};
  settings.ca_file = test_pki().ca_file.string();
  return settings;
}

}  // namespace ruvo::testing
