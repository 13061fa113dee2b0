#pragma once
// A test peer written for node (a script under tests/support, run from the checkout with its locked npm packages) as
// a child process. It announces itself with one JSON line on standard output and ends when its input closes.
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/process.hpp"

namespace ruvo::testing {

struct NodePeerStart {
  std::string script;                 // under tests/support
  std::vector<std::string> args;
  std::vector<std::string> packages;  // npm packages the script needs (names under node_modules)
  std::string name;                   // the peer in sentences, e.g. "the GitHub mock"
};

class NodePeer {
 public:
  explicit NodePeer(const NodePeerStart& start);
  ~NodePeer();
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  // Why the peer is not there (node or an npm package missing); a test skips on it.
  const std::string& skip_reason() const { return skip_; }
  // Why the installed peer did not start; a test fails on it.
  const std::string& error() const { return error_; }
  // The start-up line; an object when the peer runs.
  const Json& announced() const { return announced_; }

 private:
  platform::ChildProcess process_;
  Json announced_;
  std::string skip_;
  std::string error_;
};

}  // namespace ruvo::testing
