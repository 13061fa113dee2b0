#pragma once
// This process's resident memory from /proc/self, for tests that bound what one command may hold at its peak.
#include <cstdint>

namespace ruvo::testing {

// Under AddressSanitizer freed blocks wait in quarantine and every block carries redzones, so the resident size
// says little about what the code holds: memory bounds are checked in the plain build.
inline constexpr bool kPeakMemoryIsMeaningful =
#if defined(__SANITIZE_ADDRESS__)
    false;
#else
    true;
#endif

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
