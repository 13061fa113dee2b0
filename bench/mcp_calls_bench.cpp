// ruvo-bench-mcp-calls [CALLS [ROUNDS]]: "tools/call" requests of server-everything's echo tool over stdio, one
// after another, through McpClient and through the official TypeScript SDK's client (bench/mcp_sdk_client.mjs), each
// against its own server process; prints calls per second of both and their ratio (median of the rounds).
// Needs node and the locked npm packages (npm ci).
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "json.hpp"
#include "mcp/mcp_client.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using ruvo::Json;

const fs::path kSource = RUVO_SOURCE_DIR;
const fs::path kServer = kSource / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Calls per second through our client, or a negative number after printing the failure.
double ours(int calls) {
  ruvo::mcp::McpServerConfig config;
  config.name = "everything";
  config.stdio = ruvo::mcp::StdioSettings{.command = "node", .args = {kServer.string(), "stdio"}};
  auto client = ruvo::mcp::McpClient::connect(config.name, config);
  if (!client) {
    fmt::print(stderr, "connect: {}\n", client.error().display());
    return -1;
  }
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    auto result = (*client)->call_tool("echo", Json{{"message", fmt::format("call {}", i)}});
    const auto* text = result ? std::get_if<ruvo::mcp::TextContent>(&result->content.at(0)) : nullptr;
    if (!text || text->text != fmt::format("Echo: call {}", i)) {
      fmt::print(stderr, "call {}: {}\n", i, result ? "unexpected reply" : result.error().display());
      return -1;
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  (void)(*client)->close();
  return calls / elapsed.count();
}

double sdk(int calls) {
  ruvo::platform::ProcessOptions options;
  options.program = "node";
  options.args = {(kSource / "bench/mcp_sdk_client.mjs").string(), kServer.string(), std::to_string(calls)};
  options.cwd = kSource.string();
  auto run = ruvo::platform::run_process(options);
  if (!run || !run->status.success()) {
    fmt::print(stderr, "sdk client: {}\n", run ? run->err : run.error().message());
    return -1;
  }
  const auto report = Json::parse(run->out);
  return report["calls"].get<double>() / report["seconds"].get<double>();
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (!fs::exists(kServer)) {
    fmt::print(stderr, "{} is missing: run npm ci\n", kServer.string());
    return 1;
  }
  std::vector<double> our_rates, sdk_rates, ratios;
  for (int round = 0; round < rounds; ++round) {
    const double a = ours(calls);
    const double b = sdk(calls);
    if (a < 0 || b < 0) return 1;
    fmt::print("round {}: McpClient {:.0f} calls/s, SDK client {:.0f} calls/s, ratio {:.2f}\n", round + 1, a, b, a / b);
    our_rates.push_back(a);
    sdk_rates.push_back(b);
    ratios.push_back(a / b);
  }
  fmt::print("median over {} rounds of {} calls: McpClient {:.0f} calls/s, SDK client {:.0f} calls/s, ratio {:.2f}\n",
             rounds, calls, median(our_rates), median(sdk_rates), median(ratios));
  return 0;
}
