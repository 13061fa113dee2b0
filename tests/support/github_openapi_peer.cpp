#include "support/github_openapi_peer.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/http_client.hpp"
#include "support/child_output.hpp"
#include "support/program_lookup.hpp"
#include "support/test_pki.hpp"

namespace ruvo::testing {
namespace fs = std::filesystem;
GithubOpenApiPeer::GithubOpenApiPeer() {
  const fs::path source = RUVO_SOURCE_DIR;
  const auto node = find_program("node");
  if (!node) {
    skip_ = "node is not installed (scripts/setup.sh installs it)";
    return;
  }
  for (const char* package : {"node_modules/@stoplight/prism-cli/package.json", "node_modules/@octokit/openapi/package.json"}) {
    if (!fs::exists(source / package)) {
      skip_ = std::string("the npm packages are not installed (npm ci installs them): ") + package;
      return;
    }
  }
  const auto& pki = test_pki();
  platform::ProcessOptions spawn;
  spawn.program = node->string();
  spawn.args = {(source / "tests/support/github_openapi_peer.mjs").string(), "--cert",
                pki.server.certificate_file.string(), "--key", pki.server.key_file.string()};
  spawn.cwd = source.string();
  spawn.stdin_mode = platform::StreamMode::pipe;
  auto started = platform::spawn_process(spawn);
  if (!started) {
    error_ = "could not start node: " + started.error().message();
    return;
  }
  process_ = std::move(*started);
  // Reading and trimming GitHub's 70 MB description takes a while on a busy machine.
  const auto line = read_child_line(process_.stdout_fd(), std::chrono::seconds(180));
  try {
    if (!line) throw std::runtime_error("no port");
    port_ = Json::parse(*line).at("port").get<int>();
  } catch (const std::exception&) {
    error_ = "the GitHub mock did not start: " + read_child_available(process_.stderr_fd());
  }
}

GithubOpenApiPeer::~GithubOpenApiPeer() {
  if (process_.pid() <= 0 || process_.reaped()) return;
  process_.close_stdin();  // the peer stops Prism and ends when its input does
  platform::RunLimits limits;
  limits.timeout = std::chrono::seconds(5);
  (void)process_.wait(limits);
}

std::vector<GithubExchange> GithubOpenApiPeer::exchanges() const {
  std::vector<GithubExchange> out;
  auto client = platform::HttpClient::create({.timeout = std::chrono::seconds(20)});
  if (!client) return out;
  platform::HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(port_) + "/__ruvo/requests";
  auto reply = client->send(request);
  if (!reply || reply->status != 200) return out;
  for (const auto& entry : Json::parse(reply->body)) {
    out.push_back({entry.value("method", ""), entry.value("target", ""), entry.value("headers", Json::object()),
                   entry.value("body", ""), entry.value("status", 0), entry.value("connection", 0)});
  }
  return out;
}

platform::HttpTestSettings GithubOpenApiPeer::routes_to_github() const {
  platform::HttpTestSettings settings;
  settings.routes = {{"api.github.com", 443, port_}};
  settings.ca_file = test_pki().ca_file.string();
  return settings;
}

}  // namespace ruvo::testing
