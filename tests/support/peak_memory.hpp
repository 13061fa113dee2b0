#pragma once
// This process's resident memory from /proc/self, for tests that bound what one command may hold at its peak.
#include <cstdint>

namespace ruvo::testing {

// The growth of the peak resident set since the object was made (the peak is reset to the current size first).
class PeakMemoryGrowth {
 public:
  PeakMemoryGrowth();
  // Bytes by which the peak exceeds the resident size at construction.
  std::uint64_t bytes() const;

 private:
  std::uint64_t start_;
};

}  // namespace ruvo::testing
