#include "support/peak_memory.hpp"

#include <fstream>
#include <string>

namespace ruvo::testing {
namespace {

// A "Vm...:   1234 kB" line of /proc/self/status, in bytes.
std::uint64_t status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

}  // namespace

PeakMemoryGrowth::PeakMemoryGrowth() {
  // "5" resets VmHWM to the current resident size.
  std::ofstream("/proc/self/clear_refs") << "5";
  start_ = status_bytes("VmRSS");
}

std::uint64_t PeakMemoryGrowth::bytes() const {
  const std::uint64_t peak = status_bytes("VmHWM");
  return peak > start_ ? peak - start_ : 0;
}

}  // namespace ruvo::testing
