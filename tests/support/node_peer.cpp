/*
 * Runs a node script as a child process for the lifetime of a NodePeer. The constructor checks the
 * installation, spawns node and waits for one JSON line, stopping at the first failure: something
 * not installed sets skip_, a failed start sets error_. The destructor closes the child's input
 * and waits for it to exit.
 */
#include "support/node_peer.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "support/child_output.hpp"
#include "support/eventually.hpp"
#include "support/program_lookup.hpp"

namespace ruvo::testing {
namespace fs = std::filesystem;

NodePeer::NodePeer(const NodePeerStart& start) {
  const fs::path source = RUVO_SOURCE_DIR;
  const auto node = find_program("node");
  if (!node) {
    skip_ = "node is not installed (scripts/setup.sh installs it)";
    return;
  }
  for (const auto& package : start.packages) {
    if (!fs::exists(source / "node_modules" / package / "package.json")) {
      skip_ = "the npm package " + package + " is not installed (npm ci installs it; scripts/setup.sh runs that)";
      return;
    }
  }
  platform::ProcessOptions spawn;
  spawn.program = node->string();
  spawn.args = {(source / "tests/support" / start.script).string()};
  spawn.args.insert(spawn.args.end(), start.args.begin(), start.args.end());
  spawn.cwd = source.string();
  // The pipe stays open while the peer is in use, because closing it is the signal to end.
  spawn.stdin_mode = platform::StreamMode::pipe;
  auto started = platform::spawn_process(spawn);
  if (!started) {
    error_ = "could not start node: " + started.error().message();
    return;
  }
  process_ = std::move(*started);
  // A peer may read large descriptions first; the limit only guards against a hang.
  const auto line = read_child_line(process_.stdout_fd(), kHangGuard);
  try {
    // If no line came, parsing the empty text throws, so silence and malformed output share the
    // handler below.
    announced_ = Json::parse(line.value_or(""));
    if (!announced_.is_object()) throw std::runtime_error("not an object");
  } catch (const std::exception&) {
    // Drops a parsed value that is no object, such as 5.
    announced_ = Json();
    error_ = start.name + " did not start: " + read_child_available(process_.stderr_fd());
  }
}

NodePeer::~NodePeer() {
  // No process exists after a skip or a failed spawn.
  if (process_.pid() <= 0 || process_.reaped()) return;
  process_.close_stdin();  // the peer ends when its input does
  platform::RunLimits limits;
  limits.timeout = kHangGuard;
  (void)process_.wait(limits);
}

}  // namespace ruvo::testing
