#pragma once
// Environment variables changed for a test's scope: set (or, with no value, removed) on construction and put back
// as they were, in reverse order, on destruction. The test program's git children inherit them.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ruvo::testing {

class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::vector<std::pair<std::string, std::optional<std::string>>> values);
  ScopedEnvironment(const std::string& name, std::optional<std::string> value)
      : ScopedEnvironment(std::vector<std::pair<std::string, std::optional<std::string>>>{{name, std::move(value)}}) {}
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace ruvo::testing
