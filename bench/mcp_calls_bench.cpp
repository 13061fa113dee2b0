// ruvo-bench-mcp-calls [CALLS [ROUNDS]]: "tools/call" requests of server-everything's echo tool over stdio, one
// after another, through McpClient and through the official TypeScript SDK's client (bench/mcp_sdk_client.mjs), each
// against its own server process, the first side alternating between rounds; prints calls per second of both, the
// ratio of the medians with the range of the rounds' ratios, and the load average before and after.
// Needs node and the locked npm packages (npm ci).
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "mcp/mcp_client.hpp"
#include "bench_timing.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using ruvo::Json;

const fs::path kSource = RUVO_SOURCE_DIR;
const fs::path kServer = kSource / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";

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
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  if (!fs::exists(kServer)) {
    fmt::print(stderr, "{} is missing: run npm ci\n", kServer.string());
    return 1;
  }
  fmt::print("{} rounds of {} calls; load {}\n", rounds, calls, ruvo::bench::load_average());
  std::vector<double> our_rates, sdk_rates, ratios;
  for (int round = 0; round < rounds; ++round) {
    double a = 0, b = 0;
    ruvo::bench::run_alternating(round, [&] { b = sdk(calls); }, [&] { a = ours(calls); });
    if (a < 0 || b < 0) return 1;
    fmt::print("round {}: McpClient {:.0f} calls/s, SDK client {:.0f} calls/s, ratio {:.2f}\n", round + 1, a, b, a / b);
    our_rates.push_back(a);
    sdk_rates.push_back(b);
    ratios.push_back(a / b);
  }
  const double ours_median = ruvo::bench::median(our_rates), sdk_median = ruvo::bench::median(sdk_rates);
  fmt::print("medians over {} rounds of {} calls: McpClient {:.0f} calls/s, SDK client {:.0f} calls/s; ratio of "
             "medians {:.2f} (rounds {:.2f}-{:.2f}); load {}\n",
             rounds, calls, ours_median, sdk_median, ours_median / sdk_median,
             *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
             ruvo::bench::load_average());
  return 0;
}
