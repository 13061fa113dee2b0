// ruvo-test-distributor (tests only): a loopback update distributor for scenarios. It signs its answers with a key
// made at start, serves one artifact and takes heartbeats, and prints one line
// {"base_url": ..., "public_key": ..., "artifact_sha256": ...}; it runs until SIGINT or SIGTERM.
//
//   ruvo-test-distributor [--gateway] [--size N] [--extra-bytes N] [--latest VERSION]
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "support/update_peers.hpp"

int main(int argc, char** argv) {
  bool gateway = false;
  ruvo::testing::ServedArtifact served{.artifact = ruvo::testing::TestArtifact{65536, 11}};
  ruvo::testing::DistributorAnswer answer;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    const bool has_value = i + 1 < argc;
    if (flag == "--gateway") gateway = true;
    if (flag == "--size" && has_value) served.artifact.size = std::strtoull(argv[++i], nullptr, 10);
    if (flag == "--extra-bytes" && has_value) served.extra_bytes = std::strtoull(argv[++i], nullptr, 10);
    if (flag == "--latest" && has_value) answer.latest_version = argv[++i];
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  ruvo::testing::LoopbackDistributor distributor(gateway);
  distributor.set_artifact(served);
  distributor.set_answer(answer);
  ruvo::Json line = ruvo::Json::object();
  line["base_url"] = distributor.base_url();
  line["public_key"] = distributor.key().public_key_hex();
  line["artifact_sha256"] = served.artifact.sha256_hex();
  std::cout << line.dump() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
