// ruvo-bench-update-download DIR [ROUNDS]: times download_release_update (a signed check, then the artifact streamed,
// counted, hashed and written, synchronised and renamed) through ruvo-invoke against `curl -o` of the same artifact
// followed by `sha256sum`, from one loopback distributor (ruvo-test-distributor) serving 200 MiB. Each side runs in
// its own process, measured whole (wall time, peak memory); the sides take turns to go first. A second distributor
// serving 50 MiB shows whether our peak memory depends on the artifact's size. Build in Release beside the test
// tools (ruvo-invoke and ruvo-test-distributor are taken from ../tests next to this program).
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <fmt/core.h>

#include "bench_process.hpp"
#include "bench_timing.hpp"
#include "base/json.hpp"
#include "platform/process.hpp"

namespace {

using namespace ruvo;
namespace fs = bench::fs;

struct Distributor {
  platform::ChildProcess child;
  std::string base_url;
  std::string public_key;
  std::string sha256;
};

Distributor start_distributor(const fs::path& tool, std::uint64_t size) {
  platform::ProcessOptions options;
  options.program = tool.string();
  options.args = {tool.string(), "--size", std::to_string(size)};
  options.stderr_mode = platform::StreamMode::inherit;
  auto child = platform::spawn_process(std::move(options));
  if (!child) throw std::runtime_error("could not start ruvo-test-distributor");
  std::string line;
  char c = 0;
  while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
  const Json started = Json::parse(line);
  return Distributor{std::move(*child), started["base_url"], started["public_key"], started["artifact_sha256"]};
}

struct Run {
  double wall = 0;
  double peak_mb = 0;
};

Run ours(const fs::path& invoke, const Distributor& from, const fs::path& work, const fs::path& target) {
  ::setenv("RUVO_DISTRIBUTOR_URL", from.base_url.c_str(), 1);
  ::setenv("RUVO_RELEASE_PUBLIC_KEY", from.public_key.c_str(), 1);
  const fs::path input = work / "download.jsonl";
  std::FILE* file = std::fopen(input.c_str(), "w");
  std::fputs("{\"cmd\":\"download_release_update\",\"args\":{}}\n", file);
  std::fclose(file);
  fs::remove(target);
  auto run = bench::spawn_measured({invoke.string(), "--save-file", target.string()}, work / "ours.out", input);
  if (run.status != 0 || run.out.find("Verified download saved") == std::string::npos) {
    throw std::runtime_error("our download failed: " + run.out);
  }
  return Run{run.wall, static_cast<double>(run.usage.ru_maxrss) / 1024.0};
}

Run theirs(const Distributor& from, const fs::path& work, const fs::path& target) {
  fs::remove(target);
  auto fetched = bench::spawn_measured({"curl", "-s", "-f", "-o", target.string(), from.base_url + "/v1/download/42"},
                                       work / "curl.out");
  auto hashed = bench::spawn_measured({"sha256sum", target.string()}, work / "sha.out");
  if (fetched.status != 0 || hashed.out.substr(0, 64) != from.sha256) throw std::runtime_error("curl side failed");
  return Run{fetched.wall + hashed.wall, std::max(fetched.usage.ru_maxrss, hashed.usage.ru_maxrss) / 1024.0};
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_driver(argc, argv, 5, [&](const bench::fs::path& dir, int rounds) {
    fs::create_directories(dir);
    const fs::path tools = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tests";
    const Distributor large = start_distributor(tools / "ruvo-test-distributor", 200ull << 20);
    const Distributor small = start_distributor(tools / "ruvo-test-distributor", 50ull << 20);
    const fs::path invoke = tools / "ruvo-invoke";

    std::vector<Run> curl_runs;
    std::vector<Run> our_runs;
    for (int round = 0; round < rounds; ++round) {
      bench::run_alternating(
          round, [&] { curl_runs.push_back(theirs(large, dir, dir / "curl.bin")); },
          [&] { our_runs.push_back(ours(invoke, large, dir, dir / "ours.bin")); });
      fmt::print("round {}: curl+sha256sum {:.3f} s ({:.0f} MB), download_release_update {:.3f} s ({:.0f} MB)\n",
                 round + 1, curl_runs.back().wall, curl_runs.back().peak_mb, our_runs.back().wall,
                 our_runs.back().peak_mb);
    }
    const Run small_run = ours(invoke, small, dir, dir / "ours-small.bin");
    fmt::print("200 MiB: median curl+sha256sum {:.3f} s, ours {:.3f} s, median ratio {:.2f} (target <= 1.2)\n",
               bench::median_of(curl_runs, &Run::wall), bench::median_of(our_runs, &Run::wall),
               bench::median_ratio(curl_runs, our_runs, &Run::wall));
    fmt::print("peak memory of ruvo-invoke: {:.0f} MB for 200 MiB, {:.0f} MB for 50 MiB\n",
               bench::median_of(our_runs, &Run::peak_mb), small_run.peak_mb);
  });
}
